#pragma once
// The model check of LLM benchmarks: which models a job names, and whether
// each is usable on the model hub.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::validations {

// Keyword arguments of a benchmark -> the model ids it will use.
using ModelExtractor = std::function<std::vector<std::string>(const ResultMap& config)>;

// Benchmark id -> extractor. An id found here has a model check; the action
// loop runs ValidateLLMBenchmark for it. Holds "llama3_inf_single" from the
// start; the inference benchmark adds its own extractor when it is registered.
const std::map<std::string, ModelExtractor>& modelExtractors();
void RegisterModelExtractor(const std::string& benchmark_id, ModelExtractor extractor);
bool HasModelCheck(const std::string& benchmark_id);

// The usability check of one model id (the model-metadata code installs its
// ValidateModelAccessible here). Until one is installed, every model fails
// with "model check unavailable".
using ModelCheck = std::function<Status(const std::string& model_id)>;
ModelCheck& modelAccessibleCheck();

// Every distinct non-empty model of the benchmark's configuration is checked
// once; the failures are joined by "; ". Ids without an extractor pass.
Status ValidateLLMBenchmark(const std::string& benchmark_id, const ResultMap& config);

}  // namespace agent::validations
