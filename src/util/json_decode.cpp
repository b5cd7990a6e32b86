#include "util/json_decode.h"

#include <cmath>
#include <limits>

#include "util/go_errors.h"

namespace agent::json::decode {
namespace {

bool numericType(std::string_view go_type) {
  return go_type.starts_with("int") || go_type.starts_with("uint") || go_type.starts_with("float");
}

}  // namespace

std::string valueKind(const Json& v) { return std::string(goerrors::kind(v)); }

Error typeError(const Json& v, std::string_view record, std::string_view key, std::string_view go_type) {
  std::string what = numericType(go_type) ? goerrors::kindWithNumber(v) : std::string(goerrors::kind(v));
  return Error(goerrors::unmarshalField(what, record, key, go_type));
}

Error notObjectError(const Json& v, std::string_view record) {
  return Error(goerrors::unmarshalValue(goerrors::kind(v), record));
}

namespace {

// Both value types keep numbers the same way.
template <typename J>
std::optional<int64_t> int64Of(const J& v) {
  // is_number_integer() is true for unsigned values too: test the unsigned kind first.
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  return std::nullopt;
}

template <typename J>
std::optional<uint64_t> uint64Of(const J& v) {
  if (v.is_number_unsigned()) return v.template get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.template get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

template <typename J>
std::optional<int64_t> truncatedOf(const J& v) {
  if (!v.is_number_float()) return int64Of(v);
  double d = std::trunc(v.template get<double>());
  // 2^63 is the first double past the range; NaN fails both tests.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<int64_t> toInt64(const Json& v) { return int64Of(v); }
std::optional<uint64_t> toUint64(const Json& v) { return uint64Of(v); }
std::optional<int64_t> toInt64(const ResultMap& v) { return int64Of(v); }
std::optional<uint64_t> toUint64(const ResultMap& v) { return uint64Of(v); }
std::optional<int64_t> truncToInt64(const Json& v) { return truncatedOf(v); }
std::optional<int64_t> truncToInt64(const ResultMap& v) { return truncatedOf(v); }

Status field(const Json& v, std::string_view record, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(typeError(v, record, key, "float64"));
  out = v.get<double>();
  return {};
}

Status field(const Json& v, std::string_view record, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  auto i = toInt64(v);
  if (!i) return std::unexpected(typeError(v, record, key, "int64"));
  out = *i;
  return {};
}

Status field(const Json& v, std::string_view record, std::string_view key, uint64_t& out) {
  if (v.is_null()) return {};
  auto u = toUint64(v);
  if (!u) return std::unexpected(typeError(v, record, key, "uint64"));
  out = *u;
  return {};
}

Status field(const Json& v, std::string_view record, std::string_view key, int& out) {
  if (v.is_null()) return {};
  auto wide = toInt64(v);
  if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
    return std::unexpected(typeError(v, record, key, "int"));
  }
  out = static_cast<int>(*wide);
  return {};
}

Status field(const Json& v, std::string_view record, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(typeError(v, record, key, "bool"));
  out = v.get<bool>();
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

Status field(const Json& v, std::string_view record, std::string_view key, ResultMap& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError(v, record, key, "map[string]interface {}"));
  out = json::to_map(v);
  return {};
}

}  // namespace agent::json::decode
