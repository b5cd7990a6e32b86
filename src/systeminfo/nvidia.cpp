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
#include "systeminfo/numbers.h"
#include "systeminfo/sysfs.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/process.h"
#include "vendortools/vendortools.h"
#include "util/strings.h"

namespace agent::systeminfo {

const std::vector<std::string> kNvidiaQueryFields = {
    "name", "memory.total", "memory.free", "temperature.gpu", "driver_version", "pcie.link.gen.max",
    "pcie.link.gen.current", "pcie.link.width.max", "pcie.link.width.current", "mig.mode.current",
    "vbios_version", "power.draw", "power.limit", "power.default_limit", "ecc.mode.current", "ecc.mode.pending",
    "retired_pages.sbe", "retired_pages.dbe", "clocks.current.sm", "clocks.current.memory",
    "clocks.default_applications.gr", "clocks.default_applications.memory", "compute_mode", "uuid"};

namespace {

constexpr auto kNvidiaToolTimeout = vendortools::kToolTimeout;

// MiB as nvidia-smi reports them -> "%.0f GB".
std::string gigabytesFromMiB(double mib) { return fmt::format("{:.0f} GB", mib / 1024.0); }

std::string parseFloatError(std::string_view value) {
  return goerrors::strconvError("ParseFloat", strings::trim(value), goerrors::NumError::Syntax);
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
      log::CLI(log::ErrorLvl, "Unable to retrieve complete GPU information due to unexpected data format..");
      log::Sentry(log::ErrorLvl,
                  fmt::format("[systeminfo.parseGPUInfos] Unexpected GPU info format at line {}: {}", line_no, line));
      continue;
    }
    double total = -1024, free = -1024;
    if (auto v = parseFloat(fields[1])) {
      total = *v;
    } else {
      log::CLI(log::ErrorLvl, "Unable to retrieve complete GPU information due to unexpected data format..");
      log::Sentry(log::ErrorLvl,
                  fmt::format("[systeminfo.parseGPUInfos] Failed to parse totalMemoryMB at line {}: value={} error={}",
                              line_no, fields[1], parseFloatError(fields[1])));
    }
    if (auto v = parseFloat(fields[2])) {
      free = *v;
    } else {
      log::CLI(log::ErrorLvl, "Unable to retrieve complete GPU information due to unexpected data format..");
      log::Sentry(log::ErrorLvl,
                  fmt::format("[systeminfo.parseGPUInfos] Failed to parse freeMemoryMB at line {}: value={} error={}",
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
  auto out = vendortools::runNvidiaSMI(
      {"--query-gpu=" + strings::join(kNvidiaQueryFields, ","), "--format=csv,noheader,nounits"}, kNvidiaToolTimeout);
  if (!out) {
    log::Sentry(log::ErrorLvl, fmt::format("Failed to execute nvidia-smi: {}", out.error().message()));
    return std::unexpected(out.error());
  }
  auto infos = parseGPUInfos(*out);
  if (!infos) {
    log::Sentry(log::ErrorLvl, fmt::format("Failed to parse GPU information: {}", infos.error().message()));
    return infos;
  }
  std::vector<std::string> texts;
  for (const auto& g : *infos) texts.push_back(models::describe(g));
  log::Debug(fmt::format("GPU information successfully parsed: {}", fmtx::list(texts)));
  return infos;
}

// ---------------------------------------------------------------------------
// NVML probe.

Result<std::string> GetCudaVersion() {
  auto r = vendortools::runPythonStdin("cuda_version.py");
  if (!r) {
    std::string err = vendortools::failedStderr(r.error());
    log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl,
                         fmt::format("[systeminfo.GetCudaVersion] Python exec error: {} | stderr: {}",
                                     r.error().message(), err));
    return fail("python exec error: {} | stderr: {}", r.error().message(), err);
  }
  if (!r->err.empty()) {
    log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl,
                         fmt::format("[systeminfo.GetCudaVersion] Python exec stderr: {}", r->err));
  }
  std::string v(strings::trim(r->out));
  if (v.empty()) return fail("empty CUDA version received, stderr: {}", r->err);
  return v;
}

// ---------------------------------------------------------------------------
// Machine-wide probe.

namespace {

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
  return vendortools::probeLines(vendortools::runPythonProbe("collectTorchInfo", {"torch_info.py"}), 3);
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
  if (auto r = vendortools::runNvcc({"--version"}, kNvidiaToolTimeout)) {
    if (auto v = parseNvccRelease(*r); !v.empty()) return v;
  }
  for (const char* file : {"/usr/local/cuda/version.txt", "/usr/local/cuda/version.json"}) {
    if (auto text = fs::read_file(file)) {
      if (auto v = parseCUDAVersionFile(*text); !v.empty()) return v;
    }
  }
  return {};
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
  for (const auto& lib : kLibs) {
    for (const auto& dir : search.dirs) vendortools::considerLibFiles(out[lib.key], dir, lib.stem);
    if (!search.home.empty()) {
      std::string lib_dir = search.home + "/.local/norvane/.venv/lib";
      if (auto pys = root.list(lib_dir)) {
        std::vector<std::string> sorted = *pys;
        std::sort(sorted.begin(), sorted.end());
        for (const auto& py : sorted) {
          if (!strings::starts_with(py, "python")) continue;
          vendortools::considerLibFiles(out[lib.key],
                                        fmt::format("{}/{}/site-packages/nvidia/{}/lib", lib_dir, py, lib.package),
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
  using vendortools::runPythonProbe;
  s.MultiprocessorCount = runPythonProbe("collectMultiprocessorCount", {"sm_count.py"});
  s.CUDARuntimeVersion = runPythonProbe("collectCUDARuntimeVersion", {"lib_probe.py", "cuda_runtime.py"});
  s.CUDAToolkitVersion = collectCUDAToolkitVersion();
  s.CUDNNVersion = runPythonProbe("collectCUDNNVersion", {"lib_probe.py", "cudnn_version.py"});
  s.NCCLVersion = runPythonProbe("collectNCCLVersion", {"lib_probe.py", "nccl_version.py"});
  s.CUBLASVersion = runPythonProbe("collectCUBLASVersion", {"lib_probe.py", "cublas_version.py"});
  s.CUTLASSVersion = runPythonProbe("collectCUTLASSVersion", {"cutlass_version.py"});
  auto torch = collectTorchInfo();
  s.TorchVersion = torch[0];
  s.TorchCUDAVersion = torch[1];
  s.TorchBuildConfig = torch[2];
  s.LibVersions = collectLibVersions(defaultNvidiaLibSearch());
  return s;
}

Result<std::string> queryMemoryHealth() {
  return vendortools::runNvidiaSMI({"--query-gpu=index,ecc.errors.uncorrected.volatile.total,"
                                    "remapped_rows.pending,remapped_rows.uncorrectable,remapped_rows.failure",
                                    "--format=csv,noheader,nounits"});
}

}  // namespace agent::systeminfo
