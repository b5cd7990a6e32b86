#include "util/json.h"

namespace agent::json {
namespace {

template <typename J>
Result<J> parse_as(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse_as<Json>(text); }
Result<ResultMap> parse_map(std::string_view text) { return parse_as<ResultMap>(text); }

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const ResultMap& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

ResultMap to_map(const Json& v) { return ResultMap(v); }
Json to_ordered(const ResultMap& v) { return Json(v); }

}  // namespace agent::json
