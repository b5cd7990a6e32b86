#include "containers/streams.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.h"

namespace agent::containers {

void LogDemuxer::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (remaining_ == 0) {
      size_t take = std::min(chunk.size(), sizeof(header_) - header_len_);
      std::copy_n(chunk.data(), take, header_ + header_len_);
      header_len_ += take;
      chunk.remove_prefix(take);
      if (header_len_ < sizeof(header_)) return;
      header_len_ = 0;
      remaining_ = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) | (uint32_t{header_[6]} << 8) |
                   uint32_t{header_[7]};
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
