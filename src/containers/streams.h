#pragma once
// Decoders of the two streams the engine API sends back in pieces: the
// multiplexed container log and the JSON progress records of an image pull.
// Both take the body as it arrives, in chunks of any size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace agent::containers {

// The log stream of a container without a terminal: frames of an 8-byte
// header (byte 0 the stream, 1 standard output, 2 standard error, others
// ignored; bytes 4-7 the payload length, big-endian) and the payload.
class LogDemuxer {
 public:
  LogDemuxer(std::string& out, std::string& err) : out_(out), err_(err) {}

  void feed(std::string_view chunk);
  // True while a frame's payload has been announced but not fully read.
  bool inside_payload() const { return remaining_ > 0; }
  // The end of the stream: complete at a frame boundary or inside a header
  // (a short header ends the log), an error inside a payload.
  Status finish() const;

 private:
  std::string& out_;
  std::string& err_;
  unsigned char header_[8] = {};
  size_t header_len_ = 0;
  uint32_t remaining_ = 0;
  std::string* target_ = nullptr;  // nullptr: payload of an ignored stream
};

// One record of the pull stream; absent members stay empty.
struct PullRecord {
  std::string status;
  std::string id;
  std::string error;
};

// Splits the pull stream into JSON values and decodes each as a PullRecord.
// Errors carry the decoder's text ("invalid character 'x' in record", ...).
class PullStreamDecoder {
 public:
  // Largest single record accepted; the engine's are a few hundred bytes.
  static constexpr size_t kMaxRecord = 1 << 20;

  // Calls on_record for every complete record; stops at the first error (its
  // own or on_record's).
  Status feed(std::string_view chunk, const std::function<Status(const PullRecord&)>& on_record);
  // The end of the stream: an error when it ends inside a record.
  Status finish() const;

 private:
  Status complete(const std::function<Status(const PullRecord&)>& on_record);

  std::string value_;  // text of the record being collected
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Decodes one record's JSON text.
Result<PullRecord> parsePullRecord(std::string_view text);

}  // namespace agent::containers
