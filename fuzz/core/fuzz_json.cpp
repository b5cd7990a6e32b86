// Any bytes through the one parse helper and the one typed decoder: no
// exception, no crash, and a document that parses is within its limits.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_decode.h"
#include "util/json_limits.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small limits, so that short inputs reach both of them.
  const json::Limits limits{.depth = 16, .bytes = 4096};
  auto doc = json::parse(text, limits);
  auto checked = json::checkLimits(text, limits);
  if (doc && !checked) __builtin_trap();
  auto sorted = json::parse_map(text, limits);
  if (doc.has_value() != sorted.has_value()) __builtin_trap();
  if (!doc) return 0;
  // Within the limits everything recursive is safe.
  (void)json::dump(json::to_ordered(json::to_map(*doc)), 2);

  // Every member of every object, read as every field type.
  int64_t wide = 0;
  int narrow = 0;
  uint64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::string str;
  std::optional<std::vector<int>> list;
  std::map<std::string, double> table;
  ResultMap map = ResultMap::object();
  if (!doc->is_object()) {
    if (json::decode::notObject(*doc, "fuzz.Record")) __builtin_trap();
    return 0;
  }
  for (const auto& [key, value] : doc->items()) {
    (void)json::decode::Members(*doc, "Record")
        .read(key, wide)
        .read(key, narrow)
        .read(key, count)
        .read(key, ratio)
        .read(key, flag)
        .read(key, str)
        .read(key, list)
        .read(key, table)
        .read(key, map)
        .status();
    auto w = json::decode::field(value, "Record", key, wide);
    // An integer that decoded is the integer in the document.
    if (w && value.is_number_integer() && !value.is_number_unsigned() && wide != value.get<int64_t>()) __builtin_trap();
    if (w && value.is_number_unsigned() && static_cast<uint64_t>(wide) != value.get<uint64_t>()) __builtin_trap();
  }
  return 0;
}
