#include "systeminfo/nvidia.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/settings.h"
#include "log/log.h"
#include "systeminfo/report.h"
#include "systeminfo/sysfs.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::systeminfo {

const std::vector<std::string> kNvidiaQueryFields = {
    "name", "memory.total", "memory.free", "temperature.gpu", "driver_version", "pcie.link.gen.max",
    "pcie.link.gen.current", "pcie.link.width.max", "pcie.link.width.current", "mig.mode.current",
    "vbios_version", "power.draw", "power.limit", "power.default_limit", "ecc.mode.current", "ecc.mode.pending",
    "retired_pages.sbe", "retired_pages.dbe", "clocks.current.sm", "clocks.current.memory",
    "clocks.default_applications.gr", "clocks.default_applications.memory", "compute_mode", "uuid"};

namespace {

constexpr auto kToolTimeout = std::chrono::minutes(2);
constexpr auto kProbeTimeout = std::chrono::minutes(2);

// MiB as nvidia-smi reports them -> "%.0f GB".
std::string gigabytesFromMiB(double mib) { return fmt::format("{:.0f} GB", mib / 1024.0); }

std::optional<double> parseFloat(std::string_view s) {
  std::string t(strings::trim(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::string parseFloatError(std::string_view value) {
  return fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", fmtx::quote(strings::trim(value)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Field rules.

std::string fieldAt(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) return {};
  std::string v(strings::trim(fields[index]));
  if (v == "N/A" || v == "[N/A]") return {};
  return v;
}

std::string rawFieldAt(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) return {};
  std::string v(strings::trim(fields[index]));
  if (v == "[N/A]") return "N/A";
  return v;
}

int64_t convertToInt(std::string_view text) {
  std::string t(text);
  if (t.empty()) return 0;
  // A decimal integer text first.
  {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    bool plain = end == t.c_str() + t.size() && errno == 0 && !std::isspace(static_cast<unsigned char>(t.front()));
    if (plain) return static_cast<int64_t>(v);
  }
  // Then a floating-point text, truncated toward zero.
  auto f = parseFloat(t);
  if (!f || std::isspace(static_cast<unsigned char>(t.front())) || !std::isfinite(*f)) return 0;
  if (*f >= 9.2e18 || *f <= -9.2e18) return 0;
  return static_cast<int64_t>(*f);
}

// ---------------------------------------------------------------------------
// Query output.

Result<std::vector<models::GPUInfo>> parseGPULines(std::string_view output, const std::string& cuda_version,
                                                   const NvidiaStack& stack) {
  std::vector<models::GPUInfo> out;
  auto lines = strings::split(output, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (strings::trim(line).empty()) continue;
    size_t line_no = i + 1;
    std::vector<std::string> fields;
    for (auto f : strings::split(line, ", ")) fields.emplace_back(f);
    if (fields.size() <= 8) {
      report::consoleError("Unable to retrieve complete GPU information due to unexpected data format..");
      report::trackerError(fmt::format("[systeminfo.parseGPUInfos] Unexpected GPU info format at line {}: {}", line_no, line));
      continue;
    }
    double total = -1024, free = -1024;
    if (auto v = parseFloat(fields[1])) {
      total = *v;
    } else {
      report::consoleError("Unable to retrieve complete GPU information due to unexpected data format..");
      report::trackerError(fmt::format("[systeminfo.parseGPUInfos] Failed to parse totalMemoryMB at line {}: value={} error={}",
                                       line_no, fields[1], parseFloatError(fields[1])));
    }
    if (auto v = parseFloat(fields[2])) {
      free = *v;
    } else {
      report::consoleError("Unable to retrieve complete GPU information due to unexpected data format..");
      report::trackerError(fmt::format("[systeminfo.parseGPUInfos] Failed to parse freeMemoryMB at line {}: value={} error={}",
                                       line_no, fields[2], parseFloatError(fields[2])));
    }

    models::GPUInfo g;
    g.GPUName = std::string(strings::trim(fields[0]));
    g.TotalMemory = gigabytesFromMiB(total);
    g.FreeMemory = gigabytesFromMiB(free);
    g.Temperature = std::string(strings::trim(fields[3]));
    g.DriverVersion = std::string(strings::trim(fields[4]));
    g.PCIInfo.GenerationMax = std::string(strings::trim(fields[5]));
    g.PCIInfo.GenerationCurrent = std::string(strings::trim(fields[6]));
    g.PCIInfo.LinkWidthMax = std::string(strings::trim(fields[7]));
    g.PCIInfo.LinkWidthCurrent = fields.size() > 8 ? std::string(strings::trim(fields[8])) : std::string();
    g.AcceleratorRuntimeVersion = cuda_version.empty() ? "Unknown" : cuda_version;
    g.MIGEnabled = rawFieldAt(fields, 9);
    g.VBIOSVersion = fieldAt(fields, 10);
    g.PowerDrawW = convertToInt(fieldAt(fields, 11));
    g.PowerLimitW = convertToInt(fieldAt(fields, 12));
    g.DefaultPowerLimitW = convertToInt(fieldAt(fields, 13));
    g.ECCCurrent = fieldAt(fields, 14);
    g.ECCPending = fieldAt(fields, 15);
    g.RetiredPagesSBE = convertToInt(fieldAt(fields, 16));
    g.RetiredPagesDBE = convertToInt(fieldAt(fields, 17));
    g.ClocksSMMHz = convertToInt(fieldAt(fields, 18));
    g.ClocksMemMHz = convertToInt(fieldAt(fields, 19));
    g.ClocksDefaultSMMHz = convertToInt(fieldAt(fields, 20));
    g.ClocksDefaultMemMHz = convertToInt(fieldAt(fields, 21));
    g.ComputeMode = fieldAt(fields, 22);
    g.GPUID = fieldAt(fields, 23);

    g.AcceleratorComputeUnitCount = convertToInt(stack.MultiprocessorCount);
    g.AcceleratorComputeRuntimeVersion = stack.CUDARuntimeVersion;
    g.AcceleratorToolkitVersion = stack.CUDAToolkitVersion;
    g.AcceleratorBLASVersion = stack.CUBLASVersion;
    g.AcceleratorDNNVersion = stack.CUDNNVersion;
    g.NCCLVersion = stack.NCCLVersion;
    g.CUTLASSVersion = stack.CUTLASSVersion;
    auto lib = [&](const char* key) {
      auto it = stack.LibVersions.find(key);
      return it == stack.LibVersions.end() ? std::string() : it->second;
    };
    g.LibComputeRuntimeVersion = lib("libcudart");
    g.LibDriverVersion = lib("libcuda");
    g.LibBLASVersion = lib("libcublas");
    g.LibDNNVersion = lib("libcudnn");
    g.LibCollVersion = lib("libnccl");
    g.TorchVersion = stack.TorchVersion;
    g.TorchComputeVersion = stack.TorchCUDAVersion;
    g.TorchBuildConfig = stack.TorchBuildConfig;

    log::Debug(fmt::format("[systeminfo.parseGPUInfos] Parsed GPUInfo: {}", models::describe(g)));
    out.push_back(std::move(g));
  }
  if (out.empty()) {
    log::Debug("No valid GPU information parsed from nvidia-smi output");
    return fail("no GPU information parsed");
  }
  log::Info(fmt::format("Successfully parsed {} GPU infos", out.size()));
  return out;
}

Result<std::vector<models::GPUInfo>> parseGPUInfos(std::string_view output) {
  std::string cuda = "Unknown";
  if (auto v = GetCudaVersion()) {
    cuda = *v;
    log::Debug(fmt::format("[systeminfo.parseGPUInfos] Retrieved CUDA version: {}", cuda));
  } else {
    log::Error(fmt::format("Failed to get CUDA version: {}", v.error().message()));
  }
  NvidiaStack stack = collectNvidiaExtraTelemetry();
  return parseGPULines(output, cuda, stack);
}

Result<std::vector<models::GPUInfo>> getGPUInfos() {
  proc::Options o;
  o.argv = {"nvidia-smi", "--query-gpu=" + strings::join(kNvidiaQueryFields, ","), "--format=csv,noheader,nounits"};
  o.timeout = kToolTimeout;
  auto r = proc::run_checked(std::move(o));
  if (!r) {
    report::trackerError(fmt::format("Failed to execute nvidia-smi: {}", r.error().message()));
    return std::unexpected(r.error());
  }
  auto infos = parseGPUInfos(r->out);
  if (!infos) {
    report::trackerError(fmt::format("Failed to parse GPU information: {}", infos.error().message()));
    return infos;
  }
  std::vector<std::string> texts;
  for (const auto& g : *infos) texts.push_back(models::describe(g));
  log::Debug(fmt::format("GPU information successfully parsed: {}", fmtx::list(texts)));
  return infos;
}

// ---------------------------------------------------------------------------
// NVML probe.

namespace {

constexpr const char* kCudaVersionScript = R"py(
import sys

def warn(e):
    sys.stderr.write("%s: %s\n" % (type(e).__name__, e))

import pynvml
pynvml.nvmlInit()
try:
    try:
        v = pynvml.nvmlSystemGetCudaDriverVersion_v2()
    except Exception as e:
        warn(e)
        v = pynvml.nvmlSystemGetCudaDriverVersion()
finally:
    try:
        pynvml.nvmlShutdown()
    except Exception as e:
        warn(e)
print("%d.%d" % (v // 1000, (v % 1000) // 10))
)py";

std::string exitText(const Error& e) { return e.message(); }

}  // namespace

Result<std::string> GetCudaVersion() {
  proc::Options o;
  o.argv = {config::settings().PythonPath};
  o.stdin_data = kCudaVersionScript;
  o.timeout = kProbeTimeout;
  auto r = proc::run_checked(std::move(o));
  if (!r) {
    std::string err;
    if (const auto* d = r.error().find<proc::ExitDetail>()) err = d->outcome.err;
    report::debugTrackError(fmt::format("[systeminfo.GetCudaVersion] Python exec error: {} | stderr: {}", exitText(r.error()), err));
    return fail("python exec error: {} | stderr: {}", exitText(r.error()), err);
  }
  if (!r->err.empty()) report::debugTrackError(fmt::format("[systeminfo.GetCudaVersion] Python exec stderr: {}", r->err));
  std::string v(strings::trim(r->out));
  if (v.empty()) return fail("empty CUDA version received, stderr: {}", r->err);
  return v;
}

std::string runPythonScript(const std::string& name, const std::string& script) {
  proc::Options o;
  o.argv = {config::settings().PythonPath, "-c", script};
  o.timeout = kProbeTimeout;
  auto r = proc::run_checked(std::move(o));
  if (!r) {
    std::string err;
    if (const auto* d = r.error().find<proc::ExitDetail>()) err = d->outcome.err;
    log::Debug(fmt::format("[{}] python exec error: {} | stderr: {}", name, r.error().message(), err));
    return {};
  }
  return std::string(strings::trim(r->out));
}

// ---------------------------------------------------------------------------
// Machine-wide probe.

namespace {

constexpr const char* kSMCountScript = R"py(
import torch
if torch.cuda.is_available():
    print(torch.cuda.get_device_properties(0).multi_processor_count)
)py";

// Shared by the library probes: loads a library by its names, then by the
// matching files of the interpreter's own site-packages directory.
constexpr const char* kLibProbePrelude = R"py(
import ctypes, ctypes.util, glob, os, sys, sysconfig

def candidates(names, lookup, subdir, pattern):
    out = list(names)
    found = ctypes.util.find_library(lookup)
    if found:
        out.append(found)
    site = sysconfig.get_paths().get("purelib", "")
    out += sorted(glob.glob(os.path.join(site, "nvidia", subdir, "lib", pattern)))
    return out

def load(name):
    try:
        return ctypes.CDLL(name)
    except OSError:
        return None
)py";

constexpr const char* kCudaRuntimeScript = R"py(
def runtime(name):
    lib = load(name)
    if lib is None:
        return None
    v = ctypes.c_int(0)
    try:
        if lib.cudaRuntimeGetVersion(ctypes.byref(v)) == 0 and v.value > 0:
            return "%d.%d" % (v.value // 1000, (v.value % 1000) // 10)
    except Exception:
        return None
    return None

for name in candidates(["libcudart.so", "libcudart.so.12", "libcudart.so.11"], "cudart", "cuda_runtime", "libcudart.so*"):
    r = runtime(name)
    if r:
        print(r)
        sys.exit(0)
try:
    import torch
    if torch.version.cuda:
        print(torch.version.cuda)
except Exception:
    pass
)py";

constexpr const char* kCudnnScript = R"py(
def show(v):
    print("%d.%d.%d" % (v // 1000, (v % 1000) // 100, v % 100))

try:
    import torch
    v = torch.backends.cudnn.version()
    if v:
        show(v)
        sys.exit(0)
except Exception:
    pass
for name in candidates(["libcudnn.so", "libcudnn.so.9", "libcudnn.so.8"], "cudnn", "cudnn", "libcudnn.so*"):
    lib = load(name)
    if lib is None:
        continue
    try:
        lib.cudnnGetVersion.restype = ctypes.c_size_t
        v = lib.cudnnGetVersion()
        if v:
            show(v)
            sys.exit(0)
    except Exception:
        pass
)py";

constexpr const char* kNcclScript = R"py(
try:
    import torch
    v = torch.cuda.nccl.version()
    if v:
        print(".".join(str(x) for x in (v if isinstance(v, tuple) else (v,))))
        sys.exit(0)
except Exception:
    pass
for name in candidates(["libnccl.so", "libnccl.so.2"], "nccl", "nccl", "libnccl.so*"):
    lib = load(name)
    if lib is None:
        continue
    v = ctypes.c_int(0)
    try:
        if lib.ncclGetVersion(ctypes.byref(v)) == 0 and v.value > 0:
            n = v.value
            if n >= 20000:
                print("%d.%d.%d" % (n // 10000, (n % 10000) // 100, n % 100))
            else:
                print("%d.%d.%d" % (n // 1000, (n % 1000) // 100, n % 100))
            sys.exit(0)
    except Exception:
        pass
)py";

constexpr const char* kCublasScript = R"py(
for name in candidates(["libcublas.so", "libcublas.so.12", "libcublas.so.11"], "cublas", "cublas", "libcublas.so*"):
    lib = load(name)
    if lib is None:
        continue
    v = ctypes.c_int(0)
    try:
        if lib.cublasGetVersion_v2(None, ctypes.byref(v)) == 0 and v.value > 0:
            n = v.value
            print("%d.%d.%d" % (n // 10000, (n % 10000) // 100, n % 100))
            sys.exit(0)
    except Exception:
        pass
)py";

constexpr const char* kCutlassScript = R"py(
import re
import torch
m = re.search(r"cutlass[/ ]+([\d.]+)", torch.__config__.show(), re.IGNORECASE)
if m:
    print(m.group(1))
)py";

constexpr const char* kTorchScript = R"py(
import torch
print(torch.__version__)
print(torch.version.cuda or "")
print(torch.__config__.show()[:400].replace("\n", " | "))
)py";

std::vector<std::string> threeLines(const std::string& out) {
  std::vector<std::string> r(3);
  if (out.empty()) return r;
  auto lines = strings::split(out, "\n");
  for (size_t i = 0; i < 3 && i < lines.size(); ++i) r[i] = std::string(strings::trim(lines[i]));
  return r;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::string firstMatch(const RE2& re, std::string_view text) {
  std::string group;
  if (RE2::PartialMatch(text, re, &group)) return group;
  return {};
}

}  // namespace

std::vector<std::string> collectTorchInfo() {
  return threeLines(runPythonScript("collectTorchInfo", kTorchScript));
}

std::string parseNvccRelease(std::string_view output) {
  static const RE2 re(R"(release\s+([\d.]+))");
  return firstMatch(re, output);
}

std::string parseCUDAVersionFile(std::string_view text) {
  static const RE2 re(R"(([\d]+\.[\d]+(?:\.[\d]+)?))");
  return firstMatch(re, text);
}

std::string collectCUDAToolkitVersion() {
  proc::Options o;
  o.argv = {"nvcc", "--version"};
  o.timeout = kToolTimeout;
  if (auto r = proc::run_checked(std::move(o))) {
    if (auto v = parseNvccRelease(r->out); !v.empty()) return v;
  }
  for (const char* file : {"/usr/local/cuda/version.txt", "/usr/local/cuda/version.json"}) {
    if (auto text = fs::read_file(file)) {
      if (auto v = parseCUDAVersionFile(*text); !v.empty()) return v;
    }
  }
  return {};
}

std::string libFileVersion(std::string_view file_name) {
  auto pos = file_name.find(".so.");
  if (pos == std::string_view::npos) return {};
  std::string_view rest = file_name.substr(pos + 4);
  size_t n = 0;
  while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
  return std::string(rest.substr(0, n));
}

bool preferVersion(const std::string& current, const std::string& candidate) {
  if (candidate.empty()) return false;
  if (current.empty()) return true;
  return std::count(candidate.begin(), candidate.end(), '.') > std::count(current.begin(), current.end(), '.');
}

LibSearch defaultNvidiaLibSearch() {
  return LibSearch{{"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/lib64", "/usr/local/lib", "/usr/local/cuda/lib64"},
                   homeDir()};
}

std::map<std::string, std::string> collectLibVersions(const LibSearch& search) {
  struct Lib {
    const char* key;
    const char* stem;
    const char* package;
  };
  static constexpr Lib kLibs[] = {{"libcudart", "libcudart.so", "cuda_runtime"},
                                  {"libcuda", "libcuda.so", "cuda_driver"},
                                  {"libcublas", "libcublas.so", "cublas"},
                                  {"libcudnn", "libcudnn.so", "cudnn"},
                                  {"libnccl", "libnccl.so", "nccl"}};
  sysfs::View root("/");
  std::map<std::string, std::string> out;
  auto consider = [&](const Lib& lib, const std::string& dir, std::string_view prefix) {
    auto names = root.list(dir);
    if (!names) return;
    std::vector<std::string> sorted = *names;
    std::sort(sorted.begin(), sorted.end());  // glob order
    for (const auto& n : sorted) {
      if (!strings::starts_with(n, prefix)) continue;
      std::string v = libFileVersion(n);
      if (preferVersion(out[lib.key], v)) out[lib.key] = v;
    }
  };
  for (const auto& lib : kLibs) {
    for (const auto& dir : search.dirs) consider(lib, dir, lib.stem);
    if (!search.home.empty()) {
      std::string lib_dir = search.home + "/.local/norvane/.venv/lib";
      if (auto pys = root.list(lib_dir)) {
        std::vector<std::string> sorted = *pys;
        std::sort(sorted.begin(), sorted.end());
        for (const auto& py : sorted) {
          if (!strings::starts_with(py, "python")) continue;
          consider(lib, fmt::format("{}/{}/site-packages/nvidia/{}/lib", lib_dir, py, lib.package),
                   std::string(lib.stem) + ".");
        }
      }
    }
    if (out[lib.key].empty()) out.erase(lib.key);
  }
  return out;
}

NvidiaStack collectNvidiaExtraTelemetry() {
  NvidiaStack s;
  const std::string prelude = kLibProbePrelude;
  s.MultiprocessorCount = runPythonScript("collectMultiprocessorCount", kSMCountScript);
  s.CUDARuntimeVersion = runPythonScript("collectCUDARuntimeVersion", prelude + kCudaRuntimeScript);
  s.CUDAToolkitVersion = collectCUDAToolkitVersion();
  s.CUDNNVersion = runPythonScript("collectCUDNNVersion", prelude + kCudnnScript);
  s.NCCLVersion = runPythonScript("collectNCCLVersion", prelude + kNcclScript);
  s.CUBLASVersion = runPythonScript("collectCUBLASVersion", prelude + kCublasScript);
  s.CUTLASSVersion = runPythonScript("collectCUTLASSVersion", kCutlassScript);
  auto torch = collectTorchInfo();
  s.TorchVersion = torch[0];
  s.TorchCUDAVersion = torch[1];
  s.TorchBuildConfig = torch[2];
  s.LibVersions = collectLibVersions(defaultNvidiaLibSearch());
  return s;
}

}  // namespace agent::systeminfo
