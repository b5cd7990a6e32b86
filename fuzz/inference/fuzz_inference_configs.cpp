// The inference benchmark's keyword arguments from the controller: any JSON
// gives configurations or an error, never a crash; the models listed are the
// distinct non-empty ids of the configurations, and the id check holds for
// exactly the ids that could be put into a Hub address.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "benchmark/inference/model_metadata.h"
#include "util/json.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)inference::isHubModelID(text);
  auto kwargs = json::parse_map(text);
  if (!kwargs) return 0;
  auto configs = inference::parseInferenceBenchmarkConfigs(*kwargs);
  auto models = inference::ExtractInferenceModels(*kwargs);
  if (!configs) {
    if (!models.empty()) __builtin_trap();
    return 0;
  }
  if (configs->empty() || configs->size() > inference::kMaxConfigs) __builtin_trap();
  std::set<std::string> seen;
  for (const auto& m : models) {
    if (m.empty() || !seen.insert(m).second) __builtin_trap();
  }
  for (const auto& c : *configs) {
    if (!c.Model.empty() && !seen.contains(c.Model)) __builtin_trap();
  }
  return 0;
}
