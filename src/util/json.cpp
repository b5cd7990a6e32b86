#include "util/json.h"

#include <cstring>

#include <fmt/format.h>

#include "util/json_limits.h"

namespace agent::json {
namespace {

template <typename J>
Result<J> parse_as(std::string_view text, const Limits& limits) {
  if (auto st = checkLimits(text, limits); !st) return std::unexpected(st.error());
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

}  // namespace

Status checkLimits(std::string_view text, const Limits& limits) {
  if (text.size() > limits.bytes) {
    return fail("JSON document of {} bytes is larger than the limit of {} bytes", text.size(), limits.bytes);
  }
  // Brackets outside strings. Text that is not JSON may be counted wrongly
  // here; the parser then refuses it anyway.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limits.depth) return fail("JSON document nested deeper than {} levels", limits.depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

Result<Json> parse(std::string_view text, const Limits& limits) { return parse_as<Json>(text, limits); }
Result<ResultMap> parse_map(std::string_view text, const Limits& limits) { return parse_as<ResultMap>(text, limits); }
Result<Json> parse(std::string_view text) { return parse_as<Json>(text, Limits{}); }
Result<ResultMap> parse_map(std::string_view text) { return parse_as<ResultMap>(text, Limits{}); }

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const ResultMap& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

ResultMap to_map(const Json& v) { return ResultMap(v); }
Json to_ordered(const ResultMap& v) { return Json(v); }

void Writer::separate() {
  if (comma_) out_.push_back(',');
  comma_ = true;
}

Writer& Writer::open(char c) {
  separate();
  out_.push_back(c);
  comma_ = false;
  return *this;
}

Writer& Writer::close(char c) {
  out_.push_back(c);
  comma_ = true;
  return *this;
}

namespace {

// Plain printable ASCII needs no escaping; anything else (controls, quotes,
// backslashes, UTF-8 that may be invalid) is left to the library's encoder,
// so both encoders agree byte for byte.
bool plainText(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A comma when one is due, the quoted plain text and `tail` (none when 0), in
// one step: large documents are mostly such short pieces.
void appendQuoted(std::string& out, bool comma, std::string_view v, char tail) {
  const size_t old = out.size();
  const size_t extra = (comma ? 1 : 0) + v.size() + 2 + (tail != 0 ? 1 : 0);
  // Written after the old end and sized from it: when the text grows,
  // libstdc++ 12 hands the operation the new capacity, not the size asked for.
  out.resize_and_overwrite(old + extra, [&](char* p, size_t) {
    char* q = p + old;
    if (comma) *q++ = ',';
    *q++ = '"';
    if (!v.empty()) std::memcpy(q, v.data(), v.size());
    q += v.size();
    *q++ = '"';
    if (tail != 0) *q = tail;
    return old + extra;
  });
}

}  // namespace

Writer& Writer::key(std::string_view name) {
  if (plainText(name)) {
    appendQuoted(out_, comma_, name, ':');
  } else {
    string(name);
    out_.push_back(':');
  }
  comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view v) {
  if (plainText(v)) {
    appendQuoted(out_, comma_, v, 0);
    comma_ = true;
    return *this;
  }
  separate();
  out_ += dump(Json(std::string(v)));
  return *this;
}

Writer& Writer::number(int64_t v) {
  separate();
  auto text = fmt::format_int(v);
  out_.append(text.data(), text.size());
  return *this;
}

Writer& Writer::number(uint64_t v) {
  separate();
  auto text = fmt::format_int(v);
  out_.append(text.data(), text.size());
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::repeat(size_t offset, size_t length) {
  separate();
  out_.append(out_, offset, length);
  return *this;
}

}  // namespace agent::json
