// What the measurement scripts print: the perf worker's result and the
// monitor's document. Any input gives a value or an error, never a crash, and
// a decoded value encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gpu/monitoring.h"
#include "benchmark/kestrun/kestrun.h"
#include "benchmark/kestrun/result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace agent;
  if (auto r = kestrun::parseBenchmarkResult(text)) {
    (void)json::dump(Json(*r));
  }
  if (auto m = gpu::parseMonitoringOutput(text)) {
    gpu::enrichGPUStats(m->GPUs);
    gpu::GPUMetrics metrics;
    metrics.Aggregate = gpu::aggregateFromGPUStats(m->GPUs);
    metrics.GPUs = m->GPUs;
    metrics.events = m->events;
    std::vector<kestrun::BenchmarkResult> per_gpu(m->GPUs.size() % 5);
    kestrun::BenchmarkResult aggregate;
    kestrun::mergeBenchmarkWithMonitoring(per_gpu, metrics, aggregate);
    for (const auto& r : per_gpu) (void)json::dump(Json(r));
    (void)json::dump(Json(aggregate));
  }
  return 0;
}
