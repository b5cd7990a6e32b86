#include "systeminfo/amd.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "log/log.h"
#include "systeminfo/numbers.h"
#include "systeminfo/sysfs.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/json_decode.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::systeminfo {
namespace {

constexpr auto kAMDToolTimeout = vendortools::kToolTimeout;

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& at(const Json& obj, std::initializer_list<const char*> path) {
  static const Json kNull;
  const Json* cur = &obj;
  for (const char* key : path) {
    cur = member(*cur, key);
    if (cur == nullptr) return kNull;
  }
  return *cur;
}

// A JSON text (or number) as text; empty otherwise.
std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return fmtx::number(v.get<double>());
  return {};
}

bool usable(const std::string& s) { return !s.empty() && s != "N/A"; }

std::optional<Json> parseCleaned(std::string_view output) {
  auto j = json::parse(cleanAMDSMIOutput(output));
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::vector<Json> elementsOf(const Json& list) {
  std::vector<Json> out;
  for (const auto& e : list) out.push_back(e);
  return out;
}

Result<std::string> runArgs(const std::vector<std::string>& args) { return vendortools::runAMDSMI(args); }

std::string outputOf(const Error& e) { return vendortools::failedOutput(e); }

}  // namespace

// ---------------------------------------------------------------------------
// Readers.

std::string cleanAMDSMIOutput(std::string_view output) {
  // Warning lines may come before the JSON. The document starts at the first
  // line that opens with "[" or "{"; failing that, at the first of them anywhere.
  size_t start = std::string_view::npos;
  size_t line_start = 0;
  while (line_start < output.size()) {
    size_t p = line_start;
    while (p < output.size() && (output[p] == ' ' || output[p] == '\t' || output[p] == '\r')) ++p;
    if (p < output.size() && (output[p] == '[' || output[p] == '{')) {
      start = p;
      break;
    }
    size_t nl = output.find('\n', line_start);
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
  }
  if (start == std::string_view::npos) start = output.find_first_of("[{");
  if (start == std::string_view::npos || start == 0) return std::string(output);
  return std::string(output.substr(start));
}

std::vector<Json> parseAMDSMIStatics(std::string_view output) {
  auto j = parseCleaned(output);
  if (!j) return {};
  if (j->is_array() && !j->empty()) return elementsOf(*j);
  if (j->is_object()) {
    const Json& data = at(*j, {"gpu_data"});
    if (data.is_array() && !data.empty()) return elementsOf(data);
    return {*j};
  }
  return {};
}

std::vector<Json> parseAMDSMIMetrics(std::string_view output) { return parseAMDSMIStatics(output); }

std::vector<Json> parseAMDSMIEntries(std::string_view output) {
  auto j = parseCleaned(output);
  if (!j) return {};
  if (j->is_array()) return elementsOf(*j);
  if (j->is_object()) {
    const Json* data = member(*j, "gpu_data");
    if (data != nullptr) return data->is_array() ? elementsOf(*data) : std::vector<Json>{};
    return {*j};
  }
  return {};
}

Result<std::vector<AMDListEntry>> parseAMDSMIList(std::string_view output) {
  auto j = json::parse(cleanAMDSMIOutput(output));
  if (!j) return std::unexpected(j.error());
  std::vector<Json> items;
  if (j->is_array()) items = elementsOf(*j);
  else if (j->is_object() && at(*j, {"gpu_data"}).is_array()) items = elementsOf(at(*j, {"gpu_data"}));
  else if (j->is_object()) items = {*j};
  else return fail(Error(goerrors::unmarshalValue(goerrors::kind(*j), "[]amdSMIListEntry")));
  std::vector<AMDListEntry> out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) return fail(Error(goerrors::unmarshalValue(goerrors::kind(items[i]), "amdSMIListEntry")));
    AMDListEntry e;
    e.gpu = parseIntFromRawMessage(at(items[i], {"gpu"})).value_or(static_cast<int64_t>(i));
    e.bdf = text(at(items[i], {"bdf"}));
    e.uuid = text(at(items[i], {"uuid"}));
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<int64_t> parseIntFromRawMessage(const Json& v) {
  if (v.is_number()) return json::decode::toInt64(v);
  if (!v.is_string()) return std::nullopt;
  // A decimal integer text with an optional sign; anything else, and values
  // beyond the 64-bit range, carry no value.
  const std::string& s = v.get_ref<const std::string&>();
  std::string_view digits = s;
  size_t first = !digits.empty() && (digits.front() == '+' || digits.front() == '-') ? 1 : 0;
  if (digits.size() == first || digits.find_first_not_of("0123456789", first) != std::string_view::npos) {
    return std::nullopt;
  }
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no plus sign
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<AMDValue> parseAMDSMIValueFromRawMessage(const Json& v) {
  if (v.is_object()) {
    const Json* value = member(v, "value");
    if (value == nullptr) return std::nullopt;
    const Json* unit = member(v, "unit");
    return AMDValue{*value, unit != nullptr && unit->is_string() ? unit->get<std::string>() : std::string()};
  }
  return std::nullopt;  // texts ("N/A", "") and everything else carry no value
}

std::optional<double> positiveNumber(const Json& v) {
  auto val = parseAMDSMIValueFromRawMessage(v);
  if (!val || !val->value.is_number()) return std::nullopt;
  double d = val->value.get<double>();
  if (!std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

namespace {
std::string numberOrInt(const Json& v) {
  if (auto d = positiveNumber(v)) return fmt::format("{:.0f}", *d);
  if (auto i = parseIntFromRawMessage(v); i && *i > 0) return std::to_string(*i);
  return {};
}
}  // namespace

std::string parseAMDSMIWatts(const Json& v) { return numberOrInt(v); }
std::string parseAMDClockMHz(const Json& v) { return numberOrInt(v); }

std::string convertPCISpeed(const Json& v) {
  auto d = positiveNumber(v);
  if (!d) return {};
  std::string s = fmt::format("{:.0f}GT/s", *d);
  if (s == "32GT/s") return "5";
  if (s == "16GT/s") return "4";
  if (s == "8GT/s") return "3";
  if (s == "5GT/s") return "2";
  return {};
}

std::string extractAMDDriverVersion(std::string_view version) {
  std::string v(strings::trim(version));
  if (v.empty() || v == "N/A") return "Unknown";
  if (!strings::contains(strings::to_lower(v), "linux")) return v;
  auto paren = v.find('(');
  if (paren != std::string::npos && paren > 0) v = v.substr(0, paren);
  if (strings::starts_with(v, "Linuxversion")) v = v.substr(12);
  else if (strings::starts_with(v, "Linux version")) v = v.substr(13);
  return std::string(strings::trim(v));
}

// ---------------------------------------------------------------------------
// Field mapping.

void applyAMDStatic(const Json& st, int index, models::GPUInfo& g) {
  std::string market = text(at(st, {"asic", "market_name"}));
  std::string product = text(at(st, {"board", "product_name"}));
  if (usable(market)) g.GPUName = market;
  else if (usable(product)) g.GPUName = product;
  else g.GPUName = fmt::format("AMD GPU {}", index);

  g.DriverVersion = extractAMDDriverVersion(text(at(st, {"driver", "version"})));
  std::string gen = text(at(st, {"bus", "pcie_interface_version"}));
  if (usable(gen)) g.PCIInfo.GenerationMax = strings::starts_with(gen, "Gen ") ? gen.substr(4) : gen;
  if (auto w = parseIntFromRawMessage(at(st, {"bus", "max_pcie_width"})); w && *w > 0) g.PCIInfo.LinkWidthMax = std::to_string(*w);
  if (auto cu = parseIntFromRawMessage(at(st, {"asic", "num_compute_units"})); cu && *cu > 0) g.AcceleratorComputeUnitCount = *cu;
}

void applyAMDMetric(const Json& metric, models::GPUInfo& g) {
  if (auto t = positiveNumber(at(metric, {"temperature", "edge"}))) g.Temperature = fmt::format("{:.0f}", *t);
  // Memory in MB as amd-smi reports it; the "mem" group first, "mem_usage" when it has no total.
  const Json* group = &at(metric, {"mem"});
  if (!positiveNumber(at(*group, {"total_vram"}))) group = &at(metric, {"mem_usage"});
  if (auto total = positiveNumber(at(*group, {"total_vram"}))) g.TotalMemory = fmt::format("{:.1f} GB", *total / 1024.0);
  if (auto free = positiveNumber(at(*group, {"free_vram"}))) g.FreeMemory = fmt::format("{:.1f} GB", *free / 1024.0);
  if (auto w = parseIntFromRawMessage(at(metric, {"pcie", "width"})); w && *w > 0) g.PCIInfo.LinkWidthCurrent = std::to_string(*w);
  g.PCIInfo.GenerationCurrent = convertPCISpeed(at(metric, {"pcie", "speed"}));
  if (auto p = positiveNumber(at(metric, {"power", "socket_power"}))) g.PowerDrawW = convertToInt(fmt::format("{:.0f}", *p));
  std::string throttle = text(at(metric, {"power", "throttle_status"}));
  if (usable(throttle)) g.HWThermalSlowdown = throttle;
}

std::string amdVBIOSVersion(const Json& record) {
  return std::string(strings::trim(text(at(record, {"vbios", "version"}))));
}

std::string amdFirmwareVersion(const Json& record) {
  const Json& list = at(record, {"fw_list"});
  if (!list.is_array() || list.empty()) return {};
  // Real amd-smi names each entry by "fw_id" (FW_ID in its text form); "fw_name" is taken too.
  auto name = [](const Json& e) {
    const Json& id = at(e, {"fw_id"});
    return text(id.is_null() ? at(e, {"fw_name"}) : id);
  };
  for (const auto& e : list) {
    std::string lower = strings::to_lower(name(e));
    if (lower == "fw_id_vcn" || lower == "vcn") return std::string(strings::trim(text(at(e, {"fw_version"}))));
  }
  return name(list.front()) + ":" + text(at(list.front(), {"fw_version"}));
}

std::pair<int64_t, int64_t> amdPowerLimits(const Json& record) {
  // {"power": {"power_cap", "default_power_cap"}}, or the "limit" section real
  // amd-smi prints (MAX_POWER / MIN_POWER / SOCKET_POWER in its text form):
  // its socket_power is the cap in force and max_power the board's own cap.
  const Json& power = at(record, {"power"});
  if (power.is_object() && (power.contains("power_cap") || power.contains("default_power_cap"))) {
    return {convertToInt(parseAMDSMIWatts(at(power, {"power_cap"}))),
            convertToInt(parseAMDSMIWatts(at(power, {"default_power_cap"})))};
  }
  const Json& limit = at(record, {"limit"});
  return {convertToInt(parseAMDSMIWatts(at(limit, {"socket_power"}))),
          convertToInt(parseAMDSMIWatts(at(limit, {"max_power"})))};
}

int64_t amdBadPageCount(const Json& record) {
  const Json& pages = at(record, {"bad_page_info"});
  return pages.is_array() ? static_cast<int64_t>(pages.size()) : 0;
}

// ---------------------------------------------------------------------------
// ROCm version.

Result<std::string> parseROCmVersion(std::string_view output) {
  constexpr std::string_view kMarker = "ROCm version:";
  auto pos = output.find(kMarker);
  if (pos == std::string_view::npos) return fail("ROCm version not found in amd-smi output");
  std::string_view rest = strings::trim(output.substr(pos + kMarker.size()));
  auto nl = rest.find('\n');
  if (nl != std::string_view::npos) rest = rest.substr(0, nl);
  return std::string(strings::trim(strings::split(rest, "|").front()));
}

Result<std::string> GetROCmVersion() {
  auto out = runArgs({"version"});
  if (!out) {
    log::Error(fmt::format("Failed to execute amd-smi version command: {}", fmtx::quote(out.error().message())));
    return std::unexpected(wrap("failed to execute amd-smi version command", out.error()));
  }
  return parseROCmVersion(*out);
}

// ---------------------------------------------------------------------------
// Machine-wide probe.

namespace {

std::string lib(const std::map<std::string, std::string>& libs, const char* key) {
  auto it = libs.find(key);
  return it == libs.end() ? std::string() : it->second;
}

}  // namespace

std::string parseHIPVersion(std::string_view out) {
  static const RE2 first(R"(HIP version:\s*([\d.]+))");
  static const RE2 second(R"(\(HIP version\s+([\d.]+)\))");
  std::string v;
  if (RE2::PartialMatch(out, first, &v)) return v;
  if (RE2::PartialMatch(out, second, &v)) return v;
  return {};
}

std::string collectHIPToolkitVersion() {
  auto r = proc::run_checked(proc::Options::tool({"hipcc", "--version"}, kAMDToolTimeout, proc::Capture::Combined));
  if (!r) {
    log::Debug(fmt::format("[collectHIPToolkitVersion] hipcc not found: {}", r.error().message()));
    return {};
  }
  return parseHIPVersion(r->out);
}

std::string collectROCBLASVersion(const std::map<std::string, std::string>& libs) {
  if (auto v = lib(libs, "librocblas"); !v.empty()) return v;
  auto out = vendortools::runShell("cat /opt/rocm/rocblas/library/TensileLibrary.yaml 2>/dev/null | grep '^rocblas_version' | head -1");
  if (!out) return {};
  auto colon = out->find(':');
  if (colon == std::string::npos) return {};
  return std::string(strings::trim(std::string_view(*out).substr(colon + 1)));
}

std::string collectComposableKernelVersion(const std::map<std::string, std::string>& libs) {
  auto out = vendortools::runShell(
      "grep -r \"define CK_VERSION\" /opt/rocm/ck/include/ck/version.h /opt/rocm/include/ck/version.h 2>/dev/null | head -1");
  if (out) {
    auto q1 = out->find('"');
    auto q2 = q1 == std::string::npos ? std::string::npos : out->find('"', q1 + 1);
    if (q2 != std::string::npos) return out->substr(q1 + 1, q2 - q1 - 1);
  }
  return lib(libs, "libck");
}

std::vector<std::string> collectTorchInfoAMD() {
  return vendortools::probeLines(vendortools::runPythonProbe("collectTorchInfoAMD", {"torch_info_amd.py"}), 3);
}

std::vector<std::string> defaultAMDLibDirs() {
  return {"/opt/rocm/lib", "/opt/rocm/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/lib64"};
}

std::map<std::string, std::string> collectAMDLibVersions(const std::vector<std::string>& dirs,
                                                         const std::string& rocm_link) {
  static constexpr std::pair<const char*, const char*> kLibs[] = {
      {"libamdhip64", "libamdhip64.so"}, {"libamdgpu_drm", "libamdgpu_drm.so"}, {"librocblas", "librocblas.so"},
      {"libMIOpen", "libMIOpen.so"},     {"librccl", "librccl.so"},             {"libck", "libck.so"}};
  sysfs::View root("/");
  std::map<std::string, std::string> out;
  for (const auto& [key, stem] : kLibs) {
    std::string best;
    for (const auto& dir : dirs) vendortools::considerLibFiles(best, dir, stem);
    if (!best.empty()) {
      out[key] = best;
      log::Debug(fmt::format("[collectAMDLibVersions] {} → {}", key, best));
    }
  }
  if (auto target = root.link(rocm_link); target && !out.contains("libamdhip64")) {
    std::string last = fs::base_name(fs::clean_path(*target));
    if (strings::starts_with(last, "rocm-") && last.size() > 5) out["libamdhip64"] = last.substr(5);
  }
  return out;
}

AMDStack collectAMDExtraMachine() {
  AMDStack s;
  s.HIPToolkitVersion = collectHIPToolkitVersion();
  s.MIOpenVersion = vendortools::runPythonProbe("collectMIOpenVersion", {"miopen_version.py"});
  s.RCCLVersion = vendortools::runPythonProbe("collectRCCLVersion", {"rccl_version.py"});
  s.LibVersions = collectAMDLibVersions(defaultAMDLibDirs());
  s.ROCBLASVersion = collectROCBLASVersion(s.LibVersions);
  s.ComposableKernelVersion = collectComposableKernelVersion(s.LibVersions);
  auto torch = collectTorchInfoAMD();
  s.TorchVersion = torch[0];
  s.TorchHIPVersion = torch[1];
  s.TorchBuildConfig = torch[2];
  return s;
}

// ---------------------------------------------------------------------------
// Per GPU.

models::GPUInfo getAMDGPUInfo(int index, const std::string& uuid, const std::string& rocm_version, const AMDStack& stack) {
  const std::string n = std::to_string(index);
  models::GPUInfo g;
  g.GPUID = uuid;

  // 1. Static data, then a bare retry.
  Json st = Json::object();
  {
    auto out = runArgs({"static", "--gpu", n, "--asic", "--bus", "--driver", "--board", "--json"});
    if (!out) {
      log::Error(fmt::format("amd-smi static (with flags) failed for GPU {}: {} | output: {}", index, out.error().message(),
                             outputOf(out.error())));
      out = runArgs({"static", "--gpu", n, "--json"});
      if (!out) {
        log::Error(fmt::format("amd-smi static (bare) failed for GPU {}: {} | output: {}", index, out.error().message(),
                               outputOf(out.error())));
      }
    }
    if (out) {
      log::Debug(fmt::format("[getAMDGPUInfo] GPU {} static raw: {}", index, *out));
      auto records = parseAMDSMIStatics(*out);
      if (records.empty()) {
        log::Error(fmt::format("Failed to parse static JSON for GPU {} (cleaned: {})", index, cleanAMDSMIOutput(*out)));
      } else {
        st = records.front();
      }
    }
  }

  // 2. Metric data, then a retry without --mem.
  Json metric = Json::object();
  {
    auto out = runArgs({"metric", "--gpu", n, "--mem", "--json"});
    if (!out) {
      log::Error(fmt::format("amd-smi metric --mem failed for GPU {}: {} | output: {}", index, out.error().message(),
                             outputOf(out.error())));
      out = runArgs({"metric", "--gpu", n, "--json"});
      if (!out) {
        log::Error(fmt::format("amd-smi metric (bare) failed for GPU {}: {} | output: {}", index, out.error().message(),
                               outputOf(out.error())));
      }
    }
    if (out) {
      log::Debug(fmt::format("[getAMDGPUInfo] GPU {} metric raw: {}", index, *out));
      auto records = parseAMDSMIMetrics(*out);
      if (records.empty()) {
        log::Error(fmt::format("Failed to parse metric JSON for GPU {} (cleaned: {})", index, cleanAMDSMIOutput(*out)));
      } else {
        metric = records.front();
      }
    }
    // amd-smi answers one section per flag ("--mem" is its abbreviation of
    // "--mem-usage"): without temperature and power, the whole metric answer
    // completes the record.
    if (out && metric.is_object() && !metric.contains("temperature") && !metric.contains("power")) {
      if (auto all = runArgs({"metric", "--gpu", n, "--json"})) {
        auto records = parseAMDSMIMetrics(*all);
        if (!records.empty() && records.front().is_object()) {
          const Json& whole = records.front();
          for (auto it = whole.begin(); it != whole.end(); ++it) {
            if (!metric.contains(it.key())) metric[it.key()] = it.value();
          }
        }
      }
    }
  }

  // 3. The mapped fields.
  applyAMDStatic(st, index, g);
  g.AcceleratorRuntimeVersion = rocm_version.empty() ? "Unknown" : rocm_version;
  applyAMDMetric(metric, g);

  // 4. Per-GPU extras, each skipped when its command fails.
  auto first = [&](std::vector<std::string> args) -> std::optional<Json> {
    auto out = runArgs(args);
    if (!out) return std::nullopt;
    auto entries = parseAMDSMIEntries(*out);
    if (entries.empty()) return std::nullopt;
    return entries.front();
  };
  if (auto r = first({"static", "--gpu", n, "--vbios", "--json"})) g.VBIOSVersion = amdVBIOSVersion(*r);
  if (auto r = first({"static", "--gpu", n, "--fw", "--json"})) g.FirmwareVersion = amdFirmwareVersion(*r);
  if (auto r = first({"static", "--gpu", n, "--limit", "--json"})) {
    std::tie(g.PowerLimitW, g.DefaultPowerLimitW) = amdPowerLimits(*r);
  }
  if (auto r = first({"static", "--gpu", n, "--ecc", "--json"})) {
    g.ECCCurrent = std::string(strings::trim(text(at(*r, {"ecc", "ecc_state"}))));
  }
  if (auto r = first({"static", "--gpu", n, "--ecc-blocks", "--json"})) g.BadPagesCount = amdBadPageCount(*r);
  if (auto r = first({"metric", "--gpu", n, "--clock", "--json"})) {
    g.ClocksSMMHz = convertToInt(parseAMDClockMHz(at(*r, {"clock", "gfx", "clk_frequency"})));
    g.ClocksMemMHz = convertToInt(parseAMDClockMHz(at(*r, {"clock", "mem", "clk_frequency"})));
  }
  if (auto r = first({"static", "--gpu", n, "--clock", "--json"})) {
    g.ClocksDefaultSMMHz = convertToInt(parseAMDClockMHz(at(*r, {"clock", "gfx", "max_clk_freq"})));
    g.ClocksDefaultMemMHz = convertToInt(parseAMDClockMHz(at(*r, {"clock", "mem", "max_clk_freq"})));
  }

  // 5. The machine-wide stack.
  g.AcceleratorComputeRuntimeVersion = stack.TorchHIPVersion;
  g.AcceleratorToolkitVersion = stack.HIPToolkitVersion;
  g.AcceleratorBLASVersion = stack.ROCBLASVersion;
  g.AcceleratorDNNVersion = stack.MIOpenVersion;
  g.NCCLVersion = stack.RCCLVersion;
  g.AcceleratorComposableKernelVer = stack.ComposableKernelVersion;
  g.LibComputeRuntimeVersion = lib(stack.LibVersions, "libamdhip64");
  g.LibDriverVersion = lib(stack.LibVersions, "libamdgpu_drm");
  g.LibBLASVersion = lib(stack.LibVersions, "librocblas");
  g.LibDNNVersion = lib(stack.LibVersions, "libMIOpen");
  g.LibCollVersion = lib(stack.LibVersions, "librccl");
  g.TorchVersion = stack.TorchVersion;
  g.TorchComputeVersion = stack.TorchHIPVersion;
  g.TorchBuildConfig = stack.TorchBuildConfig;

  // 6. Name fallback and summary.
  if (g.GPUName.empty()) g.GPUName = fmt::format("AMD GPU {}", index);
  log::Debug(fmt::format("GPU {} final info: Name={}, Memory={}/{}, Temp={}°C, Driver={}", index, g.GPUName, g.FreeMemory,
                         g.TotalMemory, g.Temperature, g.DriverVersion));
  return g;
}

Result<std::vector<models::GPUInfo>> getAMDGPUInfos() {
  log::Debug("=== Starting AMD GPU collection ===");
  std::string rocm = "Unknown";
  if (auto v = GetROCmVersion()) {
    rocm = *v;
  } else {
    log::Error(fmt::format("Failed to get ROCm version: {}", fmtx::quote(v.error().message())));
  }
  log::Debug(fmt::format("ROCm version: {}", rocm));

  AMDStack stack = collectAMDExtraMachine();

  log::Debug("Running 'amd-smi list --json' command...");
  auto out = runArgs({"list", "--json"});
  if (!out) return fail("failed to list AMD GPUs: {}", fmtx::quote(out.error().message()));
  auto list = parseAMDSMIList(*out);
  if (!list) return fail("failed to parse GPU list: {}", fmtx::quote(list.error().message()));

  std::vector<models::GPUInfo> infos;
  for (const auto& e : *list) {
    int index = static_cast<int>(std::clamp<int64_t>(e.gpu, 0, 1 << 20));
    log::Debug(fmt::format("Processing GPU {} (BDF: {})...", index, e.bdf));
    infos.push_back(getAMDGPUInfo(index, e.uuid, rocm, stack));
    log::Debug(fmt::format("Successfully collected info for GPU {}", index));
  }
  if (infos.empty()) return fail("no AMD GPU information collected");
  log::Info(fmt::format("Successfully collected info for {} AMD GPU(s)", infos.size()));
  return infos;
}

}  // namespace agent::systeminfo
