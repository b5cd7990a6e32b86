// iperf3's client report, the host check that guards its command line, and
// the /proc/net/tcp reader: none may crash or hang on any input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/network/iperf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = agent::network::parseIperfReport(text);
  if (report && !(report->ReceivedBitsPerSecond >= 0)) __builtin_trap();
  (void)agent::network::checkHost(text);
  (void)agent::network::parseListeningInodes(text, 5201);
  return 0;
}
