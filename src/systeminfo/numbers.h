#pragma once
// Number texts of the vendor tools' outputs, read the way every GPU record's
// fields are filled.

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::systeminfo {

// A floating-point text, blanks around it allowed; nullopt when it is not one
// or is out of range.
std::optional<double> parseFloat(std::string_view s);

// A decimal integer text, else a floating-point text truncated toward zero;
// 0 for anything else (empty, "N/A", leading blanks, out of range).
int64_t convertToInt(std::string_view text);

}  // namespace agent::systeminfo
