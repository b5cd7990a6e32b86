#pragma once
// The LLM inference benchmark ("inference_benchmark"): for each configuration
// the controller sends, a vLLM server and the serving benchmark client run in a
// container on the machine's GPUs; throughput, latency percentiles, phase
// timings and model metadata are reported, all under GPU monitoring.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/accelerator.h"
#include "benchmark/benchmark.h"
#include "benchmark/inference/model_metadata.h"
#include "benchmark/inference/results.h"
#include "benchmark/inference/runner.h"

namespace agent::inference {

// Approximate GPU memory needs in GB of the models the controller commonly sends;
// other models are never refused for memory.
std::optional<int64_t> KnownModelVRAM(std::string_view model);

// The memory rule: the table's need per GPU (divided by tp, rounded up) against
// the GPU's memory less a 3072 MiB reserve. Gives the reason text without the
// "config[i]: " prefix and the closing advice when the model does not fit.
std::optional<std::string> memoryRuleFailure(const EngineInferenceConfig& c, const gpu::GPUInfo& gpu);

class InferenceBenchmark : public benchmark::BasicBenchmark {
 public:
  // The backend of the process-wide vendor, or one that carries why there is none.
  explicit InferenceBenchmark(InferenceOptions options = {});
  explicit InferenceBenchmark(std::shared_ptr<gpu::Accelerator> backend, InferenceOptions options = {});

  Status Validate(const ResultMap& config) const override;
  // The "run_benchmark" action.
  Result<std::optional<ResultMap>> runBenchmark(const ResultMap& kwargs) const;

 private:
  std::shared_ptr<gpu::Accelerator> backend_;
  InferenceRunner runner_;
};

}  // namespace agent::inference
