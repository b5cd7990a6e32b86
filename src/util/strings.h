#pragma once
// Small text helpers with Go's semantics where the agent relies on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::strings {

// White space as Go's strings.TrimSpace sees it (ASCII space, \t \n \v \f \r).
std::string_view trim(std::string_view s);
// Splits on every occurrence of sep; "" gives one empty piece, as strings.Split does.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
// Splits on runs of white space, dropping empty pieces (strings.Fields).
std::vector<std::string_view> fields(std::string_view s);
std::string to_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces every `from` (not empty) in `text` with `to`, left to right; what a
// replacement writes is not looked at again.
void replace_all(std::string& text, std::string_view from, std::string_view to);
// A whole decimal integer: an optional '+' or '-', then digits and nothing
// else; nullopt for anything else or a value outside int64.
std::optional<int64_t> parse_int(std::string_view s);
// A decimal number: an optional '+' or '-', then digits with an optional
// fraction and exponent ("12", "-0.5", "+.25", "1.7e9") and nothing else;
// nullopt for anything else (blanks, hex, a second sign, "nan") and for a
// value beyond double's range. Infinity ("inf", "infinity", any case, with
// its sign) only with Infinity::Allowed: a measured figure is never infinite.
enum class Infinity { Refused, Allowed };
std::optional<double> parse_double(std::string_view s, Infinity infinity = Infinity::Refused);
// Replaces control characters and invalid UTF-8 so a text is safe to draw or log.
std::string sanitize_display(std::string_view s);
// The records of a comma-separated text as RFC 4180 writes it: fields may be
// quoted, a quoted field may hold commas, line breaks and doubled quotes; lines
// end in LF or CRLF. An unterminated quote or text after a closing quote is an
// error naming the line.
Result<std::vector<std::vector<std::string>>> csv_records(std::string_view text);

}  // namespace agent::strings
