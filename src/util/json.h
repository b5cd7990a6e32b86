#pragma once
// JSON types used across the agent. Json (insertion order) is what outside documents are parsed into and what
// records whose member order is part of their output are encoded into (requests, inventory, monitor, results).
// ResultMap (sorted keys) is the dynamic map of action keyword arguments and action results, and of any map built
// member by member without a record behind it. Convert once at the boundary (to_map, to_ordered). Records are
// read with util/json_decode.h; outside text is parsed only by parse()/parse_map(), which refuse documents nested
// too deep or too long (util/json_limits.h) before anything recursive can run out of stack on them.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace agent {

using Json = nlohmann::ordered_json;
using ResultMap = nlohmann::json;

namespace json {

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
