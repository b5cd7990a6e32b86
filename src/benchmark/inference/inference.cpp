#include "benchmark/inference/inference.h"

#include "config/inference_settings.h"

#include <fmt/format.h>

#include "log/log.h"

namespace agent::inference {
namespace {

constexpr int64_t kReserveMiB = 3072;

std::shared_ptr<gpu::Accelerator> processBackend() {
  auto b = gpu::NewAccelerator();
  if (!b) return std::make_shared<gpu::errorBackend>(b.error());
  return std::shared_ptr<gpu::Accelerator>(std::move(*b));
}

}  // namespace

std::optional<int64_t> KnownModelVRAM(std::string_view model) {
  if (model == "openai/gpt-oss-120b") return 40;
  if (model == "Qwen/Qwen2.5-0.5B-Instruct") return 2;
  if (model == "deepseek-ai/DeepSeek-Coder-1.3B") return 3;
  return std::nullopt;
}

std::optional<std::string> memoryRuleFailure(const EngineInferenceConfig& c, const gpu::GPUInfo& gpu) {
  auto table = KnownModelVRAM(c.Model);
  if (!table || gpu.TotalMemoryMiB <= 0) return std::nullopt;
  int64_t need = *table;
  if (c.TensorParallel > 1) need = (need + c.TensorParallel - 1) / c.TensorParallel;
  int64_t available = std::max<int64_t>(0, gpu.TotalMemoryMiB - kReserveMiB);
  if (available >= need * 1024) return std::nullopt;
  return fmt::format(
      "model '{}' requires ~{}GB VRAM per GPU (with tp={}), but {} has only ~{}GB available after CUDA overhead",
      c.Model, need, c.TensorParallel, gpu.GPUName, available / 1024);
}

namespace {

// The process's options: the production values, unless a test build shortens
// the stall limit or moves the server's port.
InferenceOptions withBuildSettings(InferenceOptions o) {
  if (int64_t s = config::inferenceStallTimeoutSeconds(); s > 0) o.stall_timeout = std::chrono::seconds(s);
  if (int p = config::inferenceServerPort(); p > 0) o.server_port = p;
  return o;
}

}  // namespace

InferenceBenchmark::InferenceBenchmark(InferenceOptions options)
    : InferenceBenchmark(processBackend(), withBuildSettings(std::move(options))) {}

InferenceBenchmark::InferenceBenchmark(std::shared_ptr<gpu::Accelerator> backend, InferenceOptions options)
    : BasicBenchmark("inference_benchmark", "Inference Benchmark",
                     "Multi-engine inference performance benchmark supporting NVIDIA and AMD GPUs. Currently supports "
                     "vLLM engine."),
      backend_(backend),
      runner_(std::move(backend), std::move(options)) {
  actions_["run_benchmark"] = [this](const ResultMap& kwargs) { return runBenchmark(kwargs); };
}

Result<std::optional<ResultMap>> InferenceBenchmark::runBenchmark(const ResultMap& kwargs) const {
  auto r = runner_.runBenchmark(kwargs);
  if (!r) return fail(r.error());
  return std::optional<ResultMap>(std::move(*r));
}

Status InferenceBenchmark::Validate(const ResultMap& config) const {
  auto configs = parseInferenceBenchmarkConfigs(config);
  if (!configs) return fail(wrap("invalid inference configurations", configs.error()));
  for (size_t i = 0; i < configs->size(); ++i) {
    const auto& c = (*configs)[i];
    if (c.InferenceEngine != "vllm")
      return fail("config[{}]: unsupported inference_engine '{}' (currently only 'vllm' is supported)", i,
                  c.InferenceEngine);
    if (c.TensorParallel < 1 || c.TensorParallel > 8)
      return fail("config[{}]: tp (tensor parallel) must be between 1-8, got: {}", i, c.TensorParallel);
    if (auto st = validateLoadShape(i, c.Concurrency, c.ISL, c.OSL); !st) return st;
    if (!(c.RandomRangeRatio >= 0.0 && c.RandomRangeRatio <= 1.0))
      return fail("config[{}]: random_range_ratio must be between 0.0-1.0, got: {:f}", i, c.RandomRangeRatio);
    // The serving client's random dataset refuses a ratio of 1.0 (its
    // shortest request would be empty).
    if (c.RandomRangeRatio >= 1.0)
      return fail("config[{}]: random_range_ratio must be below 1.0, which the serving client refuses, got: {:f}", i,
                  c.RandomRangeRatio);
    if (c.NumPrompts < 0 || c.NumPrompts > 1000000)
      return fail("config[{}]: num_prompts must be between 1-1000000 (or 0 for default), got: {}", i, c.NumPrompts);
  }
  auto gpu = backend_->Detect();
  if (!gpu) return fail(wrap("GPU detection failed during validation", gpu.error()));
  if (gpu->TotalMemoryMiB > 0) {
    for (size_t i = 0; i < configs->size(); ++i) {
      const auto& c = (*configs)[i];
      if (gpu->GPUCount < c.TensorParallel)
        return fail("config[{}]: tensor parallel size {} exceeds available GPU count {}", i, c.TensorParallel,
                    gpu->GPUCount);
      if (auto why = memoryRuleFailure(c, *gpu))
        return fail("config[{}]: {}. Use a larger GPU or increase tensor parallel size", i, *why);
    }
  }
  log::Info(fmt::format("Inference Benchmark: validation completed successfully ({} configurations)", configs->size()));
  return {};
}

}  // namespace agent::inference
