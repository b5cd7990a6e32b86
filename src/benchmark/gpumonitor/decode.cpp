#include "benchmark/gpumonitor/decode.h"

#include <limits>

#include <fmt/format.h>

namespace agent::gpumonitor::decode {

std::string valueKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    default: return "null";
  }
}

Error typeError(const Json& v, std::string_view record, std::string_view key, std::string_view go_type) {
  std::string what = valueKind(v);
  if (v.is_number()) what = "number " + v.dump();
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, record, key,
                           go_type));
}

Status field(const Json& v, std::string_view record, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(typeError(v, record, key, "float64"));
  out = v.get<double>();
  return {};
}

Status field(const Json& v, std::string_view record, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return std::unexpected(typeError(v, record, key, "int64"));
}

Status field(const Json& v, std::string_view record, std::string_view key, int& out) {
  if (v.is_null()) return {};
  int64_t wide = 0;
  bool ok = static_cast<bool>(field(v, record, key, wide));
  if (!ok || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return std::unexpected(typeError(v, record, key, "int"));
  }
  out = static_cast<int>(wide);
  return {};
}

Status field(const Json& v, std::string_view record, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(v, record, key, "string"));
  out = v.get<std::string>();
  return {};
}

Status field(const Json& v, std::string_view, std::string_view, Json& out) {
  out = v;
  return {};
}

}  // namespace agent::gpumonitor::decode
