#include "util/go_errors.h"

#include <fmt/format.h>

#include "util/format.h"

namespace agent::goerrors {
namespace {

template <typename J>
std::string_view kindOf(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "number";
    case J::value_t::object: return "object";
    case J::value_t::array: return "array";
    default: return "null";
  }
}

}  // namespace

std::string strconvError(std::string_view func, std::string_view input, NumError why) {
  return fmt::format("strconv.{}: parsing {}: {}", func, fmtx::quote(input),
                     why == NumError::Syntax ? "invalid syntax" : "value out of range");
}

std::string_view kind(const Json& v) { return kindOf(v); }
std::string_view kind(const ResultMap& v) { return kindOf(v); }

std::string kindWithNumber(const Json& v) {
  if (v.is_number()) return "number " + v.dump();
  return std::string(kind(v));
}

std::string unmarshal(std::string_view kind, std::string_view target) {
  return fmt::format("json: cannot unmarshal {} into {}", kind, target);
}

std::string unmarshalValue(std::string_view kind, std::string_view type) {
  return unmarshal(kind, fmt::format("Go value of type {}", type));
}

std::string unmarshalField(std::string_view kind, std::string_view record, std::string_view field,
                           std::string_view type) {
  return unmarshal(kind, fmt::format("Go struct field {}.{} of type {}", record, field, type));
}

}  // namespace agent::goerrors
