#pragma once
// Decoders of the two streams the engine API sends back in pieces: the
// multiplexed container log and the JSON progress records of an image pull.
// Both take the body as it arrives, in chunks of any size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// The same stream cut into whole frames: on_frame gets each frame's stream
// byte and its complete payload (other streams included).
class LogFrameReader {
 public:
  using OnFrame = std::function<void(unsigned char stream, std::string_view payload)>;
  explicit LogFrameReader(OnFrame on_frame) : on_frame_(std::move(on_frame)) {}

  void feed(std::string_view chunk);
  bool inside_payload() const { return in_payload_; }
  // As LogDemuxer::finish.
  Status finish() const;

 private:
  OnFrame on_frame_;
  unsigned char header_[8] = {};
  size_t header_len_ = 0;
  bool in_payload_ = false;
  uint32_t remaining_ = 0;
  std::string payload_;
};

// A container's log as Podman keeps it in a file of its own (its "k8s-file"
// driver, the CRI logging format): one record per line,
//   <RFC 3339 time> <stdout|stderr> <tag> <text>
// where the tag is "F" for a record that ends a line of the container's
// output and "P" for a piece of a longer line whose end comes in a later
// record of the same stream (either may carry further ":"-separated flags).
// Each text is appended to its stream, an "F" record's with a newline after
// it: the same texts the engine's API gives for that log.
class LogFileDecoder {
 public:
  // Longest record accepted; the engine writes a few kilobytes at most.
  static constexpr size_t kMaxRecord = 1 << 20;

  LogFileDecoder(std::string& out, std::string& err) : out_(out), err_(err) {}

  // The file's content in pieces of any size. Fails at the first record that
  // is not in this format (what it appended so far stays).
  Status feed(std::string_view chunk);
  // A last line without its newline is a record still being written; it is
  // left out.

 private:
  Status record(std::string_view line);

  std::string& out_;
  std::string& err_;
  std::string line_;  // the start of a record cut by a piece's end
};

// Which part of a timestamped log answer ("timestamps=1": every payload begins
// with the entry's RFC 3339 time and a space) is new since the previous
// answer. The engine is asked only for entries from one second before the
// last whole second seen; of those, entries of earlier seconds and the first
// ones of that last second, as many as were seen before, were given out
// already. The order of entries in the log never changes, so this holds
// whatever the resolution of the engine's time stamps.
class NewLogEntries {
 public:
  // The "since" value of the next request (Unix seconds), empty for the first.
  std::string since() const;

  // Before an answer is fed.
  void begin();
  // One frame of the answer: a new entry's text (without its time stamp) is
  // appended to `out` (stream 1) or `err` (stream 2). Fails for a payload
  // without a time stamp.
  Status frame(unsigned char stream, std::string_view payload, std::string& out, std::string& err);
  // After a complete answer: what it held becomes the position.
  void commit();

 private:
  int64_t second_ = -1;  // last whole second seen, -1 before any entry
  int64_t count_ = 0;    // entries of that second seen
  // The answer being read.
  bool fresh_ = false;   // a new entry was met: every later one is new too
  int64_t skipped_ = 0;  // entries of second_ passed over
  int64_t run_second_ = -1;
  int64_t run_count_ = 0;
};

// Unix seconds (rounded down) of an RFC 3339 time such as
// "2026-12-15T19:26:16.924428367+00:00" or "2026-12-15T19:26:16Z".
std::optional<int64_t> parseRFC3339Seconds(std::string_view text);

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
