// Inputs of the benchmark actions: `df -BG` output (free space of the disk
// test's folder) and the cluster network's "start_at" keyword argument (JSON
// from the controller). Any input gives a number or an error, never a crash.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/benchmark.h"
#include "benchmark/network/cluster_network.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)agent::benchmark::parseDfAvailableGB(text);
  if (auto kwargs = agent::json::parse_map(text); kwargs && kwargs->is_object()) {
    double at = agent::network::parseStartAt(*kwargs);
    if (std::isnan(at)) __builtin_trap();
  }
  return 0;
}
