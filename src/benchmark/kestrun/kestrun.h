#pragma once
// The quick benchmark ("kestrun"): inventory, then one perf worker per GPU in
// parallel, the all-GPU aggregate run and the thermal pass, all under the GPU
// monitor; the monitor's samples are merged in and every GPU is graded.

#include <chrono>
#include <optional>
#include <vector>

#include "benchmark/benchmark.h"
#include "gpu/monitoring.h"
#include "benchmark/kestrun/result.h"
#include "config/settings.h"

namespace agent::kestrun {

// The perf worker limit: the build setting, stretched in proportion when
// KESTRUN_GP_MAX_STEP_S raises the scripts' step cap above its default of 30 s.
std::chrono::milliseconds defaultWorkerTimeout();

struct KestrunOptions {
  // Idle baseline before the workload and cool-down tail after it, under the monitor.
  std::chrono::milliseconds monitor_delay{std::chrono::seconds(5)};
  // Limit of each perf worker (per GPU and aggregate); its process group is killed.
  std::chrono::milliseconds worker_timeout{defaultWorkerTimeout()};
  // Limit of the thermal pass.
  std::chrono::milliseconds thermal_timeout{std::chrono::minutes(30)};
  gpu::MonitorOptions monitor;
};

class KestrunBenchmark : public benchmark::BasicBenchmark {
 public:
  explicit KestrunBenchmark(KestrunOptions options = {});

  Result<std::optional<ResultMap>> runInventory(const ResultMap& kwargs) const;
  Result<std::optional<ResultMap>> runBenchmark(const ResultMap& kwargs) const;

 private:
  KestrunOptions options_;
};

// Per-GPU results, thermal map and aggregate, with the monitoring merged in.
Result<BenchmarkResults> RunKestrun(const KestrunOptions& options = {});
// The workload itself: workers, aggregate, thermal pass.
Result<BenchmarkResults> BenchmarkRun(const KestrunOptions& options = {});
// Never fails: a failed pass gives the failure map.
ResultMap runThermalPass(const std::string& entry_script, const KestrunOptions& options = {});
void mergeBenchmarkWithMonitoring(std::vector<BenchmarkResult>& per_gpu, std::optional<gpu::GPUMetrics> metrics,
                                  BenchmarkResult& aggregate);

}  // namespace agent::kestrun
