#pragma once
// Text forms shared by the whole program: quoting (%q), durations and lists
// (%v), records with field names (%+v), JSON value types (%T) and RFC 3339 times.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/json.h"

namespace agent::fmtx {

// Double-quoted with Go-style escapes: \" \\ \n \t \r \a \b \f \v, \xNN for
// invalid UTF-8 bytes, \u/\U for other non-printable runes.
std::string quote(std::string_view s);

// A duration the way Go prints one: "30m0s", "1h0m0s", "45s", "1.5s", "250ms", "0s".
std::string duration(std::chrono::nanoseconds d);

// A list as its elements between brackets separated by spaces: "[0 2]".
template <typename T>
std::string list(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// A record with field names: "{Name:value Other:value}".
std::string record(const std::vector<std::pair<std::string, std::string>>& fields);

// The type name Go gives a decoded JSON value: "float64", "string", "bool",
// "map[string]interface {}", "[]interface {}", "<nil>".
std::string json_type(const Json& v);
std::string json_type(const ResultMap& v);

// A number the way Go's %v prints a float64: 2 -> "2", 2.5 -> "2.5", 1e21 -> "1e+21".
std::string number(double v);

using Clock = std::chrono::system_clock;

// RFC 3339 with up to nine fraction digits, trailing zeros dropped
// ("2026-12-15T03:41:01.5Z", "2026-12-15T04:41:01+01:00").
std::string rfc3339_nano(Clock::time_point t, bool utc);
// RFC 3339 with exactly three fraction digits, in local time (log lines).
std::string rfc3339_millis(Clock::time_point t);
// RFC 3339 without fraction.
std::string rfc3339(Clock::time_point t, bool utc);

}  // namespace agent::fmtx
