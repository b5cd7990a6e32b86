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

}  // namespace json
}  // namespace agent
