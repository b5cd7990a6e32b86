#include "setup/validations/python_env.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "setup/validations/gpu.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::validations {
namespace {

using namespace std::chrono_literals;

// Importing torch for the first time compiles caches and can take a while.
constexpr auto kImportTimeout = 5min;

constexpr const char* kImportProgram = "import importlib,sys; importlib.import_module(sys.argv[1])";
constexpr const char* kTorchCudaProgram = "import torch; print(torch.version.cuda or '')";

// strerror in the lower-case form the rest of the messages use.
std::string errno_text(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string requirement(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

Status validateExecutablePath(const std::string& path, bool strict) {
  if (strings::trim(path).empty()) return fail("python executable path is empty");
  if (path.find_first_of("\n\r\t") != std::string::npos) {
    return fail("python executable path contains invalid control characters");
  }
  if (strict && path.front() != '/') return fail("python executable path must be absolute: {}", fmtx::quote(path));
  std::string cleaned = fs::clean_path(path);
  if (strict && cleaned != path) return fail("python executable path must be normalized: {}", fmtx::quote(path));
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0) {
    int e = errno;
    Error cause(fmt::format("stat {}: {}", cleaned, errno_text(e)));
    return fail(wrap("python executable path does not exist", cause));
  }
  if (S_ISDIR(st.st_mode)) return fail("python executable path points to a directory: {}", fmtx::quote(cleaned));
  if ((st.st_mode & 0111) == 0) return fail("python executable path is not executable: {}", fmtx::quote(cleaned));
  return {};
}

Status ValidateVenv(const std::string& venv_dir) {
  if (auto st = validateExecutablePath(venv_dir + "/bin/python", false); !st) {
    return fail(Error("Norvane environment not found. Run with --setup to install", st.error()));
  }
  return {};
}

std::vector<dependenciesType> dependenciesFor() {
  const auto& s = config::settings();
  switch (s.GPUEnv) {
    case config::GPUEnvType::Nvidia:
      return {{"torch", requirement(s.NvidiaBaseRequirements, "torch")},
              {"numpy", requirement(s.NvidiaBaseRequirements, "numpy")},
              {"pynvml", requirement(s.NvidiaBaseRequirements, "nvidia-ml-py")}};
    case config::GPUEnvType::AMD:
      return {{"torch", requirement(s.AMDBaseRequirements, "torch")},
              {"numpy", requirement(s.AMDBaseRequirements, "numpy")},
              {"amdsmi", requirement(s.AMDBaseRequirements, "amdsmi")}};
    default:
      return {};
  }
}

DependencyCheck ValidateDependencies(const std::string& interpreter, bool repair) {
  log::TuiInfo("Checking Dependencies", ui::CheckEnvStep());
  if (auto st = validateExecutablePath(interpreter, true); !st) return {{"python"}, st.error()};

  std::vector<dependenciesType> deps = dependenciesFor();
  std::vector<std::string> missing;
  for (const auto& dep : deps) {
    auto r = proc::run(proc::Options::python(interpreter, {"-c", kImportProgram, dep.importName}, kImportTimeout,
                                             proc::Capture::Discard));
    if (!r || !r->success()) missing.push_back(dep.packageName);
  }
  auto missing_error = [](const std::vector<std::string>& lines) {
    return Error(fmt::format("Missing or incompatible required dependencies: {}. Run with --setup to install them",
                             strings::join(lines, ", ")));
  };
  if (!missing.empty()) return {missing, missing_error(missing)};

  if (repair) {
    if (auto st = validateTorchCUDACompatibility(interpreter); !st) {
      std::string torch = "torch";
      for (const auto& dep : deps) {
        if (dep.importName == "torch" && !dep.packageName.empty()) torch = dep.packageName;
      }
      return {{torch}, missing_error({torch})};
    }
  }
  return {};
}

Status validateTorchCUDACompatibility(const std::string& interpreter) {
  if (config::settings().GPUEnv != config::GPUEnvType::Nvidia) return {};
  auto lane_text = DetectCUDALane();
  if (!lane_text) return fail(wrap("unable to detect CUDA lane", lane_text.error()));
  int64_t driver_lane = 0;
  {
    const std::string& t = *lane_text;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), driver_lane);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
      return fail("invalid CUDA lane {}: {}", fmtx::quote(t),
                  goerrors::strconvError("Atoi", t, goerrors::NumError::Syntax));
    }
  }
  auto installed = installedTorchCUDALane(interpreter);
  if (!installed) return fail(installed.error());
  if (driver_lane < *installed) {
    return fail("installed torch CUDA lane {} is newer than detected driver CUDA lane {}", *installed, driver_lane);
  }
  return {};
}

Result<int64_t> installedTorchCUDALane(const std::string& interpreter) {
  if (auto st = validateExecutablePath(interpreter, true); !st) return fail(st.error());
  auto r = proc::run_checked(
      proc::Options::python(interpreter, {"-c", kTorchCudaProgram}, kImportTimeout, proc::Capture::Combined));
  if (!r) return fail(wrap("failed to query torch CUDA runtime", r.error()));
  std::string_view text = strings::trim(r->out);
  if (text.empty()) return fail("installed torch does not expose a CUDA runtime");
  auto v = config::ParseRuntimeVersion(text);
  if (!v) {
    return fail(wrapf(v.error(), "failed parsing torch CUDA runtime version {}: {}", fmtx::quote(text),
                      v.error().message()));
  }
  return int64_t{v->major} * 10 + v->minor;
}

}  // namespace agent::validations
