// Validation of the controller's configurations: ranges, GPU count and the memory rule.

#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "benchmark/inference/inference.h"

namespace agent::inference {
namespace {

class FixedGPU : public gpu::Accelerator {
 public:
  explicit FixedGPU(Result<gpu::GPUInfo> info) : info_(std::move(info)) {}
  std::string BenchmarkScriptName() const override { return "vllm_serve_nvidia.sh"; }
  Result<gpu::GPUInfo> Detect() const override { return info_; }
  Result<std::string> VLLMImage(const gpu::GPUInfo&) const override { return std::string("img"); }

 private:
  Result<gpu::GPUInfo> info_;
};

gpu::GPUInfo Gpu(const char* name, int64_t mib, int64_t count) {
  gpu::GPUInfo g;
  g.GPUName = name;
  g.TotalMemoryMiB = mib;
  g.GPUCount = count;
  return g;
}

std::string Check(const gpu::GPUInfo& gpu, const std::string& kwargs) {
  testing::LogCapture logs;
  InferenceBenchmark b(std::make_shared<FixedGPU>(gpu));
  auto st = b.Validate(ResultMap::parse(kwargs));
  if (st) {
    EXPECT_TRUE(logs.hasMessage("INFO", "Inference Benchmark: validation completed successfully ("));
  }
  return st ? "<ok>" : st.error().message();
}

std::string Configs(const std::string& second) {
  return R"({"configs": [{"concurrency": 1, "isl": 128, "osl": 128}, )" + second + "]}";
}

TEST(Validate, RangesNameTheFirstOffendingConfig) {
  auto h100 = Gpu("NVIDIA H100 80GB HBM3", 81559, 2);
  struct Case {
    std::string second;
    std::string want;
  } cases[] = {
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "model": "a/b"})", "<ok>"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "num_prompts": 0})", "<ok>"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "inference_engine": "sglang"})",
       "config[1]: unsupported inference_engine 'sglang' (currently only 'vllm' is supported)"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "tp": 9})", "config[1]: tp (tensor parallel) must be between 1-8, got: 9"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "tp": 0})", "config[1]: tp (tensor parallel) must be between 1-8, got: 0"},
      {R"({"concurrency": 0, "isl": 1, "osl": 1})", "config[1]: concurrency must be between 1-10000, got: 0"},
      {R"({"concurrency": 10001, "isl": 1, "osl": 1})", "config[1]: concurrency must be between 1-10000, got: 10001"},
      {R"({"concurrency": 1, "isl": 131073, "osl": 1})",
       "config[1]: isl (input sequence length) must be between 1-131072, got: 131073"},
      {R"({"concurrency": 1, "isl": 1, "osl": -1})",
       "config[1]: osl (output sequence length) must be between 1-131072, got: -1"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "random_range_ratio": 1.5})",
       "config[1]: random_range_ratio must be between 0.0-1.0, got: 1.500000"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "random_range_ratio": 1.0})",
       "config[1]: random_range_ratio must be below 1.0, which the serving client refuses, got: 1.000000"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "random_range_ratio": 0.99})", "<ok>"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "num_prompts": 1000001})",
       "config[1]: num_prompts must be between 1-1000000 (or 0 for default), got: 1000001"},
      {R"({"concurrency": 1, "isl": 1, "osl": 1, "tp": 4})",
       "config[1]: tensor parallel size 4 exceeds available GPU count 2"},
      {R"({"isl": 1, "osl": 1})", "invalid inference configurations: config[1].concurrency: value is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(h100, Configs(c.second)), c.want) << c.second;
}

TEST(Validate, MemoryRule) {
  auto gb80 = Gpu("NVIDIA H100 80GB HBM3", 80 * 1024, 2);
  auto gb24 = Gpu("NVIDIA L4", 24 * 1024, 2);
  const std::string gpt = R"({"model": "openai/gpt-oss-120b", "concurrency": 1, "isl": 1, "osl": 1)";
  EXPECT_EQ(Check(gb80, gpt + "}"), "<ok>");
  EXPECT_EQ(Check(gb24, gpt + "}"),
            "config[0]: model 'openai/gpt-oss-120b' requires ~40GB VRAM per GPU (with tp=1), but NVIDIA L4 has only "
            "~21GB available after CUDA overhead. Use a larger GPU or increase tensor parallel size");
  EXPECT_EQ(Check(gb24, gpt + R"(, "tp": 2})"), "<ok>");  // 20 GB per GPU
  EXPECT_EQ(Check(Gpu("small", 22 * 1024, 2), gpt + R"(, "tp": 2})"),
            "config[0]: model 'openai/gpt-oss-120b' requires ~20GB VRAM per GPU (with tp=2), but small has only ~19GB "
            "available after CUDA overhead. Use a larger GPU or increase tensor parallel size");
  // Models outside the table are never refused for memory; an unknown memory size skips both checks.
  EXPECT_EQ(Check(Gpu("tiny", 1024, 1), R"({"model": "x/y", "concurrency": 1, "isl": 1, "osl": 1})"), "<ok>");
  EXPECT_EQ(Check(Gpu("?", 0, 1), gpt + R"(, "tp": 8})"), "<ok>");
  // Need rounded up per GPU: 3 GB over tp 2 is 2 GB each.
  EXPECT_EQ(memoryRuleFailure({.Model = "deepseek-ai/DeepSeek-Coder-1.3B", .TensorParallel = 2}, Gpu("g", 3072 + 2047, 2)),
            "model 'deepseek-ai/DeepSeek-Coder-1.3B' requires ~2GB VRAM per GPU (with tp=2), but g has only ~1GB "
            "available after CUDA overhead");
}

TEST(Validate, DetectionFailure) {
  testing::LogCapture logs;
  InferenceBenchmark b(std::make_shared<FixedGPU>(std::unexpected(Error("nvidia-smi not found"))));
  auto st = b.Validate(ResultMap::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GPU detection failed during validation: nvidia-smi not found");
  EXPECT_EQ(b.GetID(), "inference_benchmark");
  EXPECT_EQ(b.GetName(), "Inference Benchmark");
}

}  // namespace
}  // namespace agent::inference
