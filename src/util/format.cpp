#include "util/format.h"

#include <cmath>
#include <ctime>

namespace agent::fmtx {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<long, size_t> decode_utf8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = 0;
  long cp = 0;
  long min = 0;
  if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0xAD || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

// Fraction digits of v/unit with trailing zeros dropped ("1.5", "250").
std::string fixed_trimmed(int64_t v, int64_t unit) {
  std::string out = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac != 0) {
    std::string digits;
    for (int64_t u = unit / 10; u > 0; u /= 10) {
      digits.push_back(static_cast<char>('0' + (frac / u) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::string zone_suffix(const std::tm& tm, bool utc) {
  if (utc || tm.tm_gmtoff == 0) return "Z";
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string base_time(Clock::time_point t, bool utc, std::tm& tm) {
  std::time_t secs = Clock::to_time_t(t);
  // to_time_t truncates toward zero; keep the floor for times before 1970.
  if (Clock::from_time_t(secs) > t) --secs;
  if (utc) gmtime_r(&secs, &tm); else localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t subsecond_nanos(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t r = ns % 1000000000;
  return r < 0 ? r + 1000000000 : r;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", cp);
          else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
          else out += fmt::format("\\U{:08x}", cp);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Magnitude as unsigned to survive the most negative value.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fixed_trimmed(static_cast<int64_t>(u), 1000) + "µs";
  if (u < 1000000000ULL) return sign + fixed_trimmed(static_cast<int64_t>(u), 1000000) + "ms";
  uint64_t secs_total = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  uint64_t h = secs_total / 3600, m = (secs_total % 3600) / 60, s = secs_total % 60;
  std::string secs = fixed_trimmed(static_cast<int64_t>(s * 1000000000ULL + frac), 1000000000);
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

std::string record(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i].first + ":" + fields[i].second;
  }
  return out + "}";
}

template <typename J>
static std::string json_type_impl(const J& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_array()) return "[]interface {}";
  return "map[string]interface {}";
}
std::string json_type(const Json& v) { return json_type_impl(v); }
std::string json_type(const ResultMap& v) { return json_type_impl(v); }

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    // Shortest exponent form with at least two exponent digits, as Go's %v does.
    std::string s = fmt::format("{:e}", v);
    std::string shortest = fmt::format("{}", v);
    auto epos = shortest.find('e');
    if (epos == std::string::npos) return shortest;
    std::string mant = shortest.substr(0, epos);
    int exp = std::stoi(shortest.substr(epos + 1));
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  std::string s = fmt::format("{}", v);
  if (s.find('e') != std::string::npos) s = fmt::format("{:f}", v);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string rfc3339_nano(Clock::time_point t, bool utc) {
  std::tm tm{};
  std::string out = base_time(t, utc, tm);
  int64_t ns = subsecond_nanos(t);
  if (ns != 0) {
    std::string digits = fmt::format("{:09}", ns);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + zone_suffix(tm, utc);
}

std::string rfc3339_millis(Clock::time_point t) {
  std::tm tm{};
  std::string out = base_time(t, false, tm);
  out += fmt::format(".{:03}", subsecond_nanos(t) / 1000000);
  return out + zone_suffix(tm, false);
}

std::string rfc3339(Clock::time_point t, bool utc) {
  std::tm tm{};
  std::string out = base_time(t, utc, tm);
  return out + zone_suffix(tm, utc);
}

}  // namespace agent::fmtx
