#pragma once
// The DGX Llama 3 inference recipe's action ("llama3_inf_single"): the model
// served by an NVIDIA NIM container on the "nim-network" container network,
// driven by GenAI-Perf in a second container on the same network, the NIM
// start-up and the GenAI-Perf run timed, the whole run under GPU monitoring.
//
// Both images come from NVIDIA's NGC registry (a build setting), logged into
// with the NGC_API_KEY of the agent's environment. The key goes to the login
// tool on its standard input and to the NIM container through the engine's
// environment, never on a command line.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/benchmark.h"
#include "benchmark/dgx/llama_inference.h"
#include "gpu/monitoring.h"
#include "benchmark/inference/results.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"

namespace agent::dgx {

using namespace std::chrono_literals;

inline constexpr std::string_view kNIMNetwork = "nim-network";
// kNIMNetwork, or the name a test build gives it.
std::string nimNetworkName();
inline constexpr std::string_view kNIMContainer = "nim-container";
inline constexpr std::string_view kGenAIPerfContainer = "genai-perf";
inline constexpr std::string_view kNIMRepository = "nim/nvidia/llama3.1-nemotron-nano-4b-v1.1";
inline constexpr std::string_view kGenAIPerfRepository = "nvidia/tritonserver";
inline constexpr std::string_view kGenAIPerfTag = "25.01-py3-sdk";
inline constexpr std::string_view kNGCUser = "$oauthtoken";
// The NIM's port inside its container, and where it is published on the host.
inline constexpr int kNIMContainerPort = 8000;
inline constexpr int kNIMHostPort = 9001;
inline constexpr std::string_view kRunnerScriptName = "benchmark-runner.sh";

// "<registry>/nim/nvidia/llama3.1-nemotron-nano-4b-v1.1:latest" and
// "<registry>/nvidia/tritonserver:25.01-py3-sdk" on the NGC registry of this build.
std::string nimImage();
std::string genAIPerfImage();

// The runner script GenAI-Perf's container runs (scripts/benchmark-runner.sh,
// embedded): every concurrency of NIM_BENCHMARK_CONCURRENCY_RANGE with every
// use case of NIM_BENCHMARK_USE_CASES, one `genai-perf profile` each.
std::string_view benchmarkRunnerScript();

// Waits and limits of the action. The defaults are the production values;
// a test build may shorten the readiness limit (AGENT_NIM_READY_TIMEOUT_S)
// and move the host port (AGENT_NIM_HOST_PORT).
struct NIMOptions {
  std::chrono::seconds ready_limit{1800};
  std::chrono::seconds ready_poll{1};
  // Pause after each container start before it is first looked at.
  std::chrono::milliseconds settle{5s};
  std::chrono::milliseconds genai_perf_limit{10min};
  std::chrono::milliseconds genai_perf_poll{5s};
  std::chrono::milliseconds monitor_delay{5s};
  gpu::MonitorOptions monitor;
  // Where the NIM answers on the host.
  int host_port = kNIMHostPort;
};
// The production options with the build's settings applied.
NIMOptions defaultNIMOptions();

// The NIM network (nimNetworkName()), made through the engine unless it exists.
Status ensureNIMNetwork();
// The NVIDIA GPUs nvidia-smi names; none is an error.
Result<int> detectAvailableGPUs();

// Polls until GET /v1/health/ready on the loopback port answers 2xx; the
// container must be running at every poll. Returns when it became ready.
Result<std::chrono::system_clock::time_point> waitForNIMReadyWithContainerCheck(
    const std::string& container, std::chrono::system_clock::time_point start, std::chrono::seconds limit,
    std::chrono::seconds poll, int port = kNIMHostPort);

// One small completion request to the served model.
Status testNIMServer(int port = kNIMHostPort);

// The model's metadata from the Hub, with the recipe's fallbacks.
inference::LLMBenchmarkMetadata dgxLlamaModelInfo();

class DGXLlamaInferenceBenchmark : public benchmark::BasicBenchmark {
 public:
  explicit DGXLlamaInferenceBenchmark(NIMOptions options = defaultNIMOptions());

  std::vector<std::string> GetAvailableActions() const override { return {"run_benchmark"}; }
  Status Validate(const ResultMap& config) const override;
  // The "run_benchmark" action.
  Result<std::optional<ResultMap>> runBenchmark(const ResultMap& kwargs) const;

  // Steps of the action.
  Result<std::string> setupBenchmark() const;
  // Returns the seconds from the start to readiness.
  Result<double> launchNIMContainer(const std::string& ngc_key) const;
  Result<fs::ResultsDir> setupResultsDirectory() const;
  // Returns the seconds from the start to the end of the run.
  Result<double> launchGenAIPerfContainer(int gpu_count, const std::string& dir,
                                          const std::vector<InferenceConfig>& configs) const;
  Status waitForGenAIPerfCompletion(const std::string& container_id) const;

 private:
  NIMOptions options_;
};

}  // namespace agent::dgx
