#include "benchmark/dgx/llama_inference.h"

#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/core.h>
#include <re2/re2.h>

#include "benchmark/inference/model_metadata.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/json_decode.h"

namespace agent::dgx {
namespace {

const ResultMap* member(const ResultMap& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::vector<InferenceConfig> defaultConfigs() {
  std::vector<InferenceConfig> out;
  for (auto [isl, osl] : {std::pair<int64_t, int64_t>{128, 128}, {4096, 512}}) {
    for (int64_t c : {1, 25, 50, 100}) out.push_back({c, isl, osl});
  }
  return out;
}

std::optional<int64_t> toInt(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Status decodeStats(const Json& v, std::string_view key, std::optional<MetricStats>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::decode::typeError(v, "BenchmarkMetrics", key, "dgx.MetricStats"));
  MetricStats s;
  auto st = json::decode::Members(v, "MetricStats")
                .read("unit", s.Unit)
                .read("avg", s.Avg)
                .read("p25", s.P25)
                .read("p50", s.P50)
                .read("p75", s.P75)
                .read("p90", s.P90)
                .read("p95", s.P95)
                .read("p99", s.P99)
                .read("min", s.Min)
                .read("max", s.Max)
                .read("std", s.Std)
                .status();
  if (!st) return st;
  out = std::move(s);
  return {};
}

struct StatsMember {
  const char* key;
  std::optional<MetricStats> BenchmarkMetrics::* field;
};
constexpr StatsMember kStatsMembers[] = {
    {"request_throughput", &BenchmarkMetrics::RequestThroughput},
    {"request_latency", &BenchmarkMetrics::RequestLatency},
    {"request_count", &BenchmarkMetrics::RequestCount},
    {"time_to_first_token", &BenchmarkMetrics::TimeToFirstToken},
    {"time_to_second_token", &BenchmarkMetrics::TimeToSecondToken},
    {"inter_token_latency", &BenchmarkMetrics::InterTokenLatency},
    {"output_token_throughput", &BenchmarkMetrics::OutputTokenThroughput},
    {"output_token_throughput_per_request", &BenchmarkMetrics::OutputTokenThroughputPerRequest},
    {"output_sequence_length", &BenchmarkMetrics::OutputSequenceLength},
    {"input_sequence_length", &BenchmarkMetrics::InputSequenceLength},
};

}  // namespace

Result<std::vector<InferenceConfig>> parseInferenceConfigs(const ResultMap& kwargs) {
  const ResultMap* configs = kwargs.is_object() ? member(kwargs, "configs") : nullptr;
  if (configs == nullptr) return defaultConfigs();
  if (!configs->is_array()) return fail("configs must be an array, got: {}", fmtx::json_type(*configs));
  if (configs->empty()) return fail("configs array cannot be empty");
  std::vector<InferenceConfig> out;
  for (size_t i = 0; i < configs->size(); ++i) {
    const ResultMap& c = (*configs)[i];
    if (!c.is_object()) return fail("config[{}] must be an object, got: {}", i, fmtx::json_type(c));
    InferenceConfig cfg;
    struct Field {
      const char* key;
      int64_t InferenceConfig::* out;
    };
    for (auto [key, field] : {Field{"concurrency", &InferenceConfig::Concurrency}, Field{"isl", &InferenceConfig::ISL},
                              Field{"osl", &InferenceConfig::OSL}}) {
      auto v = inference::getIntFromAny(member(c, key));
      if (!v) return std::unexpected(Error(fmt::format("config[{}].{}: {}", i, key, v.error().message()), v.error()));
      cfg.*field = *v;
    }
    out.push_back(cfg);
  }
  return out;
}

Status validateInferenceConfigs(const ResultMap& kwargs) {
  auto configs = parseInferenceConfigs(kwargs);
  if (!configs) {
    return std::unexpected(
        Error(fmt::format("invalid inference configurations: {}", configs.error().message()), configs.error()));
  }
  for (size_t i = 0; i < configs->size(); ++i) {
    const auto& c = (*configs)[i];
    if (auto st = inference::validateLoadShape(i, c.Concurrency, c.ISL, c.OSL); !st) return st;
  }
  log::Info(fmt::format("DGX Llama3 Inference: validation completed successfully ({} configurations)", configs->size()));
  return {};
}

BenchmarkEnvVars buildBenchmarkEnvVars(const std::vector<InferenceConfig>& configs) {
  BenchmarkEnvVars out;
  std::set<int64_t> concurrencies;
  std::set<std::pair<int64_t, int64_t>> useCases;
  for (const auto& c : configs) {
    if (concurrencies.insert(c.Concurrency).second) {
      if (!out.ConcurrencyRange.empty()) out.ConcurrencyRange += ' ';
      out.ConcurrencyRange += std::to_string(c.Concurrency);
    }
    if (useCases.insert({c.ISL, c.OSL}).second) {
      if (!out.UseCases.empty()) out.UseCases += ' ';
      out.UseCases += fmt::format("config:{}/{}", c.ISL, c.OSL);
    }
  }
  return out;
}

Result<InferenceBenchmarkConfig> parseDirName(std::string_view name) {
  static const RE2 kPattern(R"(^(.+?)_(\d+)_(\d+)_([^_]+)_(\d+)_(\d+)_(\d+)$)");
  InferenceBenchmarkConfig c;
  std::string gpus, concurrency, isl, osl;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern, &c.Model, &gpus, &concurrency,
                      &c.UseCase, &isl, &osl, &c.Timestamp)) {
    return fail("directory name does not match expected pattern: {}", name);
  }
  auto g = toInt(gpus), cc = toInt(concurrency), in = toInt(isl), out = toInt(osl);
  // Digits past the 64-bit range name no real run.
  if (!g || !cc || !in || !out) return fail("directory name does not match expected pattern: {}", name);
  c.NumGPUs = *g;
  c.Concurrency = *cc;
  c.InputTokens = *in;
  c.OutputTokens = *out;
  return c;
}

void to_json(Json& j, const MetricStats& s) {
  j = Json::object();
  j["unit"] = s.Unit;
  json::omitEmpty(j, "avg", s.Avg);
  json::omitEmpty(j, "p25", s.P25);
  json::omitEmpty(j, "p50", s.P50);
  json::omitEmpty(j, "p75", s.P75);
  json::omitEmpty(j, "p90", s.P90);
  json::omitEmpty(j, "p95", s.P95);
  json::omitEmpty(j, "p99", s.P99);
  json::omitEmpty(j, "min", s.Min);
  json::omitEmpty(j, "max", s.Max);
  json::omitEmpty(j, "std", s.Std);
}

void to_json(Json& j, const BenchmarkMetrics& m) {
  j = Json::object();
  for (const auto& [key, field] : kStatsMembers) json::omitEmpty(j, key, m.*field);
}

Result<BenchmarkMetrics> parseGenAIPerfExport(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (auto st = json::decode::notObject(*doc, "BenchmarkMetrics"); !st) return std::unexpected(st.error());
  BenchmarkMetrics m;
  for (const auto& [key, field] : kStatsMembers) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    if (auto st = decodeStats(*it, key, m.*field); !st) return std::unexpected(st.error());
  }
  return m;
}

Result<ResultMap> parseResults(const std::string& dir) {
  log::TuiInfo(fmt::format("Parsing results from: {}", dir), ui::DGXInferenceStep());
  const std::string resultsPath = fs::join(dir, "results");
  std::error_code ec;
  std::filesystem::directory_iterator it(resultsPath, ec);
  if (ec) return fail("failed to read results directory: open {}: {}", resultsPath, ec.message());
  // Sorted, so that the log lines come in the same order on every run.
  std::set<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read results directory: {}", ec.message());
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  if (ec) return fail("failed to read results directory: {}", ec.message());

  ResultMap results = ResultMap::object();
  bool stored = false;
  for (const auto& name : names) {
    log::TuiDebug(fmt::format("Processing directory: {}", name), ui::DGXInferenceStep());
    auto cfg = parseDirName(name);
    if (!cfg) {
      log::Error(fmt::format("Failed to parse directory name {}: {}", name, cfg.error().message()));
      continue;
    }
    const std::string file = fs::join(fs::join(resultsPath, name), kGenAIPerfExportFile);
    auto text = fs::read_file(file);
    if (!text) {
      return std::unexpected(Error(fmt::format("failed to read JSON file {}: {}", file, text.error().message()), text.error()));
    }
    auto metrics = parseGenAIPerfExport(*text);
    if (!metrics) {
      return std::unexpected(
          Error(fmt::format("failed to parse JSON file {}: {}", file, metrics.error().message()), metrics.error()));
    }
    const std::string tokens = fmt::format("{}_{}", cfg->InputTokens, cfg->OutputTokens);
    const std::string concurrency = fmt::format("concurrency_{}", cfg->Concurrency);
    results[cfg->UseCase][tokens][concurrency] = json::to_map(Json(*metrics));
    stored = true;
    log::TuiInfo(fmt::format("Parsed metrics for {}/{}/{}", cfg->UseCase, tokens, concurrency), ui::DGXInferenceStep());
  }
  if (!stored) return fail("no benchmark results found in {}", resultsPath);
  return results;
}

ResultMap generateSummary(const ResultMap& results) {
  struct Entry {
    const char* out;
    const char* metric;
    const char* stat;
  };
  static constexpr Entry kEntries[] = {
      {"request_throughput_avg", "request_throughput", "avg"},
      {"request_latency_p50_ms", "request_latency", "p50"},
      {"time_to_first_token_p50_ms", "time_to_first_token", "p50"},
      {"time_to_second_token_p50_ms", "time_to_second_token", "p50"},
      {"inter_token_latency_p50_ms", "inter_token_latency", "p50"},
      {"output_token_throughput_avg", "output_token_throughput", "avg"},
      {"output_token_throughput_per_request_p50", "output_token_throughput_per_request", "p50"},
      {"output_sequence_length_p50", "output_sequence_length", "p50"},
      {"input_sequence_length_p50", "input_sequence_length", "p50"},
  };
  ResultMap summary = ResultMap::object();
  if (!results.is_object()) return summary;
  for (const auto& [useCase, byTokens] : results.items()) {
    if (!byTokens.is_object()) continue;
    for (const auto& [tokens, byConcurrency] : byTokens.items()) {
      if (!byConcurrency.is_object()) continue;
      for (const auto& [concurrency, metrics] : byConcurrency.items()) {
        ResultMap leaf = ResultMap::object();
        if (metrics.is_object()) {
          for (const auto& e : kEntries) {
            auto m = metrics.find(e.metric);
            if (m == metrics.end() || !m->is_object()) continue;
            auto s = m->find(e.stat);
            if (s != m->end() && s->is_number()) leaf[e.out] = *s;
          }
        }
        summary[useCase][tokens][concurrency] = std::move(leaf);
      }
    }
  }
  return summary;
}

}  // namespace agent::dgx
