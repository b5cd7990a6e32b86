// The engine's two streamed answers: the multiplexed log and the pull
// progress records. Whatever the bytes and however they are cut into pieces,
// the decoders must not crash, and their results must not depend on the cut.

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

  Pulled a = pull(in, in.size() + 1);
  Pulled b = pull(in, piece);
  if (a.ok != b.ok || (a.ok && a.statuses != b.statuses)) __builtin_trap();
  return 0;
}
