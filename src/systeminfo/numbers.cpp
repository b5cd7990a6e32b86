#include "systeminfo/numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "util/strings.h"

namespace agent::systeminfo {

std::optional<double> parseFloat(std::string_view s) {
  std::string t(strings::trim(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

int64_t convertToInt(std::string_view text) {
  std::string t(text);
  if (t.empty()) return 0;
  // A decimal integer text first.
  {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    bool plain = end == t.c_str() + t.size() && errno == 0 && !std::isspace(static_cast<unsigned char>(t.front()));
    if (plain) return static_cast<int64_t>(v);
  }
  // Then a floating-point text, truncated toward zero.
  auto f = parseFloat(t);
  if (!f || std::isspace(static_cast<unsigned char>(t.front())) || !std::isfinite(*f)) return 0;
  if (*f >= 9.2e18 || *f <= -9.2e18) return 0;
  return static_cast<int64_t>(*f);
}

}  // namespace agent::systeminfo
