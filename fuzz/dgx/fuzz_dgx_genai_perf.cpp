// GenAI-Perf export files: any text gives metrics or an error, never a
// crash; the summary of what was read holds only statistics that were there.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/dgx/llama_inference.h"
#include "util/json.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = dgx::parseGenAIPerfExport(text);
  if (!m) return 0;
  ResultMap results;
  auto leaf = json::to_map(Json(*m));
  results["config"]["128_128"]["concurrency_1"] = leaf;
  auto summary = dgx::generateSummary(results);
  const auto& s = summary["config"]["128_128"]["concurrency_1"];
  if (!s.is_object()) __builtin_trap();
  if (s.contains("request_throughput_avg") != (m->RequestThroughput && m->RequestThroughput->Avg.has_value()))
    __builtin_trap();
  if (s.contains("request_latency_p50_ms") != (m->RequestLatency && m->RequestLatency->P50.has_value()))
    __builtin_trap();
  for (const auto& [key, value] : s.items()) {
    if (!value.is_number()) __builtin_trap();
  }
  return 0;
}
