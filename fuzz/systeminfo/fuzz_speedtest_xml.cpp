// The speed-test service's two XML documents (configuration and server list),
// read from the internet: any text gives a configuration, an error or a list
// of servers, never a crash; the nearest-first order holds for what was read.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/speedtest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::systeminfo::speedtest;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parseConfig(text);
  auto servers = parseServers(text);
  if (config) {
    auto nearest = availableServers(servers, *config);
    if (nearest.size() > servers.size()) __builtin_trap();
    // Nearest first, where every distance is a number (NaN coordinates have no order).
    bool finite = true;
    for (const auto& s : nearest) finite = finite && std::isfinite(s.distance_km);
    for (size_t i = 1; finite && i < nearest.size(); ++i) {
      if (nearest[i].distance_km < nearest[i - 1].distance_km) __builtin_trap();
    }
  }
  return 0;
}
