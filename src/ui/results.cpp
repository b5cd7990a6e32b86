#include "ui/results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/settings.h"
#include "ui/model.h"
#include "ui/styles.h"
#include "ui/term/style.h"
#include "ui/term/width.h"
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

// The shortest cut, at least the usual 10 bytes, that tells the ids apart
// (ids of one vendor share their first bytes; the same id twice stays the same).
size_t distinguishingCut(const std::vector<std::string>& ids) {
  size_t longest = 0;
  for (const auto& id : ids) longest = std::max(longest, id.size());
  for (size_t n = 10; n < longest; ++n) {
    std::vector<std::string> cuts;
    for (const auto& id : ids) cuts.push_back(cut(id, n));
    std::vector<std::string> full = ids;
    std::sort(cuts.begin(), cuts.end());
    std::sort(full.begin(), full.end());
    size_t distinct_cuts = static_cast<size_t>(std::unique(cuts.begin(), cuts.end()) - cuts.begin());
    size_t distinct_ids = static_cast<size_t>(std::unique(full.begin(), full.end()) - full.begin());
    if (distinct_cuts == distinct_ids) return n;
  }
  return std::max<size_t>(longest, 10);
}

// 1 (A) to 5 (ERR); 0 for a GPU that was not graded.
int gradeRank(const std::string& g) {
  static const char* kOrder[] = {"A", "B", "C", "D", "ERR"};
  for (int i = 0; i < 5; ++i)
    if (g == kOrder[i]) return i + 1;
  return 0;
}

// A figure that is missing, zero or negative was not measured: "—", never 0.00.
constexpr std::string_view kUnmeasured = "—";

std::string measured(const std::optional<double>& v, int digits, std::string_view unit) {
  if (!v || !(*v > 0)) return std::string(kUnmeasured);
  return fmt::format("{} {}", fixed(*v, digits), unit);
}

std::string measuredInt(const std::optional<int64_t>& v, std::string_view unit) {
  if (!v || *v <= 0) return std::string(kUnmeasured);
  return fmt::format("{} {}", *v, unit);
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
      // A figure first measured within noise of its line was measured again; the verdict is the second's.
      if (r.boolean(e, "remeasured", ep + ".remeasured")) {
        const auto first = r.opt_number(e, "first_measured", ep + ".first_measured");
        line += first ? fmt::format("\n    measured again: the first measurement gave {}", fixed(*first, 2))
                      : std::string("\n    measured again");
      }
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
    std::string uuid;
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
      Entry e{r.integer(g, "gpu_index", gp + ".gpu_index"), it.key(), {}, {}};
      std::string uuid = r.text(g, "gpu_uuid", gp + ".gpu_uuid");
      e.uuid = uuid;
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
      if (uuid.empty()) row.GPUID = fmt::format("GPU {}", e.index);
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
  // Each row starts with the GPU's index, its id cut where the GPUs differ.
  std::vector<std::string> uuids;
  for (const auto& e : entries)
    if (!e.uuid.empty()) uuids.push_back(e.uuid);
  size_t n = distinguishingCut(uuids);
  for (auto& e : entries) {
    if (!e.uuid.empty()) e.row.GPUID = fmt::format("{} {}", e.index, cut(e.uuid, n));
    view.Rows.push_back(std::move(e.row));
  }
  return view;
}

std::string renderPage(const BenchmarkResults& v, std::string_view portal_url, int width);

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
  // The machine's grade is its worst GPU's, never the first GPU's alone.
  std::vector<std::string> grades;
  for (const auto& sc : scores) grades.push_back(sc.first);
  if (size_t w = worstGradeIndex(grades); w != std::string::npos) {
    v.QXScoreGrade = scores[w].first;
    v.QXScoreVersion = scores[w].second;
    for (size_t i = 0; v.QXScoreVersion.empty() && i < scores.size(); ++i) v.QXScoreVersion = scores[i].second;
  }
  v.BenchmarkVersion = r.text(kres, "benchmark_version", kp + ".benchmark_version");

  if (const Json* tests = r.array(kres, "test_results", kp + ".test_results")) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < tests->size(); ++i) {
      std::string tp = fmt::format("{}.test_results[{}]", kp, i);
      const Json& e = (*tests)[i];
      if (!e.is_null() && !e.is_object()) return std::unexpected(decode::typeError(e, kRecord, tp, "object"));
      ids.push_back(r.text(e.is_null() ? nullptr : &e, "gpu_id", tp + ".gpu_id"));
    }
    const size_t id_cut = distinguishingCut(ids);
    double l2_sum = 0, launch_sum = 0;
    for (size_t i = 0; i < tests->size(); ++i) {
      std::string tp = fmt::format("{}.test_results[{}]", kp, i);
      const Json& e = (*tests)[i];
      const Json* o = e.is_null() ? nullptr : &e;
      TableResultRow row;
      // The row starts with the GPU's index (the results come in index order).
      row.GPUID = fmt::format("{} {}", i, cut(ids[i], id_cut));
      row.FP32TFLOPS = tflops(r.opt_number(o, "fp32_tflops", tp + ".fp32_tflops"));
      row.FP16TFLOPS = tflops(r.opt_number(o, "fp16_tflops", tp + ".fp16_tflops"));
      row.TflopsComposite = tflops(r.opt_number(o, "tflops_composite", tp + ".tflops_composite"));
      row.QXScore = i < scores.size() && !scores[i].first.empty() ? scores[i].first : "N/A";
      row.MemoryBandwidthGBs = measured(r.opt_number(o, "memory_bandwidth_gbs", tp + ".memory_bandwidth_gbs"), 2, "GB/s");
      auto temp = r.opt_int(o, "temperature_centigrade", tp + ".temperature_centigrade");
      auto power = r.opt_number(o, "power_consumption_watts", tp + ".power_consumption_watts");
      row.TemperatureC = measuredInt(temp, "°C");
      row.PowerW = measured(power, 2, "W");
      if (temp && *temp > 0) ++v.TempMeasured;
      if (power && *power > 0) ++v.PowerMeasured;
      if (auto l2 = r.opt_number(o, "l2_bandwidth_gbs", tp + ".l2_bandwidth_gbs"); l2 && *l2 > 0) {
        l2_sum += *l2;
        ++v.PerGPUL2Count;
      }
      if (auto k = r.opt_number(o, "kernel_launch_overhead_us", tp + ".kernel_launch_overhead_us"); k && *k > 0) {
        launch_sum += *k;
        ++v.PerGPULaunchCount;
      }
      // The monitor's series, where the summary carries them; what is not a
      // positive number is no sample.
      GPUTelemetry tel;
      tel.GPUID = row.GPUID;
      auto series = [o](const char* key, std::vector<double>& out) {
        if (o == nullptr || !o->is_object()) return;
        auto it = o->find(key);
        if (it == o->end() || !it->is_array()) return;
        for (const auto& x : *it)
          if (x.is_number() && x.get<double>() > 0 && std::isfinite(x.get<double>())) out.push_back(x.get<double>());
      };
      series("measurements_temp", tel.TemperatureC);
      series("measurements_power_draw", tel.PowerW);
      series("core_clock_mhz", tel.SMClockMHz);
      if (!tel.TemperatureC.empty() || !tel.PowerW.empty() || !tel.SMClockMHz.empty())
        v.Telemetry.push_back(std::move(tel));
      v.TableResults.push_back(std::move(row));
    }
    v.GPURows = static_cast<int64_t>(tests->size());
    if (v.PerGPUL2Count > 0) v.PerGPUL2SumGBs = l2_sum;
    if (v.PerGPULaunchCount > 0) v.PerGPULaunchMeanUS = launch_sum / static_cast<double>(v.PerGPULaunchCount);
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

void SendResults(std::string_view summary_json) { SendResults(summary_json, {}); }

void SendResults(std::string_view summary_json, const std::vector<RunFailure>& failures,
                 const std::string& results_file) {
  auto view = MapToView(summary_json);
  if (!view) return;
  view->Failures = failures;
  view->ResultsFile = display_text(results_file);
  if (config::settings().PlainOutput) {
    // No view to hand the page to: it follows the console lines, as plain text.
    std::string page =
        term::strip_ansi(RenderBenchmarkResults(*view, config::build().portal_url, PageWidth(STDOUT_FILENO)));
    std::fflush(stdout);
    std::fwrite(page.data(), 1, page.size(), stdout);
    std::fflush(stdout);
    return;
  }
  send(ResultsMsg{std::make_shared<const BenchmarkResults>(std::move(*view))});
}

std::string sparkline(const std::vector<double>& samples, int width) {
  static const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (samples.empty() || width <= 0) return {};
  size_t n = std::min(samples.size(), static_cast<size_t>(width));
  std::vector<double> means(n);
  for (size_t b = 0; b < n; ++b) {
    size_t from = b * samples.size() / n, to = (b + 1) * samples.size() / n;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += samples[i];
    means[b] = sum / static_cast<double>(to - from);
  }
  auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  std::string out;
  for (double m : means) {
    int level = *hi > *lo ? static_cast<int>((m - *lo) / (*hi - *lo) * 7.0 + 0.5) : 3;
    out += kBlocks[std::clamp(level, 0, 7)];
  }
  return out;
}

size_t worstGradeIndex(const std::vector<std::string>& grades) {
  size_t worst = std::string::npos;
  int worst_rank = -1;
  for (size_t i = 0; i < grades.size(); ++i) {
    int r = gradeRank(grades[i]);
    // Among ungraded ones, one that says why ("NA") before an empty one.
    if (r == 0 && !grades[i].empty() && worst_rank == 0 && grades[worst].empty()) worst = i;
    if (r > worst_rank) {
      worst = i;
      worst_rank = r;
    }
  }
  return worst;
}

int PageWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    int n = 0;
    std::string_view t = cols;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && n >= 20 && n <= 1000) return n;
  }
  return 80;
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
  return renderPage(view, config::build().portal_url, 0);
}

std::string RenderBenchmarkResults(const BenchmarkResults& view, std::string_view portal_url) {
  return renderPage(view, portal_url, 0);
}

std::string RenderBenchmarkResults(const BenchmarkResults& view, std::string_view portal_url, int width) {
  return renderPage(view, portal_url, width);
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Rows = std::vector<std::vector<std::string>>;

std::string gbs(double v) { return measured(v, 2, "GB/s"); }

// Two key/value cells side by side, or one under the other where two do not fit.
std::string pairRow(const Pairs& pairs, int width) {
  if (width <= 0 || width >= 64) return kvRow(pairs);
  std::vector<std::string> cells;
  for (const auto& [label, value] : pairs)
    cells.push_back(term::JoinVertical({kvLabelStyle.Render(term::wrap(label, width)),
                                        kvValueStyle.Render(term::wrap(value, width))}));
  return strings::join(cells, "\n");
}

std::string stripUnit(const std::string& cell, std::string_view unit) {
  std::string suffix = " " + std::string(unit);
  if (cell.size() > suffix.size() && cell.ends_with(suffix)) return cell.substr(0, cell.size() - suffix.size());
  return cell;
}

int columnWidth(const std::string& title, const Rows& rows, size_t c, bool skip_last_row = false) {
  int w = term::display_width(title);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (skip_last_row && i + 1 == rows.size()) continue;
    if (c < rows[i].size()) w = std::max(w, term::display_width(rows[i][c]));
  }
  return w + 1;  // one column between neighbours
}

int totalWidth(const std::vector<TableColumn>& cols) {
  int t = 0;
  for (const auto& c : cols) t += c.width;
  return t;
}

// One block per row where no table fits: the first cell as a heading, then
// "title value" pairs wrapped inside the width.
std::string stackedRows(const std::vector<std::string>& titles, const Rows& rows, int width) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Style& style = i % 2 == 0 ? rowStyle : altRowStyle;
    const auto& row = rows[i];
    if (row.empty()) continue;
    out += llmTitleStyle.Render(row[0]) + "\n";
    std::vector<std::string> parts;
    for (size_t c = 1; c < row.size() && c < titles.size(); ++c) parts.push_back(titles[c] + " " + row[c]);
    out += style.Width(width).PaddingLeft(2).Render(strings::join(parts, " · ")) + "\n";
  }
  return out;
}

std::string performanceTable(const BenchmarkResults& v, int width) {
  Rows table;
  for (const auto& r : v.TableResults)
    table.push_back({r.GPUID, r.FP32TFLOPS, r.FP16TFLOPS, r.TflopsComposite, r.QXScore, r.MemoryBandwidthGBs,
                     r.TemperatureC, r.PowerW});
  std::vector<TableColumn> full = {{"GPU ID", std::max(15, columnWidth("GPU ID", table, 0, true))},
                                   {fp32Label(v.FP32MathMode), 20},
                                   {"FP16 Performance", 20},
                                   {"TFLOPS Composite", 20},
                                   {"QX Score", 12},
                                   {"Memory BW", 18},
                                   {"Temp (Max)", 15},
                                   {"Power Draw (Max)", 24}};
  if (width <= 0 || totalWidth(full) <= width) return renderTable(full, table);

  // Narrower: the units move into the titles.
  Rows narrow;
  for (const auto& r : table)
    narrow.push_back({r[0], stripUnit(r[1], "TFLOPS"), stripUnit(r[2], "TFLOPS"), stripUnit(r[3], "TFLOPS"), r[4],
                      stripUnit(r[5], "GB/s"), stripUnit(r[6], "°C"), stripUnit(r[7], "W")});
  // "TF32 Performance" gives "TF32 TFLOPS".
  std::string fp32 = fp32Label(v.FP32MathMode);
  fp32 = fp32.substr(0, fp32.find(' ')) + " TFLOPS";
  const std::string titles[] = {"GPU", fp32, "FP16 TFLOPS", "Composite", "QX", "Mem GB/s", "Max °C", "Max W"};
  std::vector<TableColumn> cols;
  // The manufacturer's row may wrap in the first column; the GPUs' rows do not.
  cols.push_back({titles[0], std::max(13, columnWidth(titles[0], narrow, 0, true))});
  for (size_t c = 1; c < 8; ++c) cols.push_back({titles[c], columnWidth(titles[c], narrow, c)});
  if (totalWidth(cols) <= width) return renderTable(cols, narrow);

  return stackedRows({"GPU ID", fp32.substr(0, fp32.find(' ')), "FP16", "Composite", "QX Score", "Memory BW",
                      "Temp (Max)", "Power Draw (Max)"},
                     table, width);
}

std::string thermalTable(const ThermalView& t, int width) {
  Rows rows;
  for (const auto& r : t.Rows)
    rows.push_back({r.GPUID, r.BaselineC, r.PeakC, r.KCool, r.FitR2, r.Cycles, issuesCell(r.Errors, r.Warnings)});
  std::vector<TableColumn> full = {{"GPU ID", std::max(15, columnWidth("GPU ID", rows, 0))},
                                   {"Baseline Temp", 18},
                                   {"Peak Temp", 15},
                                   {"Cooling Rate", 18},
                                   {"Fit R²", 12},
                                   {"Cycles", 10},
                                   {"Issues", 26}};
  if (width <= 0 || totalWidth(full) <= width) return renderTable(full, rows);

  Rows narrow;
  for (const auto& r : rows)
    narrow.push_back({r[0], stripUnit(r[1], "°C"), stripUnit(r[2], "°C"), stripUnit(r[3], "/s"), r[4], r[5], r[6]});
  const char* titles[] = {"GPU", "Base °C", "Peak °C", "Cool /s", "Fit R²", "Cycles", "Issues"};
  std::vector<TableColumn> cols;
  for (size_t c = 0; c < 6; ++c) cols.push_back({titles[c], columnWidth(titles[c], narrow, c)});
  int issues = width - totalWidth(cols);
  if (issues >= 12) {
    cols.push_back({titles[6], std::min(issues, columnWidth(titles[6], narrow, 6))});
    return renderTable(cols, narrow);
  }
  return stackedRows({"GPU ID", "Baseline Temp", "Peak Temp", "Cooling Rate", "Fit R²", "Cycles", "Issues"}, rows,
                     width);
}

// "(2 of 3 GPUs)" when only some GPUs gave the figure an aggregate is made of.
std::string partOf(int64_t measured_count, int64_t rows) {
  if (rows <= 1 || measured_count <= 0 || measured_count >= rows) return {};
  return fmt::format(" ({} of {} GPUs)", measured_count, rows);
}

// Below the table: each GPU's temperature, power and SM clock over the run,
// with their lowest, mean and highest samples.
std::string telemetryLines(const std::vector<GPUTelemetry>& gpus, int width) {
  if (gpus.empty()) return {};
  const int w = width <= 0 ? 100 : width;
  // Label 14, figures about 26: the rest for the line, between 8 and 40 blocks.
  const int blocks = std::clamp(w - 44, 8, 40);
  std::string out = kvLabelStyle.Render(term::wrap("Over the run (lowest / mean / highest sample):", w)) + "\n";
  auto line = [&](const char* label, const std::vector<double>& s, int digits, const char* unit) {
    if (s.empty()) return;
    double sum = 0;
    for (double x : s) sum += x;
    auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    std::string figures = fmt::format("{} / {} / {} {}", fixed(*lo, digits), fixed(sum / static_cast<double>(s.size()), 1),
                                      fixed(*hi, digits), unit);
    std::string text = fmt::format("  {:<12}{}  {}", label, sparkline(s, blocks), figures);
    out += rowStyle.Render(term::display_width(text) > w ? term::wrap(text, w) : text) + "\n";
  };
  for (const auto& g : gpus) {
    out += llmTitleStyle.Render(g.GPUID) + "\n";
    line("Temperature", g.TemperatureC, 0, "°C");
    line("Power", g.PowerW, 1, "W");
    line("SM clock", g.SMClockMHz, 0, "MHz");
  }
  return out + "\n";
}

std::string failureBanner(const std::vector<RunFailure>& failures, int width) {
  if (failures.empty()) return {};
  int w = width <= 0 ? 100 : std::min(width, 100);
  std::string out = failedStyle.Render(fmt::format("✘ Run failed: {} action{} did not complete", failures.size(),
                                                   failures.size() == 1 ? "" : "s"));
  out += "\n";
  for (const auto& f : failures) {
    std::string line = fmt::format("{} {} {}: {}", f.Benchmark, f.Action, f.TimedOut ? "timed out" : "failed",
                                   display_text(f.Error));
    out += errorLogStyle.Width(w).PaddingLeft(2).Render(line) + "\n";
  }
  return out + "\n";
}

std::string renderPage(const BenchmarkResults& v, std::string_view portal_url, int width) {
  std::string out;
  out += titleStyle.Render("Benchmark results");
  out += "\n";
  std::string rule;
  for (int i = 0; i < 34; ++i) rule += "─";
  out += ruleStyle.Render(rule);
  out += "\n\n";
  out += failureBanner(v.Failures, width);

  out += sectionStyle.Render("System Information");
  out += "\n";
  const Pairs system[] = {
      {{"GPU Model", v.GPUModel}, {"GPU Count", fmt::format("{}", v.GPUCount)}},
      {{"Location", v.Location}, {"Operating System", v.OS}},
      {{"CPU", v.CPU}, {"CPU Count", fmt::format("{}", v.CPUCount)}},
      {{"Architecture", v.Architecture}, {"System Memory", fmt::format("{} GB", v.SystemMemoryGB)}},
      {{"Disk Model", v.DiskModel}, {"Disk Size", fmt::format("{} GB", v.DiskSizeGB)}},
  };
  for (const auto& row : system) out += pairRow(row, width) + "\n\n";

  // What the aggregate figures are: throughputs and bandwidths of all GPUs at
  // once, temperature and power the mean of the GPUs' maxima.
  const bool several = v.GPUCount > 1 || v.GPURows > 1;
  std::string l2 = gbs(v.L2BandwidthGBs);
  if (!(v.L2BandwidthGBs > 0) && v.PerGPUL2SumGBs) {
    l2 = fmt::format("{} GB/s (sum of {}{} GPUs)", fixed(*v.PerGPUL2SumGBs, 2), v.PerGPUL2Count,
                     v.PerGPUL2Count < v.GPURows ? fmt::format(" of {}", v.GPURows) : std::string());
  }
  std::string launch = measured(v.KernelLaunchOverheadUS, 2, "μs");
  if (!(v.KernelLaunchOverheadUS > 0) && v.PerGPULaunchMeanUS) {
    launch = fmt::format("{} μs (mean of {}{} GPUs)", fixed(*v.PerGPULaunchMeanUS, 2), v.PerGPULaunchCount,
                         v.PerGPULaunchCount < v.GPURows ? fmt::format(" of {}", v.GPURows) : std::string());
  }
  std::string temp = measuredInt(v.TemperatureC, "°C");
  if (v.TemperatureC > 0) temp += partOf(v.TempMeasured, v.GPURows);
  std::string power = measured(v.PowerConsumptionW, 2, "W");
  if (v.PowerConsumptionW > 0) power += partOf(v.PowerMeasured, v.GPURows);
  std::string grade = v.QXScoreGrade;
  if (grade == "NA") grade += fmt::format(" ({})", kNoThresholds);
  else if (!grade.empty()) {
    std::vector<std::string> per_gpu;
    for (int64_t i = 0; i < v.GPURows && i < static_cast<int64_t>(v.TableResults.size()); ++i) {
      const std::string& g = v.TableResults[static_cast<size_t>(i)].QXScore;
      if (gradeRank(g) > 0) per_gpu.push_back(g);  // graded ones only
    }
    std::sort(per_gpu.begin(), per_gpu.end());
    if (std::unique(per_gpu.begin(), per_gpu.end()) - per_gpu.begin() > 1) grade += " (worst GPU)";
  }

  out += "\n";
  out += sectionStyle.Render(fmt::format("Aggregate Performance ({} GPU)", v.GPUCount));
  out += "\n";
  const std::string fp32_label = fp32Label(v.FP32MathMode);
  const Pairs aggregate[] = {
      {{fp32_label, tflops(v.FP32TFLOPS)}, {"FP16 Performance", tflops(v.FP16TFLOPS)}},
      {{"BF16 Performance", tflops(v.BF16TFLOPS)}, {"FP32 Vector Performance", tflops(v.FP32VectorTFlops)}},
      {{"Mixed Precision Performance", tflops(v.MixedPrecisionTFlops)}, {"Memory Bandwidth", gbs(v.MemoryBandwidthGBs)}},
      {{"TFLOPS Composite", tflops(v.TflopsComposite)}, {"QX Score", grade}},
      {{"L2 Cache Bandwidth", l2}, {"Host to Device Bandwidth", gbs(v.HostToDeviceBWGBs)}},
      {{"Device to Host Bandwidth", gbs(v.DeviceToHostBWGBs)}, {"Kernel Launch Overhead", launch}},
      {{"GPU Temperature", temp}, {"Power Consumption", power}},
  };
  for (const auto& row : aggregate) out += pairRow(row, width) + "\n\n";
  if (several) {
    int w = width <= 0 ? 100 : std::min(width, 100);
    out += kvLabelStyle.Render(term::wrap(
        "Throughput and bandwidth: all GPUs at once. Temperature and power: the mean of the GPUs' maxima.", w));
    out += "\n\n";
  }

  out += "\n";
  out += sectionStyle.Render("Performance Results");
  out += "\n";
  out += performanceTable(v, width);
  out += "\n";
  out += telemetryLines(v.Telemetry, width);

  if (v.Thermal) {
    const ThermalView& t = *v.Thermal;
    out += "\n";
    out += sectionStyle.Render("Thermal");
    out += "\n";
    if (!t.Rows.empty()) out += thermalTable(t, width);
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
      out += pairRow({{"Model", r.ModelName}, {"Model Version", r.ModelVersion}}, width) + "\n\n";
      out += pairRow({{"Model Size", r.ModelSize}, {"Architecture", r.ModelArchitecture}}, width) + "\n\n";
      out += pairRow({{"Inference Engine", r.InferenceEngine}, {"Engine Version", r.InferenceEngineVersion}}, width) +
             "\n";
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
  out += textStyle.Render(width > 0 ? term::wrap(version, width) : version);
  out += "\n";
  if (!v.ResultsFile.empty()) {
    out += textStyle.Render("Results file (JSON): " + v.ResultsFile);
    out += "\n";
  }
  out += textStyle.Render(fmt::format("For more detailed results and more benchmarks, please go to: {}", portal_url));
  out += "\n\n";
  return out;
}

}  // namespace
}  // namespace agent::ui
