#pragma once
// The DGX Llama 3 inference recipe (NIM served model, GenAI-Perf client):
// its test points, their validation, the test matrix handed to the runner
// script, and the reading of GenAI-Perf's result directories.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::dgx {

inline constexpr std::string_view kInferenceBenchmarkID = "llama3_inf_single";
inline constexpr std::string_view kNIMModelID = "nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1";
inline constexpr std::string_view kNIMModelCleaned = "llama-3.1-nemotron-nano-4b-v1.1";
// The file GenAI-Perf writes into each artifact directory.
inline constexpr std::string_view kGenAIPerfExportFile = "profile_export_genai_perf.json";

// One test point.
struct InferenceConfig {
  int64_t Concurrency = 0;
  int64_t ISL = 0;
  int64_t OSL = 0;
  bool operator==(const InferenceConfig&) const = default;
};

// The "configs" keyword argument, or the eight default points.
Result<std::vector<InferenceConfig>> parseInferenceConfigs(const ResultMap& kwargs);
// Parses and range-checks the configurations; the first offending one is named.
Status validateInferenceConfigs(const ResultMap& kwargs);

// The runner script's two lists: distinct concurrencies and distinct
// "config:<isl>/<osl>" use cases, each joined by single spaces. The script
// measures their cross product.
struct BenchmarkEnvVars {
  std::string ConcurrencyRange;
  std::string UseCases;
};
BenchmarkEnvVars buildBenchmarkEnvVars(const std::vector<InferenceConfig>& configs);

// What a GenAI-Perf result directory's name says:
// <model>_<gpus>_<concurrency>_<use case>_<isl>_<osl>_<timestamp>.
struct InferenceBenchmarkConfig {
  std::string Model;
  int64_t NumGPUs = 0;
  int64_t Concurrency = 0;
  std::string UseCase;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::string Timestamp;
};
Result<InferenceBenchmarkConfig> parseDirName(std::string_view name);

// One statistic of the export file; absent figures stay absent.
struct MetricStats {
  std::string Unit;
  std::optional<double> Avg, P25, P50, P75, P90, P95, P99, Min, Max, Std;
};
void to_json(Json& j, const MetricStats& s);

struct BenchmarkMetrics {
  std::optional<MetricStats> RequestThroughput, RequestLatency, RequestCount, TimeToFirstToken,
      TimeToSecondToken, InterTokenLatency, OutputTokenThroughput, OutputTokenThroughputPerRequest,
      OutputSequenceLength, InputSequenceLength;
};
void to_json(Json& j, const BenchmarkMetrics& m);

// Decodes the text of profile_export_genai_perf.json; other keys are ignored.
Result<BenchmarkMetrics> parseGenAIPerfExport(std::string_view text);

// Reads <dir>/results/<export name>/profile_export_genai_perf.json for every
// result directory into results[use case]["<isl>_<osl>"]["concurrency_<c>"].
// Directories whose name does not parse are skipped; an unreadable or broken
// export file fails the whole parse.
Result<ResultMap> parseResults(const std::string& dir);

// The headline figures of every leaf of parseResults' map; a statistic that
// is absent from a leaf is absent from its summary.
ResultMap generateSummary(const ResultMap& results);

}  // namespace agent::dgx
