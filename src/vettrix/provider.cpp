#include "vettrix/provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "setup/paths.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "vettrix/process.h"

namespace agent::vettrix {
namespace {

// The installer scripts come with the installer module; until then set-up
// mode reports that it has nothing to run.
constexpr std::string_view kCudaMemtestInstaller = "";
constexpr std::string_view kInstallerHelpers = "";

}  // namespace

shellCudaMemtestDependency::shellCudaMemtestDependency()
    : installerScript(kCudaMemtestInstaller), helperScript(kInstallerHelpers) {
  lookPath = [](const std::string& name) { return proc::look_path(name); };
  userHomeDir = []() -> Result<std::string> {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
    return std::string(home);
  };
  stat = [](const std::string& path) -> Result<FileInfo> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("stat {}: {}", path, std::strerror(errno));
    return FileInfo{st.st_mode};
  };
  setenv = [](const std::string& name, const std::string& value) -> Status {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail("setenv {}: {}", name, std::strerror(errno));
    return {};
  };
  mkdirTemp = [](const std::string& dir, const std::string& pattern) -> Result<std::string> {
    std::string prefix = pattern;
    if (prefix.ends_with("*")) prefix.pop_back();
    return fs::make_temp_dir(prefix, dir);
  };
  removeAll = [](const std::string& path) { return fs::remove_all(path); };
  writeFile = [](const std::string& path, const std::string& content, mode_t mode) {
    return fs::write_file(path, content, mode);
  };
  checkTrusted = [](const std::string& path) { return setup::checkTrustedPath(path); };
  runInstallerScript = [](const std::string& script, const std::string& base_dir) -> Result<std::string> {
    auto checked = sanitizeExecutablePath(script, "install_cuda_memtest.sh", "installer script");
    if (!checked) return std::unexpected(checked.error());
    proc::Options o;
    o.argv = {*checked};
    o.env = {{"NORVANE_BASE_DIR", base_dir}};
    o.capture = proc::Capture::Combined;
    o.own_group = true;
    o.timeout = std::chrono::hours(2);
    auto run = proc::run(std::move(o));
    if (!run) return std::unexpected(run.error());
    if (!run->success()) {
      proc::ExitDetail detail;
      detail.outcome = *run;
      return std::unexpected(Error(run->describe()).with_detail(std::move(detail)));
    }
    return std::move(run->out);
  };
}

std::string shellCudaMemtestDependency::baseDir() const {
  auto home = userHomeDir ? userHomeDir() : Result<std::string>(std::unexpected(Error("no home")));
  if (home && !strings::trim(*home).empty()) return fs::join(*home, ".local/norvane");
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return fs::join(base, "norvane");
}

std::string shellCudaMemtestDependency::dedicatedCudaMemtestPath() const {
  return fs::join(fs::join(baseDir(), "bin"), "cuda_memtest");
}

bool shellCudaMemtestDependency::usable(const std::string& path) const {
  auto info = stat(path);
  return info && (info->mode & 0111) != 0;
}

Status shellCudaMemtestDependency::prependToPath(const std::string& dir) const {
  const char* old = std::getenv("PATH");
  return setenv("PATH", dir + ":" + (old != nullptr ? old : ""));
}

Result<std::string> shellCudaMemtestDependency::EnsureAvailable(bool setup) {
  const std::string dedicated = dedicatedCudaMemtestPath();
  if (setup) {
    log::TuiInfo("Setup mode enabled: installing cuda_memtest", ui::VettrixStep());
    if (auto ok = Install(); !ok) {
      return std::unexpected(wrapf(ok.error(), "failed to install cuda_memtest in setup mode: {}", ok.error().message()));
    }
  }
  if (usable(dedicated)) {
    if (auto ok = checkTrusted(dedicated); !ok) {
      return std::unexpected(
          wrapf(ok.error(), "refusing cuda_memtest executable {}: {}", dedicated, ok.error().message()));
    }
    if (auto ok = prependToPath(fs::dir_name(dedicated)); !ok) return std::unexpected(ok.error());
    return dedicated;
  }
  std::string found = lookPath("cuda_memtest");
  if (!found.empty()) return found;
  if (setup) return fail("cuda_memtest installation completed but binary is still not discoverable in PATH");
  return fail("cuda_memtest binary not found in PATH. Re-run with --setup to auto-install it for VettrixBenchmark");
}

Status shellCudaMemtestDependency::Install() {
  if (strings::trim(installerScript).empty()) return fail("embedded cuda_memtest installer script is empty");
  if (strings::trim(helperScript).empty()) return fail("embedded installer helper script is empty");
  auto dir = mkdirTemp("", "accelerator-memtest-install-*");
  if (!dir) return fail("failed to create temp install directory: {}", dir.error().message());
  struct Cleanup {
    const shellCudaMemtestDependency& self;
    std::string dir;
    ~Cleanup() {
      if (auto ok = self.removeAll(dir); !ok) {
        log::Debug(fmt::format("failed to cleanup temp install directory {}: {}", fmtx::quote(dir), ok.error().message()));
      }
    }
  } cleanup{*this, *dir};
  const std::string script = fs::join(*dir, "install_cuda_memtest.sh");
  if (auto ok = writeFile(script, installerScript, 0755); !ok) {
    return fail("failed to write installer script: {}", ok.error().message());
  }
  if (auto ok = writeFile(fs::join(*dir, "vettrix_install_helpers.sh"), helperScript, 0644); !ok) {
    return fail("failed to write installer helper script: {}", ok.error().message());
  }
  auto out = runInstallerScript(script, baseDir());
  std::string_view shown = out ? std::string_view(*out) : std::string_view();
  if (!out) {
    if (auto* d = out.error().find<proc::ExitDetail>()) shown = d->outcome.out;
  }
  if (!strings::trim(shown).empty()) log::TuiDebug(std::string(strings::trim(shown)), ui::VettrixStep());
  if (!out) return fail("installer command failed: {}", out.error().message());
  return {};
}

Status ensureSetupPrivileges() {
  if (::geteuid() == 0) return {};
  if (!proc::look_path("sudo").empty()) {
    proc::Options o;
    o.argv = {"sudo", "-n", "true"};
    o.capture = proc::Capture::Discard;
    o.timeout = std::chrono::seconds(30);
    auto run = proc::run(std::move(o));
    if (run && run->success()) return {};
  }
  return fail("setup mode for Vettrix requires root or passwordless sudo");
}

}  // namespace agent::vettrix
