#include "containers/streams.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.h"

namespace agent::containers {

namespace {

// Moves the bytes of a frame header from the front of `chunk` into `header`
// (`len` of them are there already). True once the header is whole; `len` is
// then back at 0 for the next one.
bool takeFrameHeader(std::string_view& chunk, unsigned char (&header)[8], size_t& len) {
  size_t take = std::min(chunk.size(), sizeof(header) - len);
  std::copy_n(chunk.data(), take, header + len);
  len += take;
  chunk.remove_prefix(take);
  if (len < sizeof(header)) return false;
  len = 0;
  return true;
}

uint32_t framePayloadLength(const unsigned char (&header)[8]) {
  return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) | uint32_t{header[7]};
}

}  // namespace

void LogDemuxer::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (remaining_ == 0) {
      if (!takeFrameHeader(chunk, header_, header_len_)) return;
      remaining_ = framePayloadLength(header_);
      target_ = header_[0] == 1 ? &out_ : header_[0] == 2 ? &err_ : nullptr;
      continue;
    }
    size_t take = std::min<size_t>(chunk.size(), remaining_);
    if (target_ != nullptr) target_->append(chunk.data(), take);
    remaining_ -= static_cast<uint32_t>(take);
    chunk.remove_prefix(take);
  }
}

Status LogDemuxer::finish() const {
  if (remaining_ > 0) return fail("failed to read log content: unexpected EOF");
  return {};
}

void LogFrameReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (!in_payload_) {
      if (!takeFrameHeader(chunk, header_, header_len_)) return;
      remaining_ = framePayloadLength(header_);
      payload_.clear();
      in_payload_ = true;
    }
    size_t take = std::min<size_t>(chunk.size(), remaining_);
    if (payload_.empty() && take == remaining_) {
      // The whole payload is in this chunk: no copy.
      chunk.remove_prefix(take);
      in_payload_ = false;
      on_frame_(header_[0], std::string_view(chunk.data() - take, take));
      continue;
    }
    payload_.append(chunk.data(), take);
    remaining_ -= static_cast<uint32_t>(take);
    chunk.remove_prefix(take);
    if (remaining_ == 0) {
      in_payload_ = false;
      on_frame_(header_[0], payload_);
    }
  }
}

Status LogFrameReader::finish() const {
  if (in_payload_) return fail("failed to read log content: unexpected EOF");
  return {};
}

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> parseRFC3339Seconds(std::string_view t) {
  int y, mo, d, h, mi, se;
  if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (t[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
}

Status LogFileDecoder::record(std::string_view line) {
  if (line.size() > kMaxRecord) return fail("log file record longer than {} bytes", kMaxRecord);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !parseRFC3339Seconds(line.substr(0, sp1))) {
    return fail("log file record without a time stamp: {:?}", line.substr(0, 40));
  }
  std::string_view rest = line.substr(sp1 + 1);
  std::string* target = nullptr;
  if (rest.starts_with("stdout ")) {
    target = &out_;
  } else if (rest.starts_with("stderr ")) {
    target = &err_;
  } else {
    return fail("log file record of an unknown stream: {:?}", rest.substr(0, 40));
  }
  rest.remove_prefix(7);
  size_t sp3 = rest.find(' ');
  std::string_view tag = rest.substr(0, sp3);
  std::string_view text = sp3 == std::string_view::npos ? std::string_view() : rest.substr(sp3 + 1);
  if (tag.empty()) return fail("log file record without a tag");
  bool partial = tag.substr(0, tag.find(':')) == "P";
  target->append(text);
  if (!partial) target->push_back('\n');
  return {};
}

Status LogFileDecoder::feed(std::string_view chunk) {
  if (!line_.empty()) {
    size_t nl = chunk.find('\n');
    size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    if (line_.size() + take > kMaxRecord) return fail("log file record longer than {} bytes", kMaxRecord);
    line_.append(chunk.data(), take);
    if (nl == std::string_view::npos) return {};
    chunk.remove_prefix(nl + 1);
    auto st = record(line_);
    line_.clear();
    if (!st) return st;
  }
  for (;;) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) break;
    if (auto st = record(chunk.substr(0, nl)); !st) return st;
    chunk.remove_prefix(nl + 1);
  }
  if (chunk.size() > kMaxRecord) return fail("log file record longer than {} bytes", kMaxRecord);
  line_.assign(chunk);
  return {};
}

std::string NewLogEntries::since() const {
  if (second_ < 1) return {};
  return std::to_string(second_ - 1);
}

void NewLogEntries::begin() {
  fresh_ = false;
  skipped_ = 0;
  run_second_ = -1;
  run_count_ = 0;
}

Status NewLogEntries::frame(unsigned char stream, std::string_view payload, std::string& out, std::string& err) {
  size_t space = payload.find(' ');
  std::optional<int64_t> sec;
  if (space != std::string_view::npos) sec = parseRFC3339Seconds(payload.substr(0, space));
  if (!sec) return fail("log entry without a time stamp");
  if (*sec == run_second_) {
    ++run_count_;
  } else {
    run_second_ = *sec;
    run_count_ = 1;
  }
  if (!fresh_) {
    if (*sec < second_) return {};
    if (*sec == second_ && skipped_ < count_) {
      ++skipped_;
      return {};
    }
    fresh_ = true;
  }
  std::string_view text = payload.substr(space + 1);
  if (stream == 1) {
    out.append(text);
  } else if (stream == 2) {
    err.append(text);
  }
  return {};
}

void NewLogEntries::commit() {
  if (run_second_ < 0) return;  // nothing in the answer: the position stays
  second_ = run_second_;
  count_ = run_count_;
}

namespace {

std::string member_text(const Json& obj, const char* key, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    error = fmt::format("cannot decode {} of type {} as text in pull record", key, it->type_name());
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

Result<PullRecord> parsePullRecord(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  PullRecord rec;
  if (v.is_null()) return rec;
  if (!v.is_object()) return fail("cannot decode {} as a pull record", v.type_name());
  std::string error;
  rec.status = member_text(v, "status", error);
  rec.id = member_text(v, "id", error);
  rec.error = member_text(v, "error", error);
  if (!error.empty()) return fail("{}", error);
  return rec;
}

Status PullStreamDecoder::complete(const std::function<Status(const PullRecord&)>& on_record) {
  auto rec = parsePullRecord(value_);
  value_.clear();
  if (!rec) return fail(rec.error());
  return on_record(*rec);
}

Status PullStreamDecoder::feed(std::string_view chunk, const std::function<Status(const PullRecord&)>& on_record) {
  size_t i = 0;
  while (i < chunk.size()) {
    if (depth_ == 0 && value_.empty()) {
      // Between records: white space, then the start of an object (or null).
      char c = chunk[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c != '{' && c != '[') return fail("invalid character {:?} looking for the start of a pull record", c);
    }
    // Inside a value: copy up to the end of it, tracking strings and nesting.
    size_t start = i;
    bool done = false;
    for (; i < chunk.size(); ++i) {
      char c = chunk[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          ++i;
          done = true;
          break;
        }
      }
    }
    if (value_.size() + (i - start) > kMaxRecord) {
      return fail("pull record larger than {} bytes", kMaxRecord);
    }
    value_.append(chunk.data() + start, i - start);
    if (done) {
      if (auto s = complete(on_record); !s) return s;
    }
  }
  return {};
}

Status PullStreamDecoder::finish() const {
  if (!value_.empty()) return fail("unexpected EOF");
  return {};
}

}  // namespace agent::containers
