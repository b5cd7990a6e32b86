#include "benchmark/vettrix/provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "config/audit_settings.h"
#include "embedded/vettrix_installers.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "benchmark/vettrix/process.h"

namespace agent::vettrix {
namespace {

// Building cuda_memtest may first install a compiler tool chain and the CUDA
// toolkit; DCGM is a few packages.
constexpr auto kMemtestInstallLimit = std::chrono::hours(2);
constexpr auto kDCGMInstallLimit = std::chrono::hours(1);
// Of an installer's output, the tail kept for the debug line and the error.
constexpr size_t kKeptOutput = 256 * 1024;
constexpr size_t kKeptErrorLines = 8;
constexpr size_t kMaxErrorLine = 2048;

std::string_view embedded(std::string_view name) {
  return embedded::find(embedded::vettrix_installers::files(), name).value_or(std::string_view());
}

// Writes both scripts into a fresh directory, runs the installer, shows its
// output on the step and removes the directory on every way out.
struct InstallerFiles {
  std::string_view script_name;
  const std::string& installer;
  const std::string& helper;
  std::string pattern;
  std::string write_installer_error;
  std::string write_helper_error;
  std::string run_error;
};

Status installScripts(const InstallerFiles& files,
                      const std::function<Result<std::string>(const std::string&, const std::string&)>& mkdirTemp,
                      const std::function<Status(const std::string&)>& removeAll,
                      const std::function<Status(const std::string&, const std::string&, mode_t)>& writeFile,
                      const std::function<Result<std::string>(const std::string&)>& run) {
  auto dir = mkdirTemp("", files.pattern);
  if (!dir) return fail("failed to create temp install directory: {}", dir.error().message());
  struct Cleanup {
    const std::function<Status(const std::string&)>& removeAll;
    std::string dir;
    ~Cleanup() {
      if (auto ok = removeAll(dir); !ok) {
        log::Debug(fmt::format("failed to cleanup temp install directory {}: {}", fmtx::quote(dir), ok.error().message()));
      }
    }
  } cleanup{removeAll, *dir};
  const std::string script = fs::join(*dir, files.script_name);
  if (auto ok = writeFile(script, files.installer, 0755); !ok) {
    return fail("{}: {}", files.write_installer_error, ok.error().message());
  }
  if (auto ok = writeFile(fs::join(*dir, "vettrix_install_helpers.sh"), files.helper, 0644); !ok) {
    return fail("{}: {}", files.write_helper_error, ok.error().message());
  }
  auto out = run(script);
  std::string_view shown = out ? std::string_view(*out) : std::string_view();
  if (!out) {
    if (auto* d = out.error().find<InstallerOutput>()) shown = d->output;
  }
  if (!strings::trim(shown).empty()) log::TuiDebug(std::string(strings::trim(shown)), ui::VettrixStep());
  if (!out) return std::unexpected(wrapf(out.error(), "{}: {}", files.run_error, out.error().message()));
  return {};
}

// A fresh directory under `dir` named by `pattern` (a trailing "*" stands for the random part).
Result<std::string> makeTempDir(const std::string& dir, const std::string& pattern) {
  std::string prefix = pattern;
  if (prefix.ends_with("*")) prefix.pop_back();
  return fs::make_temp_dir(prefix, dir);
}

}  // namespace

// ---- the carried installer texts ----

std::string cudaMemtestInstallerText(std::string_view repo, std::string_view revision) {
  std::string text(embedded("install_cuda_memtest.sh"));
  strings::replace_all(text, "@CUDA_MEMTEST_REPO_URL@", repo);
  strings::replace_all(text, "@CUDA_MEMTEST_REVISION@", revision);
  return text;
}

std::string_view dcgmInstallerText() { return embedded("install_dcgm.sh"); }

std::string_view installerHelpersText() { return embedded("vettrix_install_helpers.sh"); }

Result<std::string> runInstaller(const std::string& script, std::vector<std::pair<std::string, std::string>> env,
                                 std::chrono::milliseconds limit) {
  std::string tail;
  size_t omitted = 0;
  std::deque<std::string> errors;
  proc::Options o;
  o.argv = {script};
  // The installer's own temporary files go below its directory, which the
  // agent removes whatever happens, even when the time limit kills the
  // installer before its clean-up runs.
  env.emplace_back("TMPDIR", fs::dir_name(script));
  o.env = std::move(env);
  o.capture = proc::Capture::Discard;
  o.own_group = true;
  o.timeout = limit;
  o.on_line = [&](proc::Stream, std::string_view line) {
    if (line.find("[ERROR]") != std::string_view::npos) {
      errors.emplace_back(line.substr(0, kMaxErrorLine));
      if (errors.size() > kKeptErrorLines) errors.pop_front();
    }
    tail.append(line);
    tail.push_back('\n');
    if (tail.size() > 2 * kKeptOutput) {
      const size_t cut = tail.size() - kKeptOutput;
      omitted += cut;
      tail.erase(0, cut);
    }
  };
  auto run = proc::run(std::move(o));
  if (!run) return std::unexpected(run.error());
  if (tail.size() > kKeptOutput) {
    omitted += tail.size() - kKeptOutput;
    tail.erase(0, tail.size() - kKeptOutput);
  }
  std::string output = omitted > 0 ? fmt::format("[{} bytes of earlier output omitted]\n", omitted) : std::string();
  output += tail;
  if (run->success()) return output;
  std::string message = run->timed_out ? fmt::format("time limit of {} exceeded, process group killed", fmtx::duration(limit))
                                       : run->describe();
  if (!errors.empty()) {
    std::vector<std::string> texts(errors.begin(), errors.end());
    message += ": " + strings::join(texts, "; ");
  }
  InstallerOutput detail;
  detail.output = std::move(output);
  return std::unexpected(Error(message, std::string(run->timed_out ? proc::kTimeout : proc::kExitError)).with_detail(std::move(detail)));
}

Result<std::string> sanitizeInstallerScriptPath(std::string_view path) {
  return sanitizeExecutablePath(path, "install_cuda_memtest.sh", "installer script");
}

Status checkToolFoundOnPath(const std::string& path) {
  if (::geteuid() != 0) return {};
  return fs::check_tool_path(path);
}

// ---- the memory tester ----

shellCudaMemtestDependency::shellCudaMemtestDependency()
    : installerScript(cudaMemtestInstallerText(config::cudaMemtestRepo(), config::cudaMemtestRevision())),
      helperScript(installerHelpersText()) {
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
  mkdirTemp = makeTempDir;
  removeAll = [](const std::string& path) { return fs::remove_all(path); };
  writeFile = [](const std::string& path, const std::string& content, mode_t mode) {
    return fs::write_file(path, content, mode);
  };
  checkTrusted = [](const std::string& path) { return fs::check_trusted_path(path); };
  readFile = [](const std::string& path) { return fs::read_file(path); };
  revision = config::cudaMemtestRevision();
  checkTool = checkToolFoundOnPath;
  runInstallerScript = [](const std::string& script, const std::string& base_dir) -> Result<std::string> {
    auto checked = sanitizeInstallerScriptPath(script);
    if (!checked) return std::unexpected(checked.error());
    return runInstaller(*checked, {{"NORVANE_BASE_DIR", base_dir}}, kMemtestInstallLimit);
  };
}

std::string shellCudaMemtestDependency::baseDir() const {
  auto home = userHomeDir ? userHomeDir() : Result<std::string>(std::unexpected(Error("no home")));
  if (home && !strings::trim(*home).empty()) return fs::join(*home, ".local/norvane");
  return fs::join(fs::temp_dir(), "norvane");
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

std::string shellCudaMemtestDependency::revisionStampPath() const { return dedicatedCudaMemtestPath() + ".revision"; }

Result<std::string> shellCudaMemtestDependency::EnsureAvailable(bool setup) {
  const std::string dedicated = dedicatedCudaMemtestPath();
  if (setup) {
    // A tester built from the revision this agent builds is the same tester:
    // set-up keeps it (and so needs no network). Any other is built again;
    // when that cannot be done (offline, no compiler) a built one still
    // serves.
    std::string built;
    if (usable(dedicated) && readFile) {
      if (auto stamp = readFile(revisionStampPath())) built = std::string(strings::trim(*stamp));
    }
    if (!built.empty() && !strings::trim(revision).empty() && built == strings::trim(revision)) {
      log::TuiInfo(fmt::format("cuda_memtest at {} is built from revision {}: not rebuilt", dedicated, built),
                   ui::VettrixStep());
    } else {
      log::TuiInfo("Setup mode enabled: installing cuda_memtest", ui::VettrixStep());
      if (auto ok = Install(); !ok) {
        if (!usable(dedicated)) {
          return std::unexpected(
              wrapf(ok.error(), "failed to install cuda_memtest in setup mode: {}", ok.error().message()));
        }
        log::TuiInfo(fmt::format("Could not rebuild cuda_memtest ({}); using the one built at {}",
                                 ok.error().message(), dedicated),
                     ui::VettrixStep());
      }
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
  if (!found.empty()) {
    if (auto ok = checkTool ? checkTool(found) : Status{}; !ok) {
      return std::unexpected(wrapf(ok.error(), "refusing cuda_memtest {} found on PATH: {}", found, ok.error().message()));
    }
    return found;
  }
  if (setup) return fail("cuda_memtest installation completed but binary is still not discoverable in PATH");
  return fail("cuda_memtest binary not found in PATH. Re-run with --setup to auto-install it for VettrixBenchmark");
}

Status shellCudaMemtestDependency::Install() {
  if (strings::trim(installerScript).empty()) return fail("embedded cuda_memtest installer script is empty");
  if (strings::trim(helperScript).empty()) return fail("embedded installer helper script is empty");
  const std::string base = baseDir();
  return installScripts(
      {"install_cuda_memtest.sh", installerScript, helperScript, "accelerator-memtest-install-*",
       "failed to write installer script", "failed to write installer helper script", "installer command failed"},
      mkdirTemp, removeAll, writeFile, [&](const std::string& script) { return runInstallerScript(script, base); });
}

// ---- DCGM ----

shellDCGMDependency::shellDCGMDependency()
    : installerScript(dcgmInstallerText()), helperScript(installerHelpersText()) {
  lookPath = [](const std::string& name) { return proc::look_path(name); };
  mkdirTemp = makeTempDir;
  removeAll = [](const std::string& path) { return fs::remove_all(path); };
  writeFile = [](const std::string& path, const std::string& content, mode_t mode) {
    return fs::write_file(path, content, mode);
  };
  checkTool = checkToolFoundOnPath;
  runInstallerScript = [](const std::string& script) -> Result<std::string> {
    auto checked = sanitizeExecutablePath(script, "install_dcgm.sh", "dcgm installer script");
    if (!checked) return std::unexpected(checked.error());
    return runInstaller(*checked, {}, kDCGMInstallLimit);
  };
}

Result<std::string> shellDCGMDependency::EnsureAvailable(bool setup) {
  auto checked = [this](std::string found) -> Result<std::string> {
    if (auto ok = checkTool ? checkTool(found) : Status{}; !ok) {
      return std::unexpected(wrapf(ok.error(), "refusing dcgmi {} found on PATH: {}", found, ok.error().message()));
    }
    return found;
  };
  std::string found = lookPath("dcgmi");
  if (!found.empty()) return checked(found);
  if (!setup) return fail("dcgmi not found in PATH");
  if (auto ok = Install(); !ok) {
    return std::unexpected(wrapf(ok.error(), "failed to install DCGM dependencies: {}", ok.error().message()));
  }
  found = lookPath("dcgmi");
  if (found.empty()) return fail("dcgmi installation attempted but binary is still not discoverable in PATH");
  return checked(found);
}

Status shellDCGMDependency::Install() {
  if (strings::trim(installerScript).empty()) return fail("embedded DCGM installer script is empty");
  if (strings::trim(helperScript).empty()) return fail("embedded DCGM installer helper script is empty");
  return installScripts({"install_dcgm.sh", installerScript, helperScript, "accelerator-dcgm-install-*",
                         "failed to write DCGM installer script", "failed to write DCGM installer helper script",
                         "DCGM install command failed"},
                        mkdirTemp, removeAll, writeFile, runInstallerScript);
}

// ---- privileges ----

PrivilegeProbe systemPrivilegeProbe() {
  PrivilegeProbe p;
  p.euid = [] { return ::geteuid(); };
  p.lookPath = [](const std::string& name) { return proc::look_path(name); };
  p.sudoTrue = [](const std::string& sudo) {
    proc::Options o = proc::Options::tool({sudo, "-n", "true"}, std::chrono::seconds(30), proc::Capture::Discard);
    auto run = proc::run(std::move(o));
    return run && run->success();
  };
  return p;
}

Status ensureSetupPrivileges(const PrivilegeProbe& probe) {
  if (probe.euid() == 0) return {};
  const std::string sudo = probe.lookPath("sudo");
  if (!sudo.empty() && probe.sudoTrue(sudo)) return {};
  return fail("setup mode for Vettrix requires root or passwordless sudo");
}

Status ensureSetupPrivileges() { return ensureSetupPrivileges(systemPrivilegeProbe()); }

}  // namespace agent::vettrix
