#include "gpu/thermal.h"

#include <fmt/format.h>

#include "util/format.h"
#include "util/go_errors.h"

namespace agent::gpu {

ResultMap thermalFailureRecord(const std::string& reason) {
  ResultMap m = ResultMap::object();
  m["benchmark_type"] = "thermal_benchmark";
  m["data_available"] = false;
  m["status"] = "failed";
  m["error"] = true;
  m["reason"] = reason;
  return m;
}

std::expected<ResultMap, std::string> thermalSection(std::string_view out, std::string_view missing) {
  auto doc = json::parse_map(out);
  if (!doc) return std::unexpected("result_parse_failed: " + doc.error().message());
  if (!doc->is_object()) {
    return std::unexpected("result_parse_failed: " +
                           goerrors::unmarshalValue(goerrors::kind(*doc), "map[string]interface {}"));
  }
  auto thermal = doc->find("thermal");
  if (thermal == doc->end() || thermal->is_null()) return std::unexpected(std::string(missing));
  if (!thermal->is_object()) {
    return std::unexpected(
        fmt::format("result_parse_failed: \"thermal\" is {}, not an object", fmtx::json_type(*thermal)));
  }
  return *thermal;
}

}  // namespace agent::gpu
