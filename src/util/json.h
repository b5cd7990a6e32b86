#pragma once
// JSON types used across the agent.
//
// Json keeps members in insertion order: records whose member order is part of
// the output are built with it. ResultMap is the dynamic string-keyed map that
// action keyword arguments and action results travel in; its members are kept
// sorted by key, as such maps have always been encoded on the wire.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace agent {

using Json = nlohmann::ordered_json;
using ResultMap = nlohmann::json;

namespace json {

// Parses text into a value; a syntax error becomes an Error, never an exception.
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
