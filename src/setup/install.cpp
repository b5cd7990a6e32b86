#include "setup/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "config/settings.h"
#include "embedded/uv_binary.h"
#include "log/log.h"
#include "setup/lanes/lanes.h"
#include "setup/paths.h"
#include "setup/validations/gpu.h"
#include "ui/steps.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::setup {
namespace {

using namespace std::chrono_literals;

// uv may download an interpreter; a lane pulls several GB of wheels.
constexpr auto kVenvTimeout = 30min;
constexpr auto kInstallTimeout = 2h;

bool is_prod() { return config::settings().Mode == "prod"; }

Error errno_error(const std::string& op, const std::string& path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// mkdir -p: every missing directory is created with `mode` (less the umask).
Status make_dirs(const std::string& path, mode_t mode) {
  std::string cleaned = fs::clean_path(path);
  for (size_t pos = 1; pos <= cleaned.size(); ++pos) {
    if (pos != cleaned.size() && cleaned[pos] != '/') continue;
    std::string prefix = cleaned.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_error("mkdir", prefix, errno));
  }
  if (!fs::is_dir(cleaned)) return fail("mkdir {}: not a directory", cleaned);
  return {};
}

// Writes data to a fresh file beside `path` and moves it into place only when
// nothing is there yet: a half-written uv is never left behind, and one that
// is already in place is never replaced.
Status write_new_file(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".partial-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(errno_error("create", tmp, errno));
  std::string tmp_path(name.data());
  auto drop = [&](Error e) {
    ::unlink(tmp_path.c_str());
    return fail(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return drop(errno_error("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return drop(errno_error("write", path, e));
  }
  if (::close(fd) != 0) return drop(errno_error("close", path, errno));
  if (::renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    ::unlink(tmp_path.c_str());
    if (e == EEXIST) return {};  // someone else put one there first: keep theirs
    return fail(errno_error("rename", path, e));
  }
  return {};
}

// Anything at the path, a dangling link included.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Programs the agent runs from its base directory and files it hands to them
// must not be replaceable by anyone but this user or root.
Status trusted(const std::string& what, const std::string& path) {
  if (auto st = fs::check_trusted_path(path); !st) {
    return fail(wrapf(st.error(), "refusing {} {}: {}", what, path, st.error().message()));
  }
  return {};
}

std::string executable_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : fs::dir_name(p.string());
}

}  // namespace

// --- uv ---

std::optional<std::string_view> carriedUv() {
  auto data = embedded::find(embedded::uv_binary::files(), "uv");
  if (data && data->empty()) return std::nullopt;
  return data;
}

Status extractUv() { return extractUvFrom(carriedUv()); }

Status extractUvFrom(std::optional<std::string_view> carried) {
  log::TuiInfo("Extracting Binaries", ui::SetupEnvStep());
  const Layout l = layout();
  // With no home directory the base lies in a shared temporary directory, where
  // another user may have prepared it, uv included.
  if (auto st = trusted("base directory", l.base); !st) return st;
  if (present(l.uv)) return trusted("uv executable", l.uv);
  if (!carried) {
    return fail(
        "failed to extract uv binary: this agent was built without a uv executable; rebuild it with "
        "-DAGENT_UV_PATH=<uv release archive for Linux x86-64> -DAGENT_UV_SHA256=<its published digest> "
        "to carry one");
  }
  if (auto st = make_dirs(l.uv_dir, 0755); !st) return fail(wrap("failed to create uv dir", st.error()));
  // make_dirs keeps directories that already exist, whoever made them.
  if (auto st = trusted("uv directory", l.uv_dir); !st) return st;
  if (auto st = write_new_file(l.uv, *carried, 0755); !st) {
    return fail(wrap("failed to extract uv binary", st.error()));
  }
  return trusted("uv executable", l.uv);
}

proc::Options uvCmd(const std::string& executable, std::vector<std::string> args, std::chrono::milliseconds timeout,
                    proc::Capture capture) {
  const Layout l = layout();
  args.insert(args.begin(), executable);
  proc::Options o = proc::Options::tool(std::move(args), timeout, capture);
  o.env = {{"UV_PYTHON_INSTALL_DIR", l.python_dir}, {"UV_CACHE_DIR", l.cache_dir}};
  return o;
}

Status installVenv() {
  log::TuiInfo("Creating a virtual environment.", ui::SetupEnvStep());
  const Layout l = layout();
  if (auto st = trusted("uv executable", l.uv); !st) return fail(wrap("Failed to create Norvane environment", st.error()));
  auto r = proc::run_checked(uvCmd(l.uv, {"venv", "--python", "3.12", l.venv}, kVenvTimeout, proc::Capture::Discard));
  if (!r) return fail(wrap("Failed to create Norvane environment", r.error()));
  return {};
}

Status installDependencies(const std::vector<std::string>& missing) {
  if (missing.empty()) {
    log::TuiInfo("All dependencies already installed", ui::SetupEnvStep());
    return {};
  }
  log::TuiInfo("Installing missing dependencies", ui::SetupEnvStep());
  switch (config::settings().GPUEnv) {
    case config::GPUEnvType::Nvidia:
      return installDependenciesForRuntime(
          "CUDA lane", validations::DetectCUDALane, resolveCudaRequirementsPath,
          [](const std::string& v) { return fmt::format("Installing CUDA {} pinned environment", v); });
    case config::GPUEnvType::AMD:
      return installDependenciesForRuntime(
          "ROCm version", validations::DetectROCmVersion, resolveAMDRequirementsPath,
          [](const std::string& v) { return fmt::format("Installing AMD ROCm {} pinned environment", v); });
    default:
      return {};
  }
}

Status installDependenciesForRuntime(const std::string& label, const std::function<Result<std::string>()>& detect,
                                     const std::function<Result<std::string>(const std::string&)>& resolve,
                                     const std::function<std::string(const std::string&)>& message) {
  auto v = detect();
  if (!v) {
    return fail(wrapf(v.error(), "unable to detect {} for requirements install: {}", label, v.error().message()));
  }
  auto path = resolve(*v);
  if (!path) {
    return fail(wrapf(path.error(), "failed to resolve requirements for {} {}: {}", label, *v,
                      path.error().message()));
  }
  log::TuiInfo(message(*v), ui::SetupEnvStep());
  if (auto st = installRequirementsFromPath(*path); !st) {
    return fail(wrapf(st.error(), "failed to install requirements from {}: {}", *path, st.error().message()));
  }
  return {};
}

Status installRequirementsFromPath(const std::string& path) {
  const Layout l = layout();
  if (auto st = trusted("uv executable", l.uv); !st) return st;
  if (auto st = trusted("venv interpreter", l.venv_python); !st) return st;
  if (auto st = trusted("requirement file", path); !st) return st;
  auto r = proc::run_checked(uvCmd(l.uv, {"pip", "install", "--quiet", "--python", l.venv_python, "-r", path},
                                   kInstallTimeout, proc::Capture::Combined));
  if (!r) {
    std::string output;
    if (const auto* d = r.error().find<proc::ExitDetail>()) output = d->outcome.out;
    return fail(wrapf(r.error(), "{}\n{}", r.error().message(), output));
  }
  return {};
}

// --- requirement lanes ---

Result<std::string> requirementsFilenameFromRuntime(const std::string& version, const std::string& kind,
                                                    const std::function<Result<int64_t>(const std::string&)>& lane) {
  auto n = lane(version);
  if (!n) return fail(n.error());
  return fmt::format("requirements.{}{}.txt", kind, *n);
}

std::string rocmReleaseVersion(std::string_view version) {
  version = strings::trim(version);
  // "6.4.4-129": ROCm's version file carries the build number after a dash.
  if (const size_t dash = version.find('-'); dash != std::string_view::npos) version = version.substr(0, dash);
  return std::string(version);
}

Result<std::string> amdRequirementsFilename(const std::string& rocm_version) {
  return requirementsFilenameFromRuntime(rocmReleaseVersion(rocm_version), "amd", [](const std::string& v) -> Result<int64_t> {
    auto parsed = config::ParseRuntimeVersion(v);
    if (!parsed) return fail(parsed.error());
    return int64_t{parsed->major} * 100 + int64_t{parsed->minor} * 10 + parsed->patch;
  });
}

std::optional<SeriesLane> seriesAMDLane(const std::string& rocm_version) {
  auto parsed = config::ParseRuntimeVersion(rocmReleaseVersion(rocm_version));
  if (!parsed) return std::nullopt;
  constexpr std::string_view kPrefix = "amd/requirements.amd", kSuffix = ".txt";
  std::optional<int64_t> older, newer;
  for (const std::string& entry : lanes::LaneFileNames()) {
    std::string_view name = entry;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (name.size() != 3 || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const int64_t lane = std::stoll(std::string(name));
    if (lane / 100 != parsed->major || (lane / 10) % 10 != parsed->minor) continue;
    const int64_t patch = lane % 10;
    if (patch < parsed->patch && (!older || lane > *older)) older = lane;
    if (patch > parsed->patch && (!newer || lane < *newer)) newer = lane;
  }
  if (!older && !newer) return std::nullopt;
  const int64_t lane = older ? *older : *newer;
  return SeriesLane{fmt::format("requirements.amd{}.txt", lane), lane, older.has_value()};
}

Result<std::string> resolveCudaRequirementsPath(const std::string& lane) {
  return resolveLaneRequirementsPath("requirements.cuda" + lane + ".txt", "QUELLIX_CUDA_REQUIREMENTS_DIR", "cuda");
}

Result<std::string> resolveAMDRequirementsPath(const std::string& rocm_version) {
  if (!is_prod()) {
    std::string file = proc::getenv_or_empty("QUELLIX_AMD_REQUIREMENTS_FILE");
    if (!file.empty()) {
      if (fs::exists(file)) return file;
      return fail("override requirements file not found: {}", file);
    }
  }
  auto name = amdRequirementsFilename(rocm_version);
  if (!name) return fail(name.error());
  auto exact = resolveLaneRequirementsPath(*name, "QUELLIX_AMD_REQUIREMENTS_DIR", "amd");
  if (exact) return exact;
  // A patch release without a lane of its own takes a lane of its minor
  // series: every lane of a series installs the PyTorch build published for
  // the whole series, and AMD states driver compatibility per series. The
  // nearest older patch release's lane comes first (6.4.4 -> 6.4.1); a
  // release older than every lane of its series takes the nearest newer one
  // (6.4.0 -> 6.4.1), and says so.
  auto series = seriesAMDLane(rocm_version);
  if (!series) return exact;
  auto path = resolveLaneRequirementsPath(series->file_name, "QUELLIX_AMD_REQUIREMENTS_DIR", "amd");
  if (!path) return exact;
  const std::string release = rocmReleaseVersion(rocm_version);
  if (series->older) {
    log::TuiInfo(fmt::format("ROCm {} has no requirement lane of its own ({}); using {}, the nearest older lane of "
                             "its minor series",
                             release, *name, series->file_name),
                 ui::SetupEnvStep());
  } else {
    const int64_t major = series->lane / 100, minor = (series->lane / 10) % 10;
    log::TuiInfo(fmt::format("ROCm {} has no requirement lane of its own ({}) and none older in its minor series; "
                             "using {}, made for ROCm {}.{}.{}: it installs the PyTorch build published for the "
                             "whole ROCm {}.{} series",
                             release, *name, series->file_name, major, minor, series->lane % 10, major, minor),
                 ui::SetupEnvStep());
  }
  return path;
}

Result<std::string> resolveLaneRequirementsPath(const std::string& file_name, const std::string& override_var,
                                                const std::string& kind) {
  const std::string override_dir = is_prod() ? std::string() : proc::getenv_or_empty(override_var);
  std::vector<std::string> candidates{override_dir};
  const std::string lanes = "requirements/lanes/" + kind;
  // A source checkout near the working directory serves development and test
  // builds only: in production the working directory may be anyone's.
  if (std::string w = is_prod() ? std::string() : working_dir(); !w.empty()) {
    candidates.push_back(fs::join(w, lanes));
    candidates.push_back(fs::join(w, "dorvek/agent/" + lanes));
    candidates.push_back(fs::join(w, "../" + lanes));
    candidates.push_back(fs::join(w, "../../" + lanes));
  }
  if (std::string e = executable_dir(); !e.empty()) {
    candidates.push_back(fs::join(e, lanes));
    candidates.push_back(fs::join(e, "../" + lanes));
    candidates.push_back(fs::join(e, "../../" + lanes));
  }

  std::set<std::string> seen;
  std::vector<std::string> tried;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string dir = fs::clean_path(c);
    if (!seen.insert(dir).second) continue;
    std::string path = fs::join(dir, file_name);
    tried.push_back(path);
    if (fs::exists(path)) {
      if (auto st = trusted("requirement file", path); !st) return fail(st.error());
      return path;
    }
  }

  auto written = writeEmbeddedLaneRequirementFile(file_name, kind);
  if (written) return *written;
  if (!override_dir.empty()) {
    return fail(wrapf(written.error(), "could not find {} in override dir {} (embedded fallback failed: {})",
                      file_name, override_dir, written.error().message()));
  }
  return fail(wrapf(written.error(), "could not find {} in known locations: {} (embedded fallback failed: {})",
                    file_name, strings::join(tried, ", "), written.error().message()));
}

Result<std::string> writeEmbeddedLaneRequirementFile(const std::string& file_name, const std::string& kind) {
  auto data = lanes::ReadLaneFile(kind, file_name);
  if (!data) {
    return fail(wrapf(data.error(), "embedded lane file not found for {}/{}: {}", kind, file_name,
                      data.error().message()));
  }
  const std::string dir = fs::join(layout().lanes_dir, kind);
  if (auto st = make_dirs(dir, 0755); !st) {
    return fail(wrapf(st.error(), "failed to create embedded lane dir {}: {}", dir, st.error().message()));
  }
  if (auto st = trusted("lane directory", dir); !st) return fail(st.error());
  const std::string path = fs::join(dir, file_name);
  if (auto st = fs::write_file(path, *data, 0644); !st) {
    return fail(wrapf(st.error(), "failed to write embedded lane file {}: {}", path, st.error().message()));
  }
  return path;
}

}  // namespace agent::setup
