#pragma once
// The DGX Llama 3 fine-tuning recipe (NeMo): its configuration, validation,
// the choice of tensor and data parallelism, and the reading of the training
// logs into step time and throughput.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/dgx_settings.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::dgx {

inline constexpr std::string_view kFinetuneBenchmarkID = "llama3_ft_single";

// The three texts that select a run; defaults "8b", "fp8", "lora".
struct FinetuneChoice {
  std::string ModelSize = "8b";
  std::string Dtype = "fp8";
  std::string FineTuneType = "lora";
};
FinetuneChoice finetuneChoice(const ResultMap& kwargs);

// GB the whole model needs (before the LoRA reduction); 0 for a pair without an entry.
int64_t memoryNeedGB(std::string_view modelSize, std::string_view dtype);
// GB of disk the stage directory needs; 0 for an unknown size.
int64_t diskNeedGB(std::string_view modelSize);

// GB per GPU from the inventory's total-memory texts ("80 GB", "81559 MiB",
// "81559"): a bare number or a unit starting with "m" is MiB; 0 becomes 1.
Result<std::vector<int64_t>> parseGPUMemoryGB(const std::vector<std::string>& totalMemoryTexts);

struct ParallelismConfig {
  int64_t TensorParallel = 0;
  int64_t DataParallel = 0;
  int64_t GlobalBatchSize = 0;
  bool operator==(const ParallelismConfig&) const = default;
};
// Tensor parallelism: the smallest power of two that fits the model into
// `gbPerGPU`; data parallelism: the GPUs left over; batch size 2 x DP, capped.
Result<ParallelismConfig> calculateParallelism(const ResultMap& kwargs, int64_t gpus, int64_t gbPerGPU);

// What validation needs from the machine; replaceable in tests.
struct FinetuneHost {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<Result<int64_t>(const std::string&)> diskSpaceGB;
  // The total-memory text of every GPU of the inventory.
  std::function<Result<std::vector<std::string>>()> gpuMemoryTexts;
  // Where users get a Hugging Face access token, named in the validation message.
  std::string hubTokenPage = std::string(config::hubTokenPage());
};
// Checks the token, the model, disk space, GPU count and memory; fills an
// empty stage path with $HOME/workspace/benchmark_stage and creates it.
Status validateFinetune(const ResultMap& kwargs, std::string& stagePath, const FinetuneHost& host);

// "max_steps" from the arguments: a number with the fraction dropped, else 50.
int64_t maxStepsFrom(const ResultMap& kwargs);
// The reported duration of a job: its whole run time less the 10 seconds of
// monitoring margin.
double reportedDurationSeconds(double elapsedSeconds);

// The run configuration handed to the job and to the metrics step.
ResultMap buildRunConfig(const ResultMap& kwargs, const ParallelismConfig& p, int64_t gpus);

// An integer from the run configuration: integers as they are, numbers with
// the fraction dropped, decimal texts parsed.
Result<int64_t> getIntFromConfig(const ResultMap& config, std::string_view key);

// The training-log figures of one run.
struct PerformanceMetrics {
  double TrainStepTimeMean = 0;
  double TrainStepTimeStd = 0;
  double TokensPerSecond = 0;
  int64_t TokensPerStep = 0;
  double TimeTo1TTokensDays = 0;
  double StepTimeCV = 0;
};
Json to_json(const PerformanceMetrics& m);

// The iteration window of the timing analysis.
inline constexpr int64_t kMinIteration = 11;
inline constexpr int64_t kMaxIteration = 44;

// One training log read the way the log parse script reads it.
struct TrainingLogTiming {
  enum class Status { NotTraining, Failed, Success };
  Status State = Status::NotTraining;
  int64_t MaxIteration = -1;  // the largest iteration seen in the window; -1: none
  double Mean = 0;
  double Std = 0;  // population standard deviation
  size_t Samples = 0;
};
// Step times of the "Training epoch ..., iteration I/N | ... train_step_timing
// in s: T" lines with I in the window; Success when the window's last
// iteration was reached. Rank prefixes such as " 0: " are allowed.
TrainingLogTiming parseTrainingLog(std::string_view text);

struct StepTiming {
  double Mean = 0;
  double Std = 0;
};
// The log parse script's CSV output: the first row (after the header) that
// contains "Success" gives the mean (field 3) and deviation (field 4).
Result<StepTiming> parseCSVOutput(std::string_view output);
// Throughput and projections from the step timing and the run configuration.
Result<PerformanceMetrics> calculateDetailedMetrics(const StepTiming& timing, const ResultMap& config);

}  // namespace agent::dgx
