#pragma once
// The DGX Llama 3 fine-tuning recipe's action ("llama3_ft_single"): NeMo and
// Megatron-LM source trees and the recipe scripts in the stage directory, the
// NeMo image at hand, parallelism from the model and the GPUs, one short
// fine-tuning job (directly when NeMo imports in this machine's Python,
// otherwise in the NeMo container through the engine's tool as root, see
// containers::RootDocker) under GPU monitoring, and step time and throughput
// from its training logs.
//
// The Hugging Face token reaches the job through its environment only: the
// recipe reads HF_TOKEN, the container gets `-e HF_TOKEN` without a value, and
// sudo is asked to keep that one variable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "benchmark/dgx/llama_finetune.h"
#include "benchmark/dgx/training_base.h"
#include "gpu/monitoring.h"
#include "util/error.h"
#include "util/json.h"
#include "util/process.h"

namespace agent::dgx {

inline constexpr std::string_view kFinetuneContainerName = "nemo";
inline constexpr std::string_view kFinetuneContainerVersion = "25.11.01";
inline constexpr std::string_view kRecipeScript = "llama3_finetune_local.py";
inline constexpr std::string_view kRecipeUtils = "llama3_finetune_utils_local.py";
inline constexpr std::string_view kLaunchLog = "benchmark_launch.log";

// The recipe files the stage directory gets, in NeMo/scripts/llm/performance.
std::vector<RecipeFile> finetuneRecipeFiles();

// What the action needs from the machine, handed in by the wiring;
// replaceable in tests.
struct FinetuneDeps {
  // The total-memory text of every GPU of the NVIDIA inventory ("80 GB").
  std::function<Result<std::vector<std::string>>()> gpuMemoryTexts;
  std::function<Result<int64_t>(const std::string&)> diskSpaceGB;
  gpu::MonitorOptions monitor;
  std::chrono::milliseconds monitor_delay{5s};
};
// Everything but the GPU inventory, which the caller adds.
FinetuneDeps defaultFinetuneDeps();

// The recipe's command-line options for a run configuration (without the
// interpreter and the script): -m -c -f -mbs -gbs -tp -pp -s -l -nh -ng.
std::vector<std::string> recipeArguments(const ResultMap& config, const std::string& stagePath,
                                         const std::string& runDir);
// The environment of the job (HF_TOKEN apart).
std::vector<std::pair<std::string, std::string>> jobEnvironment(const std::string& stagePath,
                                                                const std::string& runDir);

class DGXLlamaFinetuneBenchmark : public benchmark::BasicBenchmark {
 public:
  explicit DGXLlamaFinetuneBenchmark(FinetuneDeps deps);

  std::vector<std::string> GetAvailableActions() const override { return {"run_benchmark"}; }
  Status Validate(const ResultMap& config) const override;
  // The "run_benchmark" action.
  Result<std::optional<ResultMap>> runBenchmark(const ResultMap& kwargs) const;

  DGXTrainingBenchmarkBase& base() const { return base_; }

  Status setup() const;
  // Runs the job, its output in <runDir>/benchmark_launch.log.
  Status executeBenchmark(const ResultMap& config, const std::string& token, const std::string& runDir) const;
  Status executeDirectly(const ResultMap& config, const std::string& token, const std::string& runDir) const;
  Status executeWithDocker(const ResultMap& config, const std::string& token, const std::string& runDir) const;

 private:
  // A run of the job that hands each output line to its sink.
  using JobRun = std::function<Result<proc::Outcome>(const std::function<void(std::string_view)>&)>;
  // Runs the job, its output into <runDir>/benchmark_launch.log.
  Status runJob(const JobRun& run, const std::string& runDir) const;

  // The stage path is settled by validation (a default when it is empty).
  mutable DGXTrainingBenchmarkBase base_;
  FinetuneDeps deps_;
};

}  // namespace agent::dgx
