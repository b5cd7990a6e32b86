#include "benchmark/inference/results.h"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/go_errors.h"
#include "util/strings.h"

namespace agent::inference {
namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void scanLine(std::string_view line, WaitResult& r, Clock::time_point now) {
  line = strings::trim(line);
  constexpr std::string_view kOpen = "##PHASE:", kClose = "##";
  if (line.size() < kOpen.size() + kClose.size() || !strings::starts_with(line, kOpen) ||
      !strings::ends_with(line, kClose))
    return;
  std::string_view inner = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(inner.substr(0, colon));
  std::string_view event = inner.substr(colon + 1);
  PhaseTimestamp& p = r.Phases[name];
  if (event == "start") {
    if (p.StartedAt == Clock::time_point{}) {
      p.StartedAt = now;
      r.CurrentPhase = name;
    }
  } else if (event == "end") {
    if (p.EndedAt == Clock::time_point{}) {
      p.EndedAt = now;
      p.DurationS = seconds(now - p.StartedAt);
    }
  }
}

double number(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  return it->get<double>();
}

int64_t tokens(const Json& doc, const char* key) {
  double v = std::trunc(number(doc, key));
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

void feedPhaseMarkers(std::string_view added, WaitResult& r, Clock::time_point now) {
  r.scanned_bytes += added.size();
  while (true) {
    size_t nl = added.find('\n');
    if (nl == std::string_view::npos) break;
    if (r.partial_line.empty() && !r.partial_too_long) {
      scanLine(added.substr(0, nl), r, now);
    } else {
      if (!r.partial_too_long && r.partial_line.size() + nl <= kMaxMarkerLine) {
        r.partial_line.append(added.substr(0, nl));
        scanLine(r.partial_line, r, now);
      }
      r.partial_line.clear();
      r.partial_too_long = false;
    }
    ++r.scanned_newlines;
    added.remove_prefix(nl + 1);
  }
  if (!added.empty() && !r.partial_too_long) {
    if (r.partial_line.size() + added.size() > kMaxMarkerLine) {
      r.partial_line.clear();
      r.partial_too_long = true;
    } else {
      r.partial_line.append(added);
    }
  }
  // The unfinished last line is looked at on every pass until it is complete;
  // seeing a marker again changes nothing.
  if (!r.partial_line.empty()) scanLine(r.partial_line, r, now);
  r.LogLines = r.scanned_newlines + 1;
}

void parsePhaseMarkers(std::string_view out, WaitResult& r, Clock::time_point now) {
  if (out.size() < r.scanned_bytes) {
    r.scanned_bytes = 0;
    r.scanned_newlines = 0;
    r.partial_line.clear();
    r.partial_too_long = false;
  }
  feedPhaseMarkers(out.substr(r.scanned_bytes), r, now);
}

void finalizePhases(WaitResult& r, Clock::time_point now) {
  for (auto& [name, p] : r.Phases) {
    if (p.StartedAt != Clock::time_point{} && p.EndedAt == Clock::time_point{}) {
      p.EndedAt = now;
      p.DurationS = seconds(now - p.StartedAt);
    }
  }
}

double roundSigFigs(int n, double x) {
  if (x == 0 || !std::isfinite(x)) return 0;
  double m = std::ceil(std::log10(std::fabs(x)));
  double p = std::pow(10.0, static_cast<double>(n) - m);
  double r = std::round(x * p) / p;
  return std::isfinite(r) ? r : 0;
}

BenchmarkPhaseTiming buildPhaseTiming(WaitResult& r, double total_seconds) {
  BenchmarkPhaseTiming t;
  t.TotalDurationS = roundSigFigs(5, total_seconds);
  for (auto& [name, p] : r.Phases) {
    p.DurationS = roundSigFigs(5, p.DurationS);
    if (name == "env_setup") t.EnvSetup = p;
    else if (name == "server_starting") t.ServerStarting = p;
    else if (name == "dep_install") t.DepInstall = p;
    else if (name == "benchmark_running") t.BenchmarkRunning = p;
  }
  return t;
}

Result<InferenceBenchmarkResult> parseResultText(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(wrap("failed to parse result JSON", doc.error()));
  if (!doc->is_object())
    return fail("failed to parse result JSON: {}", goerrors::unmarshalValue(goerrors::kind(*doc), "map[string]interface {}"));
  const Json& d = *doc;
  auto sig = [&](const char* key) { return roundSigFigs(5, number(d, key)); };
  InferenceBenchmarkResult r;
  r.Duration = sig("duration");
  r.TotalInputTokens = tokens(d, "total_input_tokens");
  r.TotalOutputTokens = tokens(d, "total_output_tokens");
  r.RequestThroughput = sig("request_throughput");
  r.OutputTokenThroughput = sig("output_throughput");
  r.TotalTokenThroughput = sig("total_token_throughput");
  r.MeanTTFT = sig("mean_ttft_ms");
  r.MedianTTFT = sig("median_ttft_ms");
  r.P99TTFT = sig("p99_ttft_ms");
  r.MeanTPOT = sig("mean_tpot_ms");
  r.MedianTPOT = sig("median_tpot_ms");
  r.P99TPOT = sig("p99_tpot_ms");
  r.MeanITL = sig("mean_itl_ms");
  r.MedianITL = sig("median_itl_ms");
  r.P99ITL = sig("p99_itl_ms");
  r.MeanE2ELatency = sig("mean_e2el_ms");
  r.MedianE2ELatency = sig("median_e2el_ms");
  r.P99E2ELatency = sig("p99_e2el_ms");
  r.NumPrompts = tokens(d, "num_prompts");
  r.Completed = tokens(d, "completed");
  if (auto it = d.find("failed"); it != d.end() && it->is_number()) {
    r.Failed = tokens(d, "failed");
  } else if (r.NumPrompts > r.Completed && d.contains("completed")) {
    r.Failed = r.NumPrompts - r.Completed;
  }
  return r;
}

Result<InferenceBenchmarkResult> parseResultFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxResultFileBytes) {
    return fail("failed to read result file {}: file has {} bytes, more than the {} a result file may have", path,
                static_cast<uint64_t>(st.st_size), kMaxResultFileBytes);
  }
  auto text = fs::read_file(path);
  if (!text) return fail(wrapf(text.error(), "failed to read result file {}: {}", path, text.error().message()));
  if (text->size() > kMaxResultFileBytes) {
    return fail("failed to read result file {}: file has {} bytes, more than the {} a result file may have", path,
                text->size(), kMaxResultFileBytes);
  }
  return parseResultText(*text);
}

void to_json(Json& j, const InferenceBenchmarkResult& r) {
  j = Json{{"duration", r.Duration},
              {"total_input_tokens", r.TotalInputTokens},
              {"total_output_tokens", r.TotalOutputTokens},
              {"request_throughput", r.RequestThroughput},
              {"output_token_throughput", r.OutputTokenThroughput},
              {"total_token_throughput", r.TotalTokenThroughput},
              {"mean_ttft_ms", r.MeanTTFT},
              {"median_ttft_ms", r.MedianTTFT},
              {"p99_ttft_ms", r.P99TTFT},
              {"mean_tpot_ms", r.MeanTPOT},
              {"median_tpot_ms", r.MedianTPOT},
              {"p99_tpot_ms", r.P99TPOT},
              {"mean_itl_ms", r.MeanITL},
              {"median_itl_ms", r.MedianITL},
              {"p99_itl_ms", r.P99ITL},
              {"mean_e2el_ms", r.MeanE2ELatency},
              {"median_e2el_ms", r.MedianE2ELatency},
              {"p99_e2el_ms", r.P99E2ELatency},
              {"num_prompts", r.NumPrompts},
              {"completed", r.Completed},
              {"failed", r.Failed}};
}

void to_json(Json& j, const PhaseTimestamp& p) { j = Json{{"duration_seconds", p.DurationS}}; }

void to_json(Json& j, const BenchmarkPhaseTiming& t) {
  j = Json::object();
  json::omitEmpty(j, "env_setup", t.EnvSetup);
  json::omitEmpty(j, "server_starting", t.ServerStarting);
  json::omitEmpty(j, "dep_install", t.DepInstall);
  json::omitEmpty(j, "benchmark_running", t.BenchmarkRunning);
  j["total_duration_seconds"] = t.TotalDurationS;
}

void to_json(Json& j, const LLMBenchmarkMetadata& m) {
  j = Json::object();
  json::omitEmpty(j, "model_name", m.ModelName);
  json::omitEmpty(j, "model_version", m.ModelVersion);
  json::omitEmpty(j, "model_size", m.ModelSize);
  json::omitEmpty(j, "model_architecture", m.ModelArchitecture);
  json::omitEmpty(j, "inference_engine", m.InferenceEngine);
  json::omitEmpty(j, "inference_engine_version", m.InferenceEngineVersion);
}

ResultMap generateSummary(const ResultMap& full) {
  ResultMap out = ResultMap::object();
  if (!full.is_object()) return out;
  for (const auto& [name, entry] : full.items()) {
    if (!entry.is_object()) continue;
    if (auto e = entry.find("error"); e != entry.end()) {
      out[name] = ResultMap{{"error", *e}};
      continue;
    }
    auto m = entry.find("metrics");
    if (m == entry.end() || !m->is_object()) continue;
    auto fig = [&](const char* key) -> ResultMap {
      auto it = m->find(key);
      return it != m->end() && it->is_number() ? *it : ResultMap(0.0);
    };
    out[name] = ResultMap{{"request_throughput", fig("request_throughput")},
                          {"output_token_throughput", fig("output_token_throughput")},
                          {"median_ttft_ms", fig("median_ttft_ms")},
                          {"median_tpot_ms", fig("median_tpot_ms")},
                          {"median_itl_ms", fig("median_itl_ms")},
                          {"median_e2e_latency_ms", fig("median_e2el_ms")}};
  }
  return out;
}

}  // namespace agent::inference
