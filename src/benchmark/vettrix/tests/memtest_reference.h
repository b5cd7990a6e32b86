#pragma once
// The tester's version rules over the whole output at once, written plainly:
// what the line-by-line parser must find for every output (the unit tests and
// the fuzz harness compare the two).

#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "util/strings.h"
#include "benchmark/vettrix/memtest_parse.h"

namespace agent::vettrix::reference {

// Where "cuda" (any ASCII case) occurs in `s` at or after `from`.
inline size_t findCuda(std::string_view s, size_t from) {
  for (size_t i = from; i + 4 <= s.size(); ++i) {
    if (strings::to_lower(s.substr(i, 4)) == "cuda") return i;
  }
  return std::string_view::npos;
}

// The leftmost banner match in the output; else, when "cuda" and "mem" both
// occur (any case), the first version-like number; else empty.
inline std::string cudaMemtestVersion(std::string_view output) {
  std::string_view text = strings::trim(output);
  if (text.empty()) return {};
  static const RE2 kBanner(R"((?i)cuda\s*(?:memory\s*test|_memtest)\s*(?:v(?:ersion)?\s*)?([0-9][0-9A-Za-z.+_-]*))");
  static const RE2 kNumber(R"(\b[0-9]+\.[0-9]+(?:\.[0-9]+)?(?:[-+][0-9A-Za-z.-]+)?\b)");
  const re2::StringPiece input(text.data(), text.size());
  for (size_t at = findCuda(text, 0); at != std::string_view::npos; at = findCuda(text, at + 1)) {
    re2::StringPiece groups[2];
    if (kBanner.Match(input, at, input.size(), RE2::ANCHOR_START, groups, 2)) {
      return std::string(strings::trim(std::string_view(groups[1].data(), groups[1].size())));
    }
  }
  const std::string lower = strings::to_lower(text);
  if (strings::contains(lower, "cuda") && strings::contains(lower, "mem")) {
    re2::StringPiece match;
    if (kNumber.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) {
      return std::string(strings::trim(std::string_view(match.data(), match.size())));
    }
  }
  return {};
}

}  // namespace agent::vettrix::reference
