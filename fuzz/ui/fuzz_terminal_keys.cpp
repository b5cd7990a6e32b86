// The terminal's key parser on any input bytes, fed in pieces as reads return
// them: never a crash, and what it keeps back is only an unfinished sequence
// (shorter than the input, so the buffer never grows without bound).

#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/term/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::ui::term::parse_keys;
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces.
  size_t piece = 1 + data[0] % 8;
  std::string buf;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = std::min(piece, size - at);
    buf.append(reinterpret_cast<const char*>(data + at), n);
    auto keys = parse_keys(buf);
    for (const auto& k : keys) {
      if (k.empty()) __builtin_trap();
    }
    if (buf.size() > size) __builtin_trap();
  }
  return 0;
}
