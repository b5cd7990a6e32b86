#include "benchmark/kestrun/verdicts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "config/settings.h"
#include "embedded/kestrun_references.h"
#include "log/log.h"
#include "systeminfo/nvidia.h"
#include "systeminfo/systeminfo.h"
#include "util/strings.h"

namespace agent::kestrun {

namespace {

// Bumped with every change of references/gpu-references.csv.
constexpr std::string_view kReferenceVersion = "gpu-references/1";

// Our measurements fix one square shape and one window where the references
// take the best of a sweep of shapes or sizes: below 85 % of the reference is
// low. Above 130 % no real GPU of that model reaches.
constexpr double kLowMargin = 0.15;
constexpr double kHighMargin = 0.30;
// A figure is called low only when it stays below the line by more than two
// standard deviations of its own chunk rates (throughputs) or samples (host
// copies).
constexpr double kNoiseSigmas = 2.0;

int parseLeadingInt(std::string_view s) {
  s = strings::trim(s);
  if (strings::starts_with(strings::to_lower(s), "gen")) s.remove_prefix(3);
  if (s.starts_with('x') || s.starts_with('X')) s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && v > 0 ? v : 0;
}

bool has(std::string_view text, std::string_view part) {
  return strings::contains(strings::to_lower(text), strings::to_lower(part));
}

struct FigureSpec {
  std::string_view figure;  // result key
  std::string_view metric;  // reference metric
  MethodKind kind;          // how our figure is measured
  std::string_view conditions_key;
};

// The per-GPU figures with a reference counterpart.
constexpr FigureSpec kGPUFigures[] = {
    {"bf16_tflops", "bf16_tflops_dense_achievable", MethodKind::kGemm, "bf16_tflops"},
    {"fp16_tflops", "fp16_tflops_dense_achievable", MethodKind::kGemm, "fp16_tflops"},
    {"fp8_tflops", "fp8_tflops_achievable", MethodKind::kGemm, "fp8_tflops"},
    {"tf32_tflops", "tf32_tflops_achievable", MethodKind::kGemm, "fp32_tflops"},
    {"memory_bandwidth_gbs", "hbm_bandwidth_gbs_achievable", MethodKind::kMemoryStream, ""},
    {"host_to_device_bandwidth_gbs", "h2d_gbs_achievable", MethodKind::kCopyEngineHost, ""},
    {"device_to_host_bandwidth_gbs", "d2h_gbs_achievable", MethodKind::kCopyEngineHost, ""},
};

std::string_view kindName(MethodKind k) {
  switch (k) {
    case MethodKind::kGemm: return "matrix multiply";
    case MethodKind::kMemoryStream: return "device-memory stream";
    case MethodKind::kCopyEngineHost: return "copy-engine host copy";
    case MethodKind::kKernelCopyHost: return "kernel host copy";
    case MethodKind::kPeerCopy: return "peer copy";
    case MethodKind::kAllReduceBusBw: return "all-reduce bus bandwidth";
    case MethodKind::kFloor: return "pass threshold";
    case MethodKind::kDatasheet: return "datasheet";
    case MethodKind::kOther: break;
  }
  return "other";
}

std::optional<double> figureValue(const BenchmarkResult& r, std::string_view figure) {
  auto positive = [](std::optional<double> v) -> std::optional<double> {
    if (v && std::isfinite(*v) && *v > 0) return v;
    return std::nullopt;
  };
  if (figure == "bf16_tflops") return positive(r.BF16TFLOPS);
  if (figure == "fp16_tflops") return positive(r.FP16TFLOPS);
  if (figure == "fp8_tflops") return positive(r.FP8TFLOPS);
  if (figure == "tf32_tflops") return r.FP32MathMode == "tf32" ? positive(r.TF32TFLOPS) : std::nullopt;
  if (figure == "memory_bandwidth_gbs") return positive(r.MemoryBandwidth);
  if (figure == "host_to_device_bandwidth_gbs") return positive(r.HostToDeviceBandwidth);
  if (figure == "device_to_host_bandwidth_gbs") return positive(r.DeviceToHostBandwidth);
  if (figure == "allreduce_bandwidth_gbs") return positive(r.AllReduceBandwidth);
  return std::nullopt;
}

std::optional<double> figureCvPct(const BenchmarkResult& r, std::string_view figure) {
  if (figure == "bf16_tflops") return r.BF16TFLOPSCvPct;
  if (figure == "fp16_tflops") return r.FP16TFLOPSCvPct;
  if (figure == "fp8_tflops") return r.FP8TFLOPSCvPct;
  if (figure == "tf32_tflops") return r.FP32TFLOPSCvPct;
  if (figure == "host_to_device_bandwidth_gbs") return r.HostToDeviceCvPct;
  if (figure == "device_to_host_bandwidth_gbs") return r.DeviceToHostCvPct;
  return std::nullopt;
}

double number(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// Reasons in the measurement window's telemetry that lower a throughput figure.
void conditionHints(const Json& conditions, std::vector<std::string>& hints) {
  if (!conditions.is_object()) return;
  const double limit = number(conditions, "power_limit_w");
  const double default_limit = number(conditions, "default_power_limit_w");
  if (limit > 0 && default_limit > 0 && limit < 0.98 * default_limit) {
    hints.push_back(fmt::format("power limit {:.0f} W of default {:.0f} W", limit, default_limit));
  }
  std::vector<std::string> power, thermal;
  if (auto it = conditions.find("throttle_reasons"); it != conditions.end() && it->is_array()) {
    for (const auto& reason : *it) {
      if (!reason.is_string()) continue;
      const std::string r = reason.get<std::string>();
      if (has(r, "thermal") || r == "HW Slowdown") thermal.push_back(r);
      else if (has(r, "power")) power.push_back(r);
    }
  }
  if (auto it = conditions.find("other_processes"); it != conditions.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> pids;
    for (const auto& pid : *it) {
      if (pid.is_number_integer()) pids.push_back(std::to_string(pid.get<int64_t>()));
    }
    if (!pids.empty()) {
      hints.push_back(fmt::format("{} on the GPU during the measurement (pid {})",
                                  pids.size() == 1 ? "another process" : fmt::format("{} other processes", pids.size()),
                                  strings::join(pids, ", ")));
    }
  }
  if (!power.empty()) hints.push_back("power capped during the measurement (" + strings::join(power, ", ") + ")");
  if (!thermal.empty()) hints.push_back("thermal slowdown during the measurement (" + strings::join(thermal, ", ") + ")");
}

// Whether the window's clocks were held down by more than the board's own
// power management (thermal or hardware slowdown, a power brake, a cap below
// the default limit): then the spread of its chunk rates is the slowdown
// itself, not noise. SW Power Cap at the default limit is how a GPU runs
// dense multiplies at its rated power, as the references' GPUs did.
bool throttledWindow(const Json& conditions) {
  if (!conditions.is_object()) return false;
  auto it = conditions.find("throttle_reasons");
  if (it == conditions.end() || !it->is_array()) return false;
  const double limit = number(conditions, "power_limit_w");
  const double default_limit = number(conditions, "default_power_limit_w");
  const bool capped_below_default = limit > 0 && default_limit > 0 && limit < 0.98 * default_limit;
  for (const auto& reason : *it) {
    if (!reason.is_string()) continue;
    const std::string r = reason.get<std::string>();
    if (has(r, "thermal") || has(r, "slowdown") || has(r, "brake")) return true;
    if (has(r, "power") && capped_below_default) return true;
  }
  return false;
}

void clockHint(const BenchmarkResult& r, const Json& conditions, std::vector<std::string>& hints) {
  const double median = number(conditions, "sm_clock_mhz_median");
  std::optional<int64_t> nominal;
  if (r.Clocks && r.Clocks->Compute) {
    nominal = r.Clocks->Compute->ApplicationMHz ? r.Clocks->Compute->ApplicationMHz : r.Clocks->Compute->MaxMHz;
  }
  if (median > 0 && nominal && *nominal > 0 && median < 0.9 * static_cast<double>(*nominal)) {
    hints.push_back(fmt::format("SM clock {:.0f} MHz (median) below its {} MHz", median, *nominal));
  }
}

// The link's generation and width drop while the GPU is idle (power
// saving), so the one that counts is the worker's reading during its host
// copies; without one, the inventory's reading, taken idle, is named as such.
void linkHint(const GPUFacts& f, const BenchmarkResult& r, std::vector<std::string>& hints) {
  auto whole = [](const Json& link, const char* key) { return static_cast<int>(number(link, key)); };
  const Json& loaded = r.PCIeLinkUnderLoad;
  const int gen_max = whole(loaded, "max_gen") > 0 ? whole(loaded, "max_gen") : f.pcie_gen_max;
  const int width_max = whole(loaded, "max_width") > 0 ? whole(loaded, "max_width") : f.pcie_width_max;
  if (gen_max <= 0 || width_max <= 0) return;
  if (whole(loaded, "gen") > 0 && whole(loaded, "width") > 0) {
    const int gen = whole(loaded, "gen"), width = whole(loaded, "width");
    if (gen < gen_max || width < width_max) {
      hints.push_back(fmt::format("PCIe link Gen{} x{} of Gen{} x{}", gen, width, gen_max, width_max));
    }
    return;
  }
  if (f.pcie_gen_current <= 0 || f.pcie_width_current <= 0) return;
  if (f.pcie_gen_current < gen_max || f.pcie_width_current < width_max) {
    hints.push_back(fmt::format("PCIe link Gen{} x{} of Gen{} x{} (read with the GPU idle)", f.pcie_gen_current,
                                f.pcie_width_current, gen_max, width_max));
  }
}

// Device memory the driver reports unhealthy lowers what every kernel reaches
// (and says the GPU needs attention whatever the figures).
void memoryHealthHints(const GPUFacts& f, std::vector<std::string>& hints) {
  if (f.uncorrected_ecc_errors > 0) {
    hints.push_back(fmt::format("{} uncorrectable ECC errors since the driver loaded", f.uncorrected_ecc_errors));
  }
  if (f.remap_pending) {
    hints.push_back(f.remapped_uncorrectable > 0
                        ? fmt::format("row remapping pending ({} rows remapped for uncorrectable errors): the GPU "
                                      "needs a reset",
                                      f.remapped_uncorrectable)
                        : std::string("row remapping pending: the GPU needs a reset"));
  }
  if (f.remap_failure) hints.push_back("row remapping failed");
}

Verdict judge(std::string_view figure, double measured, std::optional<double> cv_pct, const Reference* ref,
              MethodKind our_kind, const ReferenceTable& table) {
  Verdict v;
  v.figure = std::string(figure);
  v.measured = measured;
  v.reference_version = table.version;
  if (ref == nullptr) {
    v.verdict = "NO-REFERENCE";
    v.note = "no reference for this GPU model";
    return v;
  }
  if (ref->method_kind != our_kind || ref->kind != "achievable" || !(ref->value > 0)) {
    v.verdict = "NO-REFERENCE";
    v.reference_id = ref->id;
    v.note = fmt::format("the reference is a {} figure, this one a {} figure", kindName(ref->method_kind),
                         kindName(our_kind));
    return v;
  }
  v.reference_id = ref->id;
  v.expected = ref->value;
  v.ratio = measured / ref->value;
  const double sigma = cv_pct && *cv_pct > 0 ? *cv_pct / 100.0 * measured : 0.0;
  const double low_line = ref->value * (1.0 - kLowMargin);
  const double high_line = ref->value * (1.0 + kHighMargin);
  v.threshold = low_line;
  if (measured + kNoiseSigmas * sigma < low_line) v.verdict = "LOW";
  else if (measured - kNoiseSigmas * sigma > high_line) v.verdict = "HIGH";
  else v.verdict = "OK";
  return v;
}

// NVLink generation and link count of the models whose peer-copy references
// were measured across all of their links (NVSwitch systems).
struct NVLinkBuild {
  std::string_view gpu_name;
  int generation;
  int links;
};
constexpr NVLinkBuild kNVLinkBuilds[] = {
    {"NVIDIA H100 80GB HBM3", 4, 18},
    {"NVIDIA H200", 4, 18},
    {"NVIDIA B200", 5, 18},
    {"NVIDIA A100-SXM4-80GB", 3, 12},
};

// "nvlink_v4_12x" -> {4, 12}.
std::optional<std::pair<int, int>> parseNVLinkLabel(std::string_view label) {
  if (!label.starts_with("nvlink_v") || !label.ends_with('x')) return std::nullopt;
  label.remove_prefix(8);
  label.remove_suffix(1);
  auto sep = label.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  int generation = 0, links = 0;
  auto g = label.substr(0, sep), n = label.substr(sep + 1);
  if (std::from_chars(g.data(), g.data() + g.size(), generation).ec != std::errc() ||
      std::from_chars(n.data(), n.data() + n.size(), links).ec != std::errc() || generation <= 0 || links <= 0) {
    return std::nullopt;
  }
  return std::pair{generation, links};
}

// The peer-copy reference of a pair of `name` GPUs joined by `links` links of
// NVLink `generation`: the model's own row when it has one of that
// generation, else a row of another model of the same generation, per link.
std::optional<std::pair<const Reference*, double>> peerReference(const ReferenceTable& table, const std::string& name,
                                                                 int generation, int links) {
  auto scaled = [&](const NVLinkBuild& b) -> std::optional<std::pair<const Reference*, double>> {
    const Reference* r = table.find(b.gpu_name, "p2p_unidir_gbs_achievable");
    if (r == nullptr || r->method_kind != MethodKind::kPeerCopy || b.generation != generation) return std::nullopt;
    return std::pair{r, r->value * links / b.links};
  };
  for (const auto& b : kNVLinkBuilds) {
    if (b.gpu_name == name) {
      if (auto s = scaled(b)) return s;
    }
  }
  for (const auto& b : kNVLinkBuilds) {
    if (auto s = scaled(b)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Verdict> judgePeers(const Json& matrix, const std::string& name, const ReferenceTable& table) {
  std::vector<Verdict> out;
  if (!matrix.is_object()) return out;
  for (auto it = matrix.begin(); it != matrix.end(); ++it) {
    const Json& e = *it;
    if (!e.is_object()) continue;
    auto simplex = e.find("simplex_gbs");
    if (simplex == e.end() || !simplex->is_number() || !(simplex->get<double>() > 0)) continue;
    Verdict v;
    v.figure = "gpu_bandwidth_matrix." + it.key() + ".simplex_gbs";
    v.measured = simplex->get<double>();
    v.reference_version = table.version;
    const std::string label = e.value("connection_type", std::string());
    auto link = parseNVLinkLabel(label);
    auto ref = link ? peerReference(table, name, link->first, link->second) : std::nullopt;
    if (!ref) {
      v.verdict = "NO-REFERENCE";
      v.note = label.empty() ? "the pair's link is unknown" : "no peer-copy reference for a " + label + " link";
      out.push_back(std::move(v));
      continue;
    }
    Verdict judged = judge(v.figure, v.measured, std::nullopt, ref->first, MethodKind::kPeerCopy, table);
    judged.expected = ref->second;
    judged.ratio = v.measured / ref->second;
    judged.threshold = ref->second * (1.0 - kLowMargin);
    if (v.measured < *judged.threshold) judged.verdict = "LOW";
    else if (v.measured > ref->second * (1.0 + kHighMargin)) judged.verdict = "HIGH";
    else judged.verdict = "OK";
    judged.note = fmt::format("expected for {} links of NVLink {}", link->second, link->first);
    // An NVSwitch board joins every pair over all of the GPU's links: fewer is
    // a link down, whatever the copies reach over the rest.
    for (const auto& b : kNVLinkBuilds) {
      if (b.gpu_name == name && b.generation == link->first && link->second < b.links) {
        judged.verdict = "LOW";
        judged.hints.push_back(fmt::format("{} of the GPU's {} NVLink links active", link->second, b.links));
      }
    }
    if (judged.verdict == "LOW" && judged.hints.empty() && judged.ratio && *judged.ratio < 1.0 - kLowMargin) {
      judged.hints.push_back("peer copies below what the pair's links carry");
    }
    out.push_back(std::move(judged));
  }
  return out;
}

MethodKind classifyMethod(std::string_view method, std::string_view kind) {
  if (has(method, "threshold") || has(method, "floor")) return MethodKind::kFloor;
  if (kind == "peak" || has(method, "datasheet")) return MethodKind::kDatasheet;
  if (has(method, "all_reduce_perf")) return MethodKind::kAllReduceBusBw;
  if (has(method, "p2pbandwidthlatencytest") || has(method, "device_to_device_memcpy")) return MethodKind::kPeerCopy;
  if (has(method, "_memcpy_ce") || has(method, "bandwidthtest pinned")) return MethodKind::kCopyEngineHost;
  if (has(method, "_memcpy_sm") || has(method, "transferbench")) return MethodKind::kKernelCopyHost;
  if (has(method, "babelstream") || has(method, "dcgmproftester") || has(method, "memory bandwidth test")) {
    return MethodKind::kMemoryStream;
  }
  if (has(method, "mamf-finder") || has(method, "torch.mm") || has(method, "cutlass") || has(method, "gemm") ||
      has(method, "hipblaslt")) {
    return MethodKind::kGemm;
  }
  return MethodKind::kOther;
}

const Reference* ReferenceTable::find(std::string_view gpu_name, std::string_view metric) const {
  for (const auto& r : rows) {
    if (r.gpu_name == gpu_name && r.metric == metric) return &r;
  }
  return nullptr;
}

Result<ReferenceTable> parseReferenceTable(std::string_view csv, std::string version) {
  auto records = strings::csv_records(csv);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return fail("reference table: empty");
  const std::vector<std::string> want = {"sku", "metric", "value", "unit", "kind", "method", "source_url"};
  const auto& header = records->front();
  if (header.size() < want.size() || !std::equal(want.begin(), want.end(), header.begin())) {
    return fail("reference table: unexpected header \"{}\"", strings::join(header, ","));
  }
  ReferenceTable table;
  table.version = std::move(version);
  for (size_t i = 1; i < records->size(); ++i) {
    const auto& rec = (*records)[i];
    if (rec.size() == 1 && strings::trim(rec[0]).empty()) continue;
    if (rec.size() < want.size()) return fail("reference table: row {} has {} fields", i + 1, rec.size());
    Reference r;
    const std::string& sku = rec[0];
    auto open = sku.rfind(" (");
    if (open == std::string::npos || !sku.ends_with(')')) {
      return fail("reference table: row {}: \"{}\" names no form factor", i + 1, sku);
    }
    r.gpu_name = sku.substr(0, open);
    r.form_factor = sku.substr(open + 2, sku.size() - open - 3);
    r.metric = rec[1];
    auto value = strings::parse_double(strings::trim(rec[2]));
    if (!value) return fail("reference table: row {}: value \"{}\" is not a number", i + 1, rec[2]);
    r.value = *value;
    r.unit = rec[3];
    r.kind = rec[4];
    r.method = rec[5];
    r.source_url = rec[6];
    r.method_kind = classifyMethod(r.method, r.kind);
    r.id = sku + "/" + r.metric;
    if (table.find(r.gpu_name, r.metric) != nullptr) return fail("reference table: row {}: {} twice", i + 1, r.id);
    table.rows.push_back(std::move(r));
  }
  return table;
}

const ReferenceTable& builtinReferences() {
  static const ReferenceTable kTable = [] {
    if (auto data = embedded::find(embedded::kestrun_references::files(), "gpu-references.csv")) {
      auto t = parseReferenceTable(*data, std::string(kReferenceVersion));
      if (t) return std::move(*t);
      log::Error("The built-in reference table is unreadable: " + t.error().message());
    }
    ReferenceTable empty;
    empty.version = std::string(kReferenceVersion);
    return empty;
  }();
  return kTable;
}

void to_json(Json& j, const Verdict& v) {
  j = Json::object();
  j["figure"] = v.figure;
  if (v.gpu) j["gpu"] = *v.gpu;
  j["measured"] = v.measured;
  j["expected"] = v.expected ? Json(*v.expected) : Json();
  j["ratio"] = v.ratio ? Json(std::round(*v.ratio * 1000.0) / 1000.0) : Json();
  j["verdict"] = v.verdict;
  j["threshold"] = v.threshold ? Json(*v.threshold) : Json();
  j["hints"] = v.hints;
  j["reference_id"] = v.reference_id;
  j["reference_version"] = v.reference_version;
  json::omitEmpty(j, "note", v.note);
  if (v.remeasured) j["remeasured"] = *v.remeasured;
  json::omitEmpty(j, "first_measured", v.first_measured);
  json::omitEmpty(j, "first_cv_pct", v.first_cv_pct);
  json::omitEmpty(j, "remeasure_error", v.remeasure_error);
}

namespace {

Json windowConditions(const BenchmarkResult& r, const FigureSpec& spec) {
  return r.MeasurementConditions.is_object() && !spec.conditions_key.empty()
             ? r.MeasurementConditions.value(std::string(spec.conditions_key), Json())
             : Json();
}

// `to` with the figure of `spec` (value, spread, window conditions) as `from` measured it.
void takeFigure(BenchmarkResult& to, const BenchmarkResult& from, const FigureSpec& spec) {
  const std::string_view f = spec.figure;
  if (f == "bf16_tflops") {
    to.BF16TFLOPS = from.BF16TFLOPS;
    to.BF16TFLOPSCvPct = from.BF16TFLOPSCvPct;
  } else if (f == "fp16_tflops") {
    to.FP16TFLOPS = from.FP16TFLOPS;
    to.FP16TFLOPSCvPct = from.FP16TFLOPSCvPct;
  } else if (f == "fp8_tflops") {
    to.FP8TFLOPS = from.FP8TFLOPS;
    to.FP8TFLOPSCvPct = from.FP8TFLOPSCvPct;
  } else if (f == "tf32_tflops") {
    to.FP32TFLOPS = from.FP32TFLOPS;
    to.TF32TFLOPS = from.TF32TFLOPS;
    to.FP32MathMode = from.FP32MathMode;
    to.FP32TFLOPSCvPct = from.FP32TFLOPSCvPct;
  } else if (f == "host_to_device_bandwidth_gbs" || f == "device_to_host_bandwidth_gbs") {
    if (f == "host_to_device_bandwidth_gbs") {
      to.HostToDeviceBandwidth = from.HostToDeviceBandwidth;
      to.HostToDeviceSpreadPct = from.HostToDeviceSpreadPct;
      to.HostToDeviceCvPct = from.HostToDeviceCvPct;
    } else {
      to.DeviceToHostBandwidth = from.DeviceToHostBandwidth;
      to.DeviceToHostSpreadPct = from.DeviceToHostSpreadPct;
      to.DeviceToHostCvPct = from.DeviceToHostCvPct;
    }
    // What the second run's copies went through.
    to.HostBufferNumaNode = from.HostBufferNumaNode;
    to.GPUNumaNode = from.GPUNumaNode;
    to.PCIeLinkUnderLoad = from.PCIeLinkUnderLoad;
  } else {
    return;
  }
  if (spec.conditions_key.empty()) return;
  const std::string key(spec.conditions_key);
  if (!to.MeasurementConditions.is_object()) to.MeasurementConditions = Json::object();
  Json second = windowConditions(from, spec);
  if (second.is_null()) to.MeasurementConditions.erase(key);
  else to.MeasurementConditions[key] = std::move(second);
}

}  // namespace

std::vector<std::string> figuresToMeasureAgain(const BenchmarkResult& result, const std::string& name,
                                               const ReferenceTable& table) {
  std::vector<std::string> out;
  for (const auto& spec : kGPUFigures) {
    auto measured = figureValue(result, spec.figure);
    if (!measured || throttledWindow(windowConditions(result, spec))) continue;
    auto cv = figureCvPct(result, spec.figure);
    if (!cv || !(*cv > 0)) continue;
    const Reference* ref = table.find(name, spec.metric);
    // Called OK only because its spread reaches the line: below it without.
    if (judge(spec.figure, *measured, cv, ref, spec.kind, table).verdict == "OK" &&
        judge(spec.figure, *measured, std::nullopt, ref, spec.kind, table).verdict == "LOW") {
      out.emplace_back(spec.figure);
    }
  }
  return out;
}

namespace {

std::optional<Verdict> judgeFigure(const std::string& index, const BenchmarkResult& result, const GPUFacts& facts,
                                   const ReferenceTable& table, const FigureSpec& spec) {
  const std::string& name = facts.name.empty() ? result.GPUModel : facts.name;
  auto measured = figureValue(result, spec.figure);
  if (!measured) return std::nullopt;
  const Json conditions = windowConditions(result, spec);
  // A clock that fell during the window spreads the chunk rates as widely
  // as it lowers them: that spread must not excuse the figure.
  auto cv = throttledWindow(conditions) ? std::nullopt : figureCvPct(result, spec.figure);
  Verdict v = judge(spec.figure, *measured, cv, table.find(name, spec.metric), spec.kind, table);
  v.gpu = index;
  if (v.verdict == "LOW") {
    if (spec.kind == MethodKind::kCopyEngineHost) {
      linkHint(facts, result, v.hints);
      // A buffer on another node than the GPU's crosses the socket link.
      if (result.HostBufferNumaNode && result.GPUNumaNode && *result.HostBufferNumaNode != *result.GPUNumaNode) {
        v.hints.push_back(fmt::format("host buffer on NUMA node {}, the GPU on node {}", *result.HostBufferNumaNode,
                                      *result.GPUNumaNode));
      }
    } else {
      conditionHints(conditions, v.hints);
      clockHint(result, conditions, v.hints);
      memoryHealthHints(facts, v.hints);
    }
  }
  return v;
}

}  // namespace

std::vector<Verdict> judgeGPU(const std::string& index, const BenchmarkResult& result, const GPUFacts& facts,
                              const ReferenceTable& table, const Remeasurement* again) {
  std::vector<Verdict> out;
  for (const auto& spec : kGPUFigures) {
    auto v = judgeFigure(index, result, facts, table, spec);
    if (!v) continue;
    if (again != nullptr && std::ranges::find(again->figures, spec.figure) != again->figures.end()) {
      const double first = v->measured;
      const auto first_cv = figureCvPct(result, spec.figure);
      std::optional<Verdict> second;
      std::string error = again->error;
      if (again->result) {
        BenchmarkResult merged = result;
        takeFigure(merged, *again->result, spec);
        second = judgeFigure(index, merged, facts, table, spec);
        if (!second && error.empty()) error = "the second measurement gave no value";
      } else if (error.empty()) {
        error = "not measured again";
      }
      if (second) {
        v = std::move(second);
        v->remeasured = true;
      } else {
        v->remeasured = false;
        v->remeasure_error = error;
      }
      v->first_measured = first;
      v->first_cv_pct = first_cv;
    }
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<Verdict> judgeMachine(const BenchmarkResult& aggregate, const std::string& name, int gpu_count,
                                  const ReferenceTable& table) {
  std::vector<Verdict> out;
  auto measured = figureValue(aggregate, "allreduce_bandwidth_gbs");
  if (!measured) return out;
  // The references are nccl-tests' bus bandwidth of 8 GPUs at 8 GiB messages;
  // busbw still rises with the message size well past 1 GiB.
  std::string unlike;
  if (gpu_count != 8) unlike = fmt::format("references are for 8 GPUs, this machine has {}", gpu_count);
  else if (aggregate.AllReduceSizeBytes && *aggregate.AllReduceSizeBytes < (int64_t{4} << 30)) {
    unlike = fmt::format("measured at {} MiB messages, references at 8 GiB", *aggregate.AllReduceSizeBytes >> 20);
  }
  if (!unlike.empty()) {
    Verdict v;
    v.figure = "allreduce_bandwidth_gbs";
    v.measured = *measured;
    v.verdict = "NO-REFERENCE";
    v.reference_version = table.version;
    v.note = std::move(unlike);
    out.push_back(std::move(v));
    return out;
  }
  out.push_back(judge("allreduce_bandwidth_gbs", *measured, std::nullopt, table.find(name, "allreduce_busbw_gbs_8gpu"),
                      MethodKind::kAllReduceBusBw, table));
  return out;
}

ResultMap verdictsMap(const std::vector<std::vector<Verdict>>& per_gpu, const std::vector<Verdict>& machine,
                      const std::string& version) {
  int ok = 0, not_ok = 0, none = 0;
  auto count = [&](const Verdict& v) {
    if (v.verdict == "OK") ++ok;
    else if (v.verdict == "NO-REFERENCE") ++none;
    else ++not_ok;
  };
  Json gpus = Json::object();
  for (size_t i = 0; i < per_gpu.size(); ++i) {
    for (const auto& v : per_gpu[i]) count(v);
    gpus[std::to_string(i)] = per_gpu[i];
  }
  for (const auto& v : machine) count(v);
  Json j = Json::object();
  j["reference_version"] = version;
  j["per_gpu"] = std::move(gpus);
  j["machine"] = machine;
  j["ok_count"] = ok;
  j["not_ok_count"] = not_ok;
  j["no_reference_count"] = none;
  return json::to_map(j);
}

ResultMap judgeRun(const std::vector<BenchmarkResult>& per_gpu, const BenchmarkResult& aggregate,
                   const std::vector<GPUFacts>& facts, const ReferenceTable& table,
                   const std::vector<Remeasurement>& again) {
  std::vector<std::vector<Verdict>> gpus;
  std::string model;
  bool one_model = true;
  for (size_t i = 0; i < per_gpu.size(); ++i) {
    GPUFacts f = i < facts.size() ? facts[i] : GPUFacts{};
    if (f.name.empty()) f.name = per_gpu[i].GPUModel;
    if (i == 0) model = f.name;
    else one_model = one_model && f.name == model;
    gpus.push_back(judgeGPU(std::to_string(i), per_gpu[i], f, table, i < again.size() ? &again[i] : nullptr));
  }
  std::vector<Verdict> machine;
  if (!per_gpu.empty() && one_model) {
    machine = judgeMachine(aggregate, model, static_cast<int>(per_gpu.size()), table);
    for (auto& v : judgePeers(aggregate.GPUBandwidthMatrix, model, table)) machine.push_back(std::move(v));
  }
  return verdictsMap(gpus, machine, table.version);
}

void applyMemoryHealth(std::string_view csv, std::vector<GPUFacts>& facts) {
  auto count = [](std::string_view v) -> std::optional<int64_t> {
    v = strings::trim(v);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
    return n;
  };
  for (auto line : strings::split(csv, "\n")) {
    auto fields = strings::split(line, ",");
    if (fields.size() < 5) continue;
    auto index = count(fields[0]);
    if (!index || *index >= static_cast<int64_t>(facts.size())) continue;
    GPUFacts& f = facts[static_cast<size_t>(*index)];
    if (auto n = count(fields[1])) f.uncorrected_ecc_errors = *n;
    f.remap_pending = strings::trim(fields[2]) == "Yes";
    if (auto n = count(fields[3])) f.remapped_uncorrectable = *n;
    f.remap_failure = strings::trim(fields[4]) == "Yes";
  }
}

std::vector<GPUFacts> gpuFactsFromInventory() {
  std::vector<GPUFacts> out;
  auto infos = systeminfo::CollectGPUInfo(config::settings().GPUEnv);
  if (!infos) return out;
  for (const auto& g : *infos) {
    GPUFacts f;
    f.name = g.GPUName;
    f.pcie_gen_current = parseLeadingInt(g.PCIInfo.GenerationCurrent);
    f.pcie_gen_max = parseLeadingInt(g.PCIInfo.GenerationMax);
    f.pcie_width_current = parseLeadingInt(g.PCIInfo.LinkWidthCurrent);
    f.pcie_width_max = parseLeadingInt(g.PCIInfo.LinkWidthMax);
    out.push_back(std::move(f));
  }
  if (config::settings().GPUEnv == config::GPUEnvType::Nvidia && !out.empty()) {
    auto health = systeminfo::queryMemoryHealth();
    if (health) applyMemoryHealth(*health, out);
    else log::Debug("No memory-health reading for the verdicts: " + health.error().message());
  }
  return out;
}

}  // namespace agent::kestrun
