#pragma once
// Bounds on JSON documents read from outside (controller answers, the Hub,
// tool outputs, result files). json::parse and json::parse_map apply the
// defaults; a reader that expects more (the monitor's sample series) or its
// own SAX parser uses the forms here. A document nested deeper than `depth` or
// longer than `bytes` is refused with an error saying so, before anything
// recursive (copies, dumps, conversions between Json and ResultMap) can run
// out of stack on it: a controller answer nested 60 000 levels deep used to
// end the agent with a stack overflow.

#include <cstddef>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace agent::json {

struct Limits {
  size_t depth = 256;               // nested arrays and objects
  size_t bytes = size_t{64} << 20;  // text length
};

Result<Json> parse(std::string_view text, const Limits& limits);
Result<ResultMap> parse_map(std::string_view text, const Limits& limits);

// The limit check alone: the error a parse would give for the limits, or
// nothing. Linear, and it keeps no stack.
Status checkLimits(std::string_view text, const Limits& limits = {});

}  // namespace agent::json
