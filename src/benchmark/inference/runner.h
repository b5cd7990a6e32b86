#pragma once
// The inference benchmark's action: set-up (stale containers, results
// directory and scripts, image pull and verification in a set-up container),
// one container per configuration watched until it ends, and the result map.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/accelerator.h"
#include "gpu/monitoring.h"
#include "benchmark/inference/model_metadata.h"
#include "benchmark/inference/results.h"
#include "benchmark/inference/scripts.h"
#include "config/settings.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"

namespace agent::inference {

using namespace std::chrono_literals;

// The host port of the server in the benchmark containers.
inline constexpr int kServerPort = 9001;

// Waits and limits of the action. The defaults are the production values;
// tests shorten them so that stalls and time-outs happen in seconds.
struct InferenceOptions {
  std::chrono::milliseconds poll{5s};
  std::chrono::milliseconds note_every{15s};
  std::chrono::milliseconds setup_limit{20min};
  std::chrono::milliseconds run_limit{60min};
  std::chrono::milliseconds stall_timeout{20min};
  std::chrono::milliseconds pull_stall{120s};
  int pull_attempts = 3;
  // Time limit of each version probe (a short one-off container).
  std::chrono::milliseconds probe_limit{10min};
  // Idle time under the monitor before and after the workload.
  std::chrono::milliseconds monitor_delay{5s};
  gpu::MonitorOptions monitor;
  ServingClientSource client = defaultServingClientSource();
  // Containers get the machine's GPUs (tests without GPUs turn this off).
  bool use_gpu = true;
  // The host port the server answers on (the containers share the host's network).
  int server_port = kServerPort;
  // The machine's Hugging Face cache, bound into every serving container so
  // that a model is downloaded once per machine; empty: none (each
  // configuration downloads into its own container).
  std::string hf_cache_dir;
};

// Where the serving container sees the machine's Hugging Face cache (HF_HOME).
inline constexpr const char* kContainerHFHome = "/root/.cache/huggingface";

inline constexpr const char* kContainerBase = "inference-benchmark";
inline constexpr const char* kSetupContainer = "inference-benchmark-setup";

struct InferenceSetupContext {
  std::string ImageRef;
  std::string EngineVersion;
  std::string ResultsDir;
  gpu::GPUInfo GPUInfo;
  double ImagePullDurationS = 0;
  double SetupDurationS = 0;
  double SetupDuration = 0;
  // Owns the results directory: it goes with the context, or at removeResultsDir.
  fs::ResultsDir Results;
};

struct WaitObservability {
  int HealthPort = 0;                             // 0: no health probing
  std::chrono::milliseconds StallTimeout{0};      // 0: no stall detection
};

// "%s-%d" of the base name and the index.
std::string configContainerName(size_t index);

class InferenceRunner {
 public:
  InferenceRunner(std::shared_ptr<gpu::Accelerator> backend, InferenceOptions options);

  // The "run_benchmark" action.
  Result<ResultMap> runBenchmark(const ResultMap& kwargs) const;

  Result<InferenceSetupContext> setup(const std::string& engine) const;
  ResultMap run(InferenceSetupContext& ctx, const std::vector<EngineInferenceConfig>& configs) const;

  Result<fs::ResultsDir> setupResultsDirectory() const;

  struct ContainerSetup {
    std::string image;
    std::string engine_version;
    double pull_seconds = 0;
    double setup_seconds = 0;
  };
  Result<ContainerSetup> setupInferenceContainer(const std::string& results_dir, gpu::GPUInfo& gpu,
                                                 const std::string& engine) const;

  struct SingleRun {
    InferenceBenchmarkResult result;
    BenchmarkPhaseTiming timing;
    std::optional<Error> err;
    double elapsed_seconds = 0;
    std::string warning;  // requests that failed, when some did
  };
  SingleRun runSingleBenchmark(const std::string& image, const std::string& results_dir,
                               const gpu::GPUInfo& gpu, size_t index, const EngineInferenceConfig& c) const;

  // Watches a container until it exits, stalls or runs out of time.
  std::pair<WaitResult, std::optional<Error>> waitForContainerWithObservability(
      const std::string& id, const std::string& name, std::chrono::milliseconds limit,
      std::optional<WaitObservability> obs) const;
  Status waitForContainerCompletion(const std::string& id, const std::string& name,
                                    std::chrono::milliseconds limit) const;

  std::string readContainerRuntimeVersion(const std::string& image, config::GPUEnvType vendor) const;
  std::string readContainerEngineVersion(const std::string& image, const std::string& engine) const;

  // Removes the set-up container and the legacy base name.
  void cleanupContainers() const;

 private:
  std::shared_ptr<gpu::Accelerator> backend_;
  InferenceOptions options_;
};

// True when GET /health on the loopback address at `port` answers 200 within 2 s.
bool probeHealth(int port);

// Longer than 4000 bytes: "...(truncated)\n" and the last 4000 bytes.
std::string truncateLog(const std::string& log);

}  // namespace agent::inference
