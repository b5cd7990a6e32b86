#pragma once
// The LLM benchmarks' configurations and model metadata: the controller's
// keyword arguments turned into inference configurations, the models a job
// names, and what the Hugging Face Hub says about each model (parameter count,
// revision, architecture), cached for the life of the process.
//
// The Hub's verdict also decides whether a model is usable at all: an id the
// Hub does not know or refuses to show (401, 403, 404), an empty id, and an id
// that is not a plain Hub model id are not usable (ErrModelNotUsable, reachable
// through any wrapping). Transport failures, other statuses and bodies that do
// not decode leave the model usable, with empty metadata.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::inference {

// One benchmark configuration.
struct EngineInferenceConfig {
  std::string InferenceEngine;
  std::string Model;
  std::string ModelVersion;
  int64_t TensorParallel = 0;
  int64_t Concurrency = 0;
  int64_t ISL = 0;
  int64_t OSL = 0;
  double RandomRangeRatio = 0.0;
  int64_t NumPrompts = 0;

  bool operator==(const EngineInferenceConfig&) const = default;
};

// Error kind of ErrModelNotUsable(); test with err.is(kModelNotUsable).
inline constexpr std::string_view kModelNotUsable = "model not usable for LLM Benchmarks";
Error ErrModelNotUsable();

// Most configurations one job may carry: the stale-container sweep of the
// inference benchmark covers container indices 0 to 99.
inline constexpr size_t kMaxConfigs = 100;

// "value is required" for a missing or null value; integers as they are,
// other numbers truncated toward zero; anything else "must be a number, got:
// <Go type>". Numbers outside the 64-bit range are refused too.
Result<int64_t> getIntFromAny(const ResultMap* value);

Result<std::vector<EngineInferenceConfig>> parseInferenceBenchmarkConfigs(const ResultMap& kwargs);

// The load one configuration asks for, within what the serving client takes:
// 1-10000 concurrent requests, 1-131072 tokens in and out. The error names
// configuration `index` ("config[<index>]: ...").
Status validateLoadShape(size_t index, int64_t concurrency, int64_t isl, int64_t osl);

// The distinct non-empty model ids in order of first appearance; empty when
// the arguments do not parse.
std::vector<std::string> ExtractInferenceModels(const ResultMap& kwargs);

// True for one or two segments of letters, digits, '.', '_' and '-' joined by
// one '/', none of them "." or "..", at most 256 characters: the only ids that
// are put into a Hub address.
bool isHubModelID(std::string_view id);

struct hfModelInfo {
  std::string Sha;
  int64_t ParameterTotal = 0;
  std::vector<std::string> Architectures;
  std::string ModelType;
};

// One GET <hub>/api/models/<id>, and the same with up to 3 attempts
// (not-usable errors end at once).
Result<hfModelInfo> fetchHFModelInfoOnce(const std::string& model_id);
Result<hfModelInfo> fetchHFModelInfo(const std::string& model_id);

struct resolvedModelMetadata {
  std::string Size;
  std::string Version;
  std::string Architecture;
};

// The metadata, from the process-wide cache or the Hub. The error (cached too)
// comes with empty values.
struct ModelMetadataResult {
  resolvedModelMetadata meta;
  std::optional<Error> err;
};
ModelMetadataResult resolveModelMetadata(const std::string& model_id);

// Fails only when the model is not usable ("model %q is not usable for LLM
// Benchmarks (...)"); network trouble passes.
Status ValidateModelAccessible(const std::string& model_id);

// 494032768 -> "494M", 1346471936 -> "1.3B", 999999 -> "999999".
std::string formatParamCount(int64_t n);
std::string formatUnitValue(double x);

// Where the Hub is and how it is reached. The defaults come from the build
// (base address; in test builds the extra CA bundle). Changing them drops the
// shared client and empties the cache.
struct HubSettings {
  std::string base_url;
  std::string extra_ca_bundle;
  std::chrono::milliseconds timeout{8000};
  // Longest answer body read; a longer one is a transport failure.
  size_t max_body = 16u << 20;
};
HubSettings defaultHubSettings();
void setHubSettings(HubSettings settings);
// Empties the process-wide cache (tests).
void resetModelMetadataCache();

}  // namespace agent::inference
