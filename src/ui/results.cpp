#include "ui/results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "config/settings.h"
#include "ui/model.h"
#include "ui/styles.h"
#include "util/json.h"
#include "util/json_decode.h"
#include "util/strings.h"

namespace agent::ui {
namespace {

// ---- Strict decoding ------------------------------------------------------
// Missing members and null leave the zero value; any other JSON type than the
// one a member needs fails the whole decoding, naming the member.

namespace decode = json::decode;

// Member paths are named from the summary's root ("summary.thermal.per_gpu.0.t_max_c").
constexpr std::string_view kRecord = "summary";

class Reader {
 public:
  Error error() const { return error_.value_or(Error()); }
  bool ok() const { return !error_; }

  // The member, or nullptr when missing or null; a wrong container type is an error.
  const Json* member(const Json* obj, const char* key) {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
  }

  const Json* object(const Json* obj, const char* key, const std::string& path) {
    const Json* v = member(obj, key);
    if (v != nullptr && !v->is_object()) return bad(*v, path, "object"), nullptr;
    return v;
  }

  const Json* array(const Json* obj, const char* key, const std::string& path) {
    const Json* v = member(obj, key);
    if (v != nullptr && !v->is_array()) return bad(*v, path, "array"), nullptr;
    return v;
  }

  std::string text(const Json* obj, const char* key, const std::string& path) {
    return opt_text(obj, key, path).value_or(std::string());
  }
  std::optional<std::string> opt_text(const Json* obj, const char* key, const std::string& path) {
    auto v = read<std::string>(obj, key, path);
    if (!v) return std::nullopt;
    return display_text(*v);
  }

  std::optional<int64_t> opt_int(const Json* obj, const char* key, const std::string& path) {
    return read<int64_t>(obj, key, path);
  }
  int64_t integer(const Json* obj, const char* key, const std::string& path) {
    return opt_int(obj, key, path).value_or(0);
  }

  std::optional<double> opt_number(const Json* obj, const char* key, const std::string& path) {
    return read<double>(obj, key, path);
  }
  double number(const Json* obj, const char* key, const std::string& path) {
    return opt_number(obj, key, path).value_or(0);
  }

  bool boolean(const Json* obj, const char* key, const std::string& path) {
    return read<bool>(obj, key, path).value_or(false);
  }

  // Records the error for a value of the wrong type; the first one is kept.
  void bad(const Json& v, const std::string& path, const char* want) {
    if (!error_) error_ = decode::typeError(v, kRecord, path, want);
  }

 private:
  template <typename T>
  std::optional<T> read(const Json* obj, const char* key, const std::string& path) {
    const Json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    T out{};
    if (auto st = decode::field(*v, kRecord, path, out); !st) {
      if (!error_) error_ = st.error();
      return std::nullopt;
    }
    return out;
  }

  std::optional<Error> error_;
};

struct RawLLMMetadata {
  std::string model_name, model_version, model_size, model_architecture, inference_engine,
      inference_engine_version;
};

RawLLMMetadata read_llm(Reader& r, const Json* o, const std::string& path) {
  RawLLMMetadata m;
  m.model_name = r.text(o, "model_name", path + ".model_name");
  m.model_version = r.text(o, "model_version", path + ".model_version");
  m.model_size = r.text(o, "model_size", path + ".model_size");
  m.model_architecture = r.text(o, "model_architecture", path + ".model_architecture");
  m.inference_engine = r.text(o, "inference_engine", path + ".inference_engine");
  m.inference_engine_version = r.text(o, "inference_engine_version", path + ".inference_engine_version");
  return m;
}

// ---- Formatting -------------------------------------------------------------

// "%.2f" as Go prints it, NaN and infinities included.
std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, digits);
}

// The FP32 figure named for how it ran: TF32 or XF32 on the matrix units, else IEEE FP32.
std::string fp32Label(std::string_view mode) {
  if (mode == "tf32") return "TF32 Performance";
  if (mode == "xf32") return "XF32 Performance";
  return "FP32 Performance";
}

std::string tflops(const std::optional<double>& v) {
  if (!v) return "N/A";
  if (*v < 0) return "ERR";
  return fixed(*v, 2) + " TFLOPS";
}

// Longer than `max` bytes: the first max-1 bytes (never half a character) and "…".
std::string cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max - 1;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "…";
}

LLMBenchmarkRow llmMetadataToRow(const std::string& benchmark, const RawLLMMetadata& m) {
  auto cell = [](const std::string& v) { return v.empty() ? std::string("N/A") : cut(v, 32); };
  return {benchmark,         cell(m.model_name),       cell(m.model_version),          cell(m.model_size),
          cell(m.model_architecture), cell(m.inference_engine), cell(m.inference_engine_version)};
}

std::optional<VerdictsView> mapVerdicts(Reader& r, const Json* t) {
  if (t == nullptr) return std::nullopt;
  const std::string p = "verdicts";
  VerdictsView view;
  view.OK = r.integer(t, "ok_count", p + ".ok_count");
  view.NotOK = r.integer(t, "not_ok_count", p + ".not_ok_count");
  view.NoReference = r.integer(t, "no_reference_count", p + ".no_reference_count");
  auto add = [&](const Json* list, const std::string& lp) {
    if (list == nullptr) return;
    for (size_t i = 0; i < list->size(); ++i) {
      const Json* e = &(*list)[i];
      const std::string ep = fmt::format("{}.{}", lp, i);
      if (!e->is_object()) continue;
      const std::string verdict = r.text(e, "verdict", ep + ".verdict");
      if (verdict != "LOW" && verdict != "HIGH") continue;
      const auto gpu = r.opt_text(e, "gpu", ep + ".gpu");
      const std::string figure = r.text(e, "figure", ep + ".figure");
      const double measured = r.number(e, "measured", ep + ".measured");
      const auto expected = r.opt_number(e, "expected", ep + ".expected");
      std::string line = (gpu ? "GPU " + *gpu + " " : std::string("Machine ")) + figure + ": " + verdict + ", " +
                         fixed(measured, 2);
      if (expected && *expected > 0) line += fmt::format(" of {} expected ({:.0f} %)", fixed(*expected, 2), 100 * measured / *expected);
      std::vector<std::string> hints;
      if (const Json* h = r.array(e, "hints", ep + ".hints")) {
        for (const auto& x : *h) {
          if (x.is_string()) hints.push_back(display_text(x.get<std::string>()));
        }
      }
      for (const auto& h : hints) line += "\n    probably: " + h;
      view.Lines.push_back(std::move(line));
    }
  };
  if (const Json* per_gpu = r.object(t, "per_gpu", p + ".per_gpu")) {
    std::vector<std::pair<int64_t, std::string>> keys;
    for (auto it = per_gpu->begin(); it != per_gpu->end(); ++it) {
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(it.key().data(), it.key().data() + it.key().size(), n);
      keys.emplace_back(ec == std::errc() ? n : INT64_MAX, it.key());
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& [n, key] : keys) add(r.array(per_gpu, key.c_str(), p + ".per_gpu." + key), p + ".per_gpu." + key);
  }
  add(r.array(t, "machine", p + ".machine"), p + ".machine");
  return view;
}

std::optional<ThermalView> mapThermal(Reader& r, const Json* t) {
  if (t == nullptr) return std::nullopt;
  const std::string p = "thermal";
  ThermalView view;
  bool data_available = r.boolean(t, "data_available", p + ".data_available");
  std::string reason = r.text(t, "reason", p + ".reason");
  std::string run_type = r.text(t, "run_type", p + ".run_type");
  view.Preset = r.text(t, "config_profile", p + ".config_profile");
  if (view.Preset.empty()) view.Preset = "standard";
  const Json* per_gpu = r.object(t, "per_gpu", p + ".per_gpu");

  struct Entry {
    int64_t index;
    std::string key;
    ThermalRow row;
  };
  std::vector<Entry> entries;
  if (per_gpu != nullptr) {
    for (auto it = per_gpu->begin(); it != per_gpu->end(); ++it) {
      std::string gp = p + ".per_gpu." + it.key();
      if (!it->is_null() && !it->is_object()) {
        r.object(&*per_gpu, it.key().c_str(), gp);  // records the type error
        continue;
      }
      const Json* g = it->is_null() ? nullptr : &*it;
      Entry e{r.integer(g, "gpu_index", gp + ".gpu_index"), it.key(), {}};
      std::string uuid = r.text(g, "gpu_uuid", gp + ".gpu_uuid");
      auto base = r.opt_int(g, "baseline_temp_c", gp + ".baseline_temp_c");
      auto tmax = r.opt_int(g, "t_max_c", gp + ".t_max_c");
      bool low_r2 = r.boolean(g, "has_low_r2_cycle", gp + ".has_low_r2_cycle");
      auto err = r.opt_text(g, "error", gp + ".error");
      const Json* agg = r.object(g, "aggregate", gp + ".aggregate");
      auto k_cool = r.opt_number(agg, "k_cool", gp + ".aggregate.k_cool");
      auto r2 = r.opt_number(agg, "r2", gp + ".aggregate.r2");
      int64_t cycles = r.integer(agg, "n_cycles_used", gp + ".aggregate.n_cycles_used");
      auto agg_reason = r.opt_text(agg, "reason", gp + ".aggregate.reason");
      const Json* rails = r.object(g, "guard_rails", gp + ".guard_rails");
      bool disagree = r.boolean(rails, "cross_cycle_disagreement_flag", gp + ".guard_rails.cross_cycle_disagreement_flag");
      bool creep = r.boolean(rails, "t_amb_creep_flag", gp + ".guard_rails.t_amb_creep_flag");

      ThermalRow& row = e.row;
      row.GPUID = uuid.empty() ? fmt::format("GPU {}", e.index) : cut(uuid, 10);
      row.BaselineC = base ? fmt::format("{} °C", *base) : "N/A";
      row.PeakC = tmax ? fmt::format("{} °C", *tmax) : "N/A";
      row.KCool = k_cool ? fixed(*k_cool, 4) + " /s" : "N/A";
      row.FitR2 = r2 ? fixed(*r2, 3) : "N/A";
      row.Cycles = fmt::format("{}", cycles);
      if (err && !err->empty()) row.Errors.push_back(*err);
      if (agg_reason && !agg_reason->empty()) row.Warnings.push_back(*agg_reason);
      if (low_r2) row.Warnings.emplace_back("low_r2_cycle");
      if (disagree) row.Warnings.emplace_back("cross_cycle_disagreement");
      if (creep) row.Warnings.emplace_back("t_amb_creep");
      entries.push_back(std::move(e));
    }
  }
  if (!r.ok()) return std::nullopt;

  if (!data_available) {
    view.Errors.push_back(reason.empty() ? "probe reported no data" : reason);
    return view;
  }
  if (run_type == "test") view.Warnings.emplace_back("shortened_preset_run");
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.index != b.index ? a.index < b.index : a.key < b.key;
  });
  for (auto& e : entries) view.Rows.push_back(std::move(e.row));
  return view;
}

std::string renderPage(const BenchmarkResults& v, std::string_view portal_url);

}  // namespace

std::string formatSpecValue(std::string_view text, std::string_view unit) {
  if (text.empty()) return "N/A";
  std::string_view s = text;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return "N/A";
  return fmt::format("{} {}", fixed(value, 2), unit);
}

Result<BenchmarkResults> MapToView(std::string_view summary_json) {
  auto parsed = json::parse(summary_json);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  if (!root.is_null()) {
    if (auto st = decode::notObject(root, kRecord); !st) return std::unexpected(st.error());
  }

  Reader r;
  BenchmarkResults v;
  const Json* top = root.is_null() ? nullptr : &root;

  v.GPUModel = r.text(top, "gpu_model", "gpu_model");
  v.GPUCount = r.integer(top, "gpu_count", "gpu_count");

  const Json* inv = r.object(top, "inventory", "inventory");
  v.Location = r.text(inv, "location", "inventory.location");
  const Json* cpu = r.object(inv, "cpu", "inventory.cpu");
  v.CPU = r.text(cpu, "processor", "inventory.cpu.processor");
  v.CPUCount = r.integer(cpu, "count", "inventory.cpu.count");
  v.Architecture = r.text(cpu, "arch", "inventory.cpu.arch");
  v.OS = r.text(cpu, "os", "inventory.cpu.os");
  const Json* mem = r.object(inv, "memory", "inventory.memory");
  v.SystemMemoryGB = r.integer(mem, "total_gb", "inventory.memory.total_gb");
  const Json* disk = r.object(inv, "disk", "inventory.disk");
  v.DiskModel = r.text(disk, "model", "inventory.disk.model");
  v.DiskSizeGB = r.integer(disk, "size_gb", "inventory.disk.size_gb");

  const Json* br = r.object(top, "benchmark_results", "benchmark_results");
  const Json* kestrun = r.object(br, "kestrun", "benchmark_results.kestrun");
  const std::string kp = "benchmark_results.kestrun.results";
  const Json* kres = r.object(kestrun, "results", kp);

  const Json* agg = r.object(kres, "aggregate_results", kp + ".aggregate_results");
  const std::string ap = kp + ".aggregate_results.";
  v.BF16TFLOPS = r.opt_number(agg, "bf16_tflops", ap + "bf16_tflops");
  v.FP16TFLOPS = r.opt_number(agg, "fp16_tflops", ap + "fp16_tflops");
  v.FP32TFLOPS = r.opt_number(agg, "fp32_tflops", ap + "fp32_tflops");
  v.FP32VectorTFlops = r.opt_number(agg, "fp32_vector_tflops", ap + "fp32_vector_tflops");
  v.FP32MathMode = r.text(agg, "fp32_math_mode", ap + "fp32_math_mode");
  v.MixedPrecisionTFlops = r.opt_number(agg, "mixed_precision_tflops", ap + "mixed_precision_tflops");
  v.TflopsComposite = r.opt_number(agg, "tflops_composite", ap + "tflops_composite");
  v.L2BandwidthGBs = r.number(agg, "l2_bandwidth_gbs", ap + "l2_bandwidth_gbs");
  v.MemoryBandwidthGBs = r.number(agg, "memory_bandwidth_gbs", ap + "memory_bandwidth_gbs");
  v.TemperatureC = r.integer(agg, "temperature_centigrade", ap + "temperature_centigrade");
  v.PowerConsumptionW = r.number(agg, "power_consumption_watts", ap + "power_consumption_watts");
  v.KernelLaunchOverheadUS = r.number(agg, "kernel_launch_overhead_us", ap + "kernel_launch_overhead_us");
  v.DeviceToHostBWGBs = r.number(agg, "device_to_host_bandwidth_gbs", ap + "device_to_host_bandwidth_gbs");
  v.HostToDeviceBWGBs = r.number(agg, "host_to_device_bandwidth_gbs", ap + "host_to_device_bandwidth_gbs");

  // Scores first: the table needs them per position.
  std::vector<std::pair<std::string, std::string>> scores;  // grade, scoring version
  if (const Json* qx = r.array(kres, "qx_scores", kp + ".qx_scores")) {
    for (size_t i = 0; i < qx->size(); ++i) {
      std::string sp = fmt::format("{}.qx_scores[{}]", kp, i);
      const Json& e = (*qx)[i];
      if (!e.is_null() && !e.is_object()) return std::unexpected(decode::typeError(e, kRecord, sp, "object"));
      const Json* o = e.is_null() ? nullptr : &e;
      scores.emplace_back(r.text(o, "grade", sp + ".grade"), r.text(o, "scoring_version", sp + ".scoring_version"));
    }
  }
  if (!scores.empty()) {
    v.QXScoreGrade = scores.front().first;
    v.QXScoreVersion = scores.front().second;
  }
  v.BenchmarkVersion = r.text(kres, "benchmark_version", kp + ".benchmark_version");

  if (const Json* tests = r.array(kres, "test_results", kp + ".test_results")) {
    for (size_t i = 0; i < tests->size(); ++i) {
      std::string tp = fmt::format("{}.test_results[{}]", kp, i);
      const Json& e = (*tests)[i];
      if (!e.is_null() && !e.is_object()) return std::unexpected(decode::typeError(e, kRecord, tp, "object"));
      const Json* o = e.is_null() ? nullptr : &e;
      TableResultRow row;
      row.GPUID = cut(r.text(o, "gpu_id", tp + ".gpu_id"), 10);
      row.FP32TFLOPS = tflops(r.opt_number(o, "fp32_tflops", tp + ".fp32_tflops"));
      row.FP16TFLOPS = tflops(r.opt_number(o, "fp16_tflops", tp + ".fp16_tflops"));
      row.TflopsComposite = tflops(r.opt_number(o, "tflops_composite", tp + ".tflops_composite"));
      row.QXScore = i < scores.size() && !scores[i].first.empty() ? scores[i].first : "N/A";
      row.MemoryBandwidthGBs = fixed(r.number(o, "memory_bandwidth_gbs", tp + ".memory_bandwidth_gbs"), 2) + " GB/s";
      row.TemperatureC = fmt::format("{} °C", r.integer(o, "temperature_centigrade", tp + ".temperature_centigrade"));
      row.PowerW = fixed(r.number(o, "power_consumption_watts", tp + ".power_consumption_watts"), 2) + " W";
      v.TableResults.push_back(std::move(row));
    }
  }

  const Json* spec = r.object(top, "manufacturer_gpu_spec", "manufacturer_gpu_spec");
  std::string spec_bw = r.text(spec, "bandwidth", "manufacturer_gpu_spec.bandwidth");
  std::string spec_fp16 = r.text(spec, "fp16", "manufacturer_gpu_spec.fp16");
  std::string spec_fp32 = r.text(spec, "fp32", "manufacturer_gpu_spec.fp32");
  std::string spec_comp = r.text(spec, "tflops_composite", "manufacturer_gpu_spec.tflops_composite");
  // The datasheet's FP32 peak is IEEE FP32: no comparison for a TF32/XF32 figure.
  bool reduced_fp32 = v.FP32MathMode == "tf32" || v.FP32MathMode == "xf32";
  v.TableResults.push_back(TableResultRow{"Manufacturer Specs",
                                          reduced_fp32 ? std::string("-") : formatSpecValue(spec_fp32, "TFLOPS"),
                                          formatSpecValue(spec_fp16, "TFLOPS"), formatSpecValue(spec_comp, "TFLOPS"),
                                          "-", formatSpecValue(spec_bw, "GB/s"), "-", "-"});

  // LLM blocks: the inference entries in key order, then the DGX inference run.
  const Json* inf = r.object(br, "inference_benchmark", "benchmark_results.inference_benchmark");
  const Json* inf_res = r.object(inf, "results", "benchmark_results.inference_benchmark.results");
  const std::string ip = "benchmark_results.inference_benchmark.results.model_info";
  if (const Json* info = r.object(inf_res, "model_info", ip)) {
    std::map<std::string, RawLLMMetadata> by_key;  // ascending byte order
    for (auto it = info->begin(); it != info->end(); ++it) {
      std::string ep = ip + "." + it.key();
      if (!it->is_null() && !it->is_object()) return std::unexpected(decode::typeError(*it, kRecord, ep, "object"));
      by_key[it.key()] = read_llm(r, it->is_null() ? nullptr : &*it, ep);
    }
    for (const auto& [key, m] : by_key) v.LLMBenchmarks.push_back(llmMetadataToRow(display_text(key), m));
  }
  const Json* dgx = r.object(br, "llama3_inf_single", "benchmark_results.llama3_inf_single");
  const Json* dgx_res = r.object(dgx, "results", "benchmark_results.llama3_inf_single.results");
  const std::string dp = "benchmark_results.llama3_inf_single.results.model_info";
  RawLLMMetadata dgx_meta = read_llm(r, r.object(dgx_res, "model_info", dp), dp);
  if (!dgx_meta.model_name.empty()) v.LLMBenchmarks.push_back(llmMetadataToRow("llama3_inf_single", dgx_meta));

  v.Thermal = mapThermal(r, r.object(kres, "thermal", kp + ".thermal"));
  v.Verdicts = mapVerdicts(r, r.object(kres, "verdicts", kp + ".verdicts"));

  if (!r.ok()) return std::unexpected(r.error());
  return v;
}

void SendResults(std::string_view summary_json) {
  auto view = MapToView(summary_json);
  if (!view) return;
  send(ResultsMsg{std::make_shared<const BenchmarkResults>(std::move(*view))});
}

std::string issuesCell(const std::vector<std::string>& errors, const std::vector<std::string>& warnings) {
  if (!errors.empty()) return strings::join(errors, ", ");
  if (!warnings.empty()) return strings::join(warnings, ", ");
  return "—";
}

std::string kvCell(std::string_view label, std::string_view value) {
  return Style().Width(32).Render(term::JoinVertical({kvLabelStyle.Render(label), kvValueStyle.Render(value)}));
}

std::string kvRow(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> cells;
  for (const auto& [label, value] : pairs) cells.push_back(kvCell(label, value));
  return term::JoinHorizontalTop(cells);
}

std::string renderTable(const std::vector<TableColumn>& columns, const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  std::vector<std::string> header;
  for (const auto& c : columns) header.push_back(tableHeaderStyle.Width(c.width).Render(c.title));
  out += term::JoinHorizontalTop(header);
  out += "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Style& style = i % 2 == 0 ? rowStyle : altRowStyle;
    std::vector<std::string> cells;
    for (size_t c = 0; c < columns.size(); ++c)
      cells.push_back(style.Width(columns[c].width).Render(c < rows[i].size() ? rows[i][c] : std::string()));
    out += term::JoinHorizontalTop(cells);
    out += "\n";
  }
  return out;
}

std::string RenderBenchmarkResults(const BenchmarkResults& view) {
  return renderPage(view, config::build().portal_url);
}

std::string RenderBenchmarkResults(const BenchmarkResults& view, std::string_view portal_url) {
  return renderPage(view, portal_url);
}

namespace {

std::string gbs(double v) { return fixed(v, 2) + " GB/s"; }

std::string renderPage(const BenchmarkResults& v, std::string_view portal_url) {
  std::string out;
  out += titleStyle.Render("Benchmark results");
  out += "\n";
  std::string rule;
  for (int i = 0; i < 34; ++i) rule += "─";
  out += ruleStyle.Render(rule);
  out += "\n\n";

  out += sectionStyle.Render("System Information");
  out += "\n";
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs system[] = {
      {{"GPU Model", v.GPUModel}, {"GPU Count", fmt::format("{}", v.GPUCount)}},
      {{"Location", v.Location}, {"Operating System", v.OS}},
      {{"CPU", v.CPU}, {"CPU Count", fmt::format("{}", v.CPUCount)}},
      {{"Architecture", v.Architecture}, {"System Memory", fmt::format("{} GB", v.SystemMemoryGB)}},
      {{"Disk Model", v.DiskModel}, {"Disk Size", fmt::format("{} GB", v.DiskSizeGB)}},
  };
  for (const auto& row : system) out += kvRow(row) + "\n\n";

  out += "\n";
  out += sectionStyle.Render(fmt::format("Aggregate Performance ({} GPU)", v.GPUCount));
  out += "\n";
  const std::string fp32_label = fp32Label(v.FP32MathMode);
  const Pairs aggregate[] = {
      {{fp32_label, tflops(v.FP32TFLOPS)}, {"FP16 Performance", tflops(v.FP16TFLOPS)}},
      {{"BF16 Performance", tflops(v.BF16TFLOPS)}, {"FP32 Vector Performance", tflops(v.FP32VectorTFlops)}},
      {{"Mixed Precision Performance", tflops(v.MixedPrecisionTFlops)}, {"Memory Bandwidth", gbs(v.MemoryBandwidthGBs)}},
      {{"TFLOPS Composite", tflops(v.TflopsComposite)}, {"QX Score", v.QXScoreGrade}},
      {{"L2 Cache Bandwidth", gbs(v.L2BandwidthGBs)}, {"Host to Device Bandwidth", gbs(v.HostToDeviceBWGBs)}},
      {{"Device to Host Bandwidth", gbs(v.DeviceToHostBWGBs)},
       {"Kernel Launch Overhead", fixed(v.KernelLaunchOverheadUS, 2) + " μs"}},
      {{"GPU Temperature", fmt::format("{} °C", v.TemperatureC)},
       {"Power Consumption", fixed(v.PowerConsumptionW, 2) + " W"}},
  };
  for (const auto& row : aggregate) out += kvRow(row) + "\n\n";

  out += "\n";
  out += sectionStyle.Render("Performance Results");
  out += "\n";
  std::vector<std::vector<std::string>> table;
  for (const auto& r : v.TableResults)
    table.push_back({r.GPUID, r.FP32TFLOPS, r.FP16TFLOPS, r.TflopsComposite, r.QXScore, r.MemoryBandwidthGBs,
                     r.TemperatureC, r.PowerW});
  out += renderTable({{"GPU ID", 15},
                      {fp32_label, 20},
                      {"FP16 Performance", 20},
                      {"TFLOPS Composite", 20},
                      {"QX Score", 12},
                      {"Memory BW", 18},
                      {"Temp (Max)", 15},
                      {"Power Draw (Max)", 24}},
                     table);
  out += "\n";

  if (v.Thermal) {
    const ThermalView& t = *v.Thermal;
    out += "\n";
    out += sectionStyle.Render("Thermal");
    out += "\n";
    if (!t.Rows.empty()) {
      std::vector<std::vector<std::string>> rows;
      for (const auto& r : t.Rows)
        rows.push_back({r.GPUID, r.BaselineC, r.PeakC, r.KCool, r.FitR2, r.Cycles, issuesCell(r.Errors, r.Warnings)});
      out += renderTable({{"GPU ID", 15},
                          {"Baseline Temp", 18},
                          {"Peak Temp", 15},
                          {"Cooling Rate", 18},
                          {"Fit R²", 12},
                          {"Cycles", 10},
                          {"Issues", 26}},
                         rows);
    }
    for (const auto& e : t.Errors) out += "\n" + errorLogStyle.Render("Thermal error: " + e);
    for (const auto& w : t.Warnings) out += "\n" + textStyle.Render("Thermal warning: " + w);
    if (t.Preset != "standard") out += "\n" + textStyle.Render("Thermal preset: " + t.Preset);
    out += "\n\n";
  }

  if (!v.LLMBenchmarks.empty()) {
    out += "\n";
    out += sectionStyle.Render("LLM Benchmarks");
    out += "\n";
    for (size_t i = 0; i < v.LLMBenchmarks.size(); ++i) {
      const auto& r = v.LLMBenchmarks[i];
      if (i > 0) out += "\n";
      out += llmTitleStyle.Render(r.Benchmark) + "\n\n";
      out += kvRow({{"Model", r.ModelName}, {"Model Version", r.ModelVersion}}) + "\n\n";
      out += kvRow({{"Model Size", r.ModelSize}, {"Architecture", r.ModelArchitecture}}) + "\n\n";
      out += kvRow({{"Inference Engine", r.InferenceEngine}, {"Engine Version", r.InferenceEngineVersion}}) + "\n";
    }
    out += "\n";
  }

  if (v.Verdicts) {
    const VerdictsView& vv = *v.Verdicts;
    out += "\n";
    out += sectionStyle.Render("Verdicts");
    out += "\n";
    for (const auto& line : vv.Lines) {
      const std::string text = "• " + line;
      for (auto part : strings::split(text, "\n")) out += textStyle.Render(std::string(part)) + "\n";
    }
    out += textStyle.Render(fmt::format("{} of {} figures OK against this machine's references; {} without one",
                                        vv.OK, vv.OK + vv.NotOK, vv.NoReference));
    out += "\n\n";
  }

  std::string version = "Kestrun version: " + (v.BenchmarkVersion.empty() ? std::string("n/a") : v.BenchmarkVersion);
  if (!v.QXScoreVersion.empty()) version = fmt::format("QX Score scoring version: {} · {}", v.QXScoreVersion, version);
  out += textStyle.Render(version);
  out += "\n";
  out += textStyle.Render(fmt::format("For more detailed results and more benchmarks, please go to: {}", portal_url));
  out += "\n\n";
  return out;
}

}  // namespace
}  // namespace agent::ui
