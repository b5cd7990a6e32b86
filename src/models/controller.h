#pragma once
// Records exchanged with the controller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::models {

struct NextActionResponse {
  std::string NextAction;               // "next_action": action name, or "done", "failed", "wait"
  std::vector<std::string> ActionArgs;  // "action_args"
  std::string BenchmarkID;              // "benchmark_id"
  ResultMap KeywordArgs = ResultMap::object();  // "keyword_args"
};

struct ActionResult {
  bool IsRetryable = false;
  std::string State;  // "completed" or "failed"
  std::string BenchmarkID;
  std::string ActionName;
  std::chrono::system_clock::time_point StartTime;
  std::chrono::system_clock::time_point EndTime;
  ResultMap Result = ResultMap::object();
  std::optional<std::string> Error;  // only for failed actions
};

struct BenchmarkSequence {
  std::string BenchmarkID;          // "benchmark_id"
  std::optional<ResultMap> Config;  // "config"; absent or null -> nullopt
};

struct Job {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::string State;
  int64_t NodeCount = 0;
  int64_t CurrentNodes = 0;
  std::vector<std::string> Benchmarks;
  std::vector<BenchmarkSequence> Sequence;
  std::vector<std::string> GPUModels;
  std::vector<std::string> Tags;
  std::string Token;
  std::string CreatedAt;
  std::optional<std::string> StartedAt;
  std::optional<std::string> EndedAt;
  std::string ExpiresAt;
  Json KestrunAggregateResults;  // carried as received
};

// JSON forms. Encoders keep the wire's member order; decoders accept missing
// members (zero values, as the controller's own clients do) and fail with a
// clear error on members of the wrong type.
void to_json(Json& j, const NextActionResponse& v);
Result<NextActionResponse> next_action_from_json(const Json& j);
void to_json(Json& j, const ActionResult& v);
void to_json(Json& j, const BenchmarkSequence& v);
void to_json(Json& j, const Job& v);
Result<Job> job_from_json(const Json& j);

}  // namespace agent::models
