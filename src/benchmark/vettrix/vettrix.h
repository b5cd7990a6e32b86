#pragma once
// The Vettrix GPU audit ("vettrix_benchmark"): per GPU, two passes of the
// cuda_memtest memory tester with an allocator shake-up between them and the
// retired-page / remapped-row counters read before and after, all under the
// GPU monitor; then DCGM diagnostics and the thermal probe over all tested GPUs.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/accelerator.h"
#include "benchmark/benchmark.h"
#include "gpu/monitoring.h"
#include "benchmark/vettrix/dcgm.h"
#include "benchmark/vettrix/memtest_parse.h"
#include "benchmark/vettrix/provider.h"
#include "benchmark/vettrix/result.h"
#include "benchmark/vettrix/retirement.h"

namespace agent::vettrix {

// What the DCGM stage gives back: its module (none when it could not run)
// and an error.
struct DCGMOutcome {
  std::optional<VettrixDCGMModule> module;
  std::optional<Error> err;
};
using DCGMRunner = std::function<DCGMOutcome(const std::vector<int>& indices)>;

struct VettrixOptions {
  // Idle baseline before and cool-down tail after each GPU's memory stage, under the monitor.
  std::chrono::milliseconds monitor_delay{std::chrono::seconds(5)};
  gpu::MonitorOptions monitor;
  // How often a running test is reported.
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(30)};
  // Limit of one tester pass; none: the build setting per GiB of the GPU's memory.
  std::optional<std::chrono::milliseconds> memtest_timeout;
  ThermalOptions thermal;
  SmiRunner smi = runNvidiaSmi;
  // Operations of the allocation churn between the passes.
  int churn_operations = 24;
  // The DCGM phases; none given: the forensic profile, each phase limited as
  // the build says.
  DCGMForensicOptions dcgm;
  // The privilege check of set-up mode, before anything is installed.
  std::function<Status()> setup_privileges = [] { return ensureSetupPrivileges(); };
};

// Run configuration from the keyword arguments and the environment.
struct RunConfig {
  std::optional<int> gpu_index;
  bool memtest_disabled = false;
  bool dcgm_disabled = false;
  bool install_only = false;
};
Result<RunConfig> runConfigFromArgs(const ResultMap* args);
// The flag variable: text before "#", trimmed, lower-cased; "" unset, "0", "1";
// anything else "invalid <name>: expected 1 or 0".
struct EnvFlag {
  bool set = false;
  bool value = false;
};
Result<EnvFlag> readEnvDisableFlag(const char* name);
// An integer, a number without fraction or decimal text, non-negative.
std::optional<int> asOptionalNonNegativeInt(const ResultMap& v);

// The limit of one tester pass for a GPU of `total_mib`.
std::chrono::milliseconds memtestTimeoutFor(int64_t total_mib);

class VettrixBenchmark : public benchmark::BasicBenchmark {
 public:
  // NewVettrixBenchmark: the backend of the process's GPU vendor and the shell providers.
  explicit VettrixBenchmark(VettrixOptions options = {});
  // With given parts (tests).
  VettrixBenchmark(std::shared_ptr<gpu::Accelerator> backend,
                   std::shared_ptr<cudaMemtestDependency> memtest, std::shared_ptr<dcgmDependency> dcgm,
                   VettrixOptions options = {});

  Status Validate(const ResultMap& config) const override;
  Result<std::optional<ResultMap>> runBenchmarkAction(const ResultMap& kwargs) const;

  // The DCGM stage; until the audit carries DCGM it reports "SKIP".
  void setDCGMRunner(DCGMRunner runner) { shared_->dcgm_runner = std::move(runner); }
  const std::string& cudaMemtestPath() const { return shared_->cuda_memtest_path; }
  const std::string& cudaMemtestVersion() const { return shared_->cuda_memtest_version; }

  // The memory stage over several GPUs, one task each: the aggregate of the
  // GPUs that gave a result, with an error naming those whose memory could
  // not be tested.
  struct StageOutcome {
    std::optional<VettrixBenchmarkResult> result;
    std::optional<Error> err;
  };
  StageOutcome runBenchmark(const gpu::GPUInfo& info, const std::vector<int>& indices) const;
  // One GPU's memory stage, on a per-GPU copy: its result whenever the tester
  // ran (a GPU with bad memory fails in it), with an error when the memory
  // could not be tested or nothing ran.
  StageOutcome runBenchmarkForGPU(const gpu::GPUInfo& info, int index) const;

 private:
  struct Shared {
    std::shared_ptr<gpu::Accelerator> backend;
    std::shared_ptr<cudaMemtestDependency> memtest;
    std::shared_ptr<dcgmDependency> dcgm;
    DCGMRunner dcgm_runner;
    VettrixOptions options;
    // Filled by Validate on the main flow before any action runs.
    std::string cuda_memtest_path;
    std::string cuda_memtest_version;
  };
  class GPURun;

  void registerActions();
  std::shared_ptr<Shared> shared_;
};

// Aggregate of several GPUs' results: worst status, details renamed
// "GPU<i>_<name>", events appended, retirement counters summed, the highest grade.
VettrixBenchmarkResult aggregateAcceleratorResults(const std::vector<VettrixBenchmarkResult>& results);
// {"test_results": ..., "timestamp": ...} with the error, or only the error.
Result<std::optional<ResultMap>> wrapBenchmarkResult(const std::optional<VettrixBenchmarkResult>& result,
                                                     const std::optional<Error>& err);
void logFinalSummary(const VettrixBenchmarkResult& result, const std::string& prefix);
// Adds one pass to a GPU's result: its errors and duration, its details
// named "<pass key>_<name>", its version when the result has none; a clean
// pass counts test_mb as tested.
void mergeMemoryTestResult(VettrixBenchmarkResult& result, const std::string& pass_key, int64_t test_mb,
                           const VettrixBenchmarkResult& pass, int64_t& tested_mb, double& total_duration);
// Why the retirement counters fail a GPU: a remapping failure, the CRITICAL
// grade, pending retirements or remaps. Empty when they do not.
std::vector<std::string> retirementFailureReasons(const PageRetirementInfo& info);
// "[GPU 2] " for a GPU, empty for -1.
std::string gpuLogPrefix(int index);
// The skip results of install-only and disabled-memtest runs.
VettrixBenchmarkResult skipResult(const gpu::GPUInfo& info, const std::vector<int>& indices,
                                  bool install_only);

}  // namespace agent::vettrix
