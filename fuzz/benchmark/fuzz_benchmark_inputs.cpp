// Inputs of the benchmark actions: numbers in text (reference values, training
// timings, "start_at" given as text) and the cluster network's "start_at"
// keyword argument (JSON from the controller). Any input gives a number or
// nothing, never a crash, and never NaN.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/network/cluster_network.h"
#include "util/json.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = agent::strings::parse_double(text); v && !std::isfinite(*v)) __builtin_trap();
  if (auto v = agent::strings::parse_double(text, agent::strings::Infinity::Allowed); v && std::isnan(*v)) {
    __builtin_trap();
  }
  if (auto kwargs = agent::json::parse_map(text); kwargs && kwargs->is_object()) {
    double at = agent::network::parseStartAt(*kwargs);
    if (std::isnan(at)) __builtin_trap();
  }
  return 0;
}
