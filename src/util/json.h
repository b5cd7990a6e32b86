#pragma once
// JSON types used across the agent. Json (insertion order) is what outside documents are parsed into and what
// records whose member order is part of their output are encoded into (requests, inventory, monitor, results).
// ResultMap (sorted keys) is the dynamic map of action keyword arguments and action results, and of any map built
// member by member without a record behind it. Convert once at the boundary (to_map, to_ordered). Records are
// read with util/json_decode.h; outside text is parsed only by parse()/parse_map(), which refuse documents nested
// too deep or too long (util/json_limits.h) before anything recursive can run out of stack on them.
//
// Records are encoded in the library's own form, found by argument-dependent lookup:
//   void to_json(Json& j, const Record& v);   // then `Json j = record;`, and lists and maps of records need no loop
// A member that is present but unset is written with an std::optional (null when empty); a member left out when
// empty is written with json::omitEmpty.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace agent {

using Json = nlohmann::ordered_json;
using ResultMap = nlohmann::json;

namespace json {

namespace detail {
template <typename T>
concept Sized = requires(const T& v) { v.empty(); };
}  // namespace detail

// Whether a member counts as empty and is left out: an unset optional or one holding an empty string or list,
// an empty string, list or map, zero, false, a null or empty JSON value.
template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, ResultMap>) {
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (detail::Sized<T>) {
    return v.empty();
  } else {
    static_assert(!sizeof(T*), "no empty value known for this type");
  }
}
template <typename T>
bool isEmpty(const std::optional<T>& v) {
  if constexpr (detail::Sized<T>) return !v || v->empty();
  else return !v;
}
inline bool isEmpty(const char* v) { return v == nullptr || *v == '\0'; }

// Sets j[key] = v unless v is empty (see isEmpty).
template <typename J, typename T>
void omitEmpty(J& j, const char* key, const T& v) {
  if (!isEmpty(v)) j[key] = v;
}

// Parses outside text within the default json::Limits; syntax and limit errors are values, never exceptions.
Result<Json> parse(std::string_view text);
Result<ResultMap> parse_map(std::string_view text);

// Encodes with the given indent (-1: compact). Invalid UTF-8 is replaced, never thrown.
std::string dump(const Json& v, int indent = -1);
std::string dump(const ResultMap& v, int indent = -1);

// Conversions between the ordered and the sorted form.
ResultMap to_map(const Json& v);
Json to_ordered(const ResultMap& v);

// Appends JSON text straight to a string, for large records whose value tree
// would cost far more than their text. Commas are placed automatically; the
// caller keeps objects and arrays balanced and writes a key before each
// member. Texts come out byte for byte as dump() writes them.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  Writer& key(std::string_view name);
  Writer& string(std::string_view v);
  Writer& number(int64_t v);
  Writer& number(uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // The length written so far, and a copy of an earlier complete value
  // found at [offset, offset + length) of the output.
  size_t size() const { return out_.size(); }
  Writer& repeat(size_t offset, size_t length);

 private:
  Writer& open(char c);
  Writer& close(char c);
  void separate();

  std::string& out_;
  bool comma_ = false;
};

}  // namespace json
}  // namespace agent

// An unset std::optional is written as null (the library has no std::optional support of its own here).
namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& v) {
    if (v) j = *v;
    else j = nullptr;
  }
};
}  // namespace nlohmann
