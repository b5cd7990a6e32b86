// The engine's two streamed answers: the multiplexed log (also cut into
// frames and read as time-stamped entries) and the pull progress records;
// and Podman's own log file. Whatever the bytes and however they are cut into
// pieces, the decoders must not crash, and their results must not depend on
// the cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "containers/streams.h"

namespace {

using agent::containers::LogDemuxer;
using agent::containers::PullRecord;
using agent::containers::PullStreamDecoder;

struct Logs {
  std::string out, err;
  bool complete;
};

Logs demux(std::string_view in, size_t piece) {
  Logs l;
  LogDemuxer d(l.out, l.err);
  for (size_t i = 0; i < in.size(); i += piece) d.feed(in.substr(i, piece));
  l.complete = d.finish().has_value();
  return l;
}

// Whole frames and, for a time-stamped answer, the entries a cursor gives out.
struct Framed {
  std::vector<std::string> frames;
  std::string out, err;
  bool complete;
};

Framed frames(std::string_view in, size_t piece) {
  Framed f;
  agent::containers::NewLogEntries entries;
  entries.begin();
  agent::containers::LogFrameReader r([&](unsigned char stream, std::string_view payload) {
    f.frames.push_back(std::string(1, static_cast<char>(stream)) + std::string(payload));
    (void)entries.frame(stream, payload, f.out, f.err);
  });
  for (size_t i = 0; i < in.size(); i += piece) r.feed(in.substr(i, piece));
  f.complete = r.finish().has_value();
  entries.commit();
  (void)entries.since();
  return f;
}

struct FileLogs {
  std::string out, err;
  bool ok = true;
};

FileLogs file_logs(std::string_view in, size_t piece) {
  FileLogs l;
  agent::containers::LogFileDecoder d(l.out, l.err);
  for (size_t i = 0; i < in.size() && l.ok; i += piece) l.ok = d.feed(in.substr(i, piece)).has_value();
  return l;
}

struct Pulled {
  std::vector<std::string> statuses;
  bool ok;
};

Pulled pull(std::string_view in, size_t piece) {
  Pulled p{{}, true};
  PullStreamDecoder d;
  for (size_t i = 0; i < in.size() && p.ok; i += piece) {
    p.ok = d.feed(in.substr(i, piece), [&](const PullRecord& r) -> agent::Status {
      p.statuses.push_back(r.status + "\x1f" + r.id + "\x1f" + r.error);
      return {};
    }).has_value();
  }
  if (p.ok) p.ok = d.finish().has_value();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size of the second decoding.
  size_t piece = 1 + data[0] % 17;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  Logs whole = demux(in, in.size() + 1);
  Logs cut = demux(in, piece);
  if (whole.out != cut.out || whole.err != cut.err || whole.complete != cut.complete) __builtin_trap();
  if (whole.out.size() + whole.err.size() > in.size()) __builtin_trap();

  Framed fw = frames(in, in.size() + 1);
  Framed fc = frames(in, piece);
  if (fw.frames != fc.frames || fw.out != fc.out || fw.err != fc.err || fw.complete != fc.complete) __builtin_trap();
  if (fw.complete != whole.complete) __builtin_trap();

  FileLogs la = file_logs(in, in.size() + 1);
  FileLogs lb = file_logs(in, piece);
  if (la.ok != lb.ok || la.out != lb.out || la.err != lb.err) __builtin_trap();
  // Each record adds at most its newline to what the file holds.
  if (la.out.size() + la.err.size() > in.size()) __builtin_trap();

  Pulled a = pull(in, in.size() + 1);
  Pulled b = pull(in, piece);
  if (a.ok != b.ok || (a.ok && a.statuses != b.statuses)) __builtin_trap();
  return 0;
}
