#include "setup/validations/models.h"

#include <set>

#include "util/format.h"
#include "util/strings.h"

namespace agent::validations {
namespace {

std::map<std::string, ModelExtractor>& extractors() {
  static std::map<std::string, ModelExtractor> table = {
      // The DGX inference recipe always serves the same model.
      {"llama3_inf_single",
       [](const ResultMap&) { return std::vector<std::string>{"nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1"}; }},
  };
  return table;
}

}  // namespace

const std::map<std::string, ModelExtractor>& modelExtractors() { return extractors(); }

void RegisterModelExtractor(const std::string& benchmark_id, ModelExtractor extractor) {
  extractors()[benchmark_id] = std::move(extractor);
}

bool HasModelCheck(const std::string& benchmark_id) { return extractors().contains(benchmark_id); }

ModelCheck& modelAccessibleCheck() {
  static ModelCheck check = [](const std::string& model_id) -> Status {
    return fail("model check unavailable for {}: this build has no model hub client", fmtx::quote(model_id));
  };
  return check;
}

Status ValidateLLMBenchmark(const std::string& benchmark_id, const ResultMap& config) {
  auto it = extractors().find(benchmark_id);
  if (it == extractors().end()) return {};
  std::vector<std::string> models = it->second(config);
  std::set<std::string> seen;
  std::vector<std::string> failures;
  for (const auto& model : models) {
    if (model.empty() || !seen.insert(model).second) continue;
    const ModelCheck& check = modelAccessibleCheck();
    Status st = check ? check(model) : fail("model check unavailable for {}", fmtx::quote(model));
    if (!st) failures.push_back(st.error().message());
  }
  if (!failures.empty()) return fail("{}", strings::join(failures, "; "));
  return {};
}

}  // namespace agent::validations
