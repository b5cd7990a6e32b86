// The fine-tuning recipe's pure steps: validation, GPU memory texts,
// parallelism, the run configuration and the training-log metrics.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/paths.h"
#include "benchmark/dgx/llama_finetune.h"
#include "config/settings.h"
#include "ui/steps.h"

namespace agent::dgx {
namespace {

const std::string kToken = "hf_abcdefghijklmnopqrstuvwxyz";

std::string statusText(const Status& st) { return st ? "<ok>" : st.error().message(); }

TEST(Parallelism, CasesOfTheModelTable) {
  struct Case {
    const char* kwargs;
    int64_t gpus, gb;
    ParallelismConfig want;
    const char* error;
  } cases[] = {
      {R"({})", 8, 80, {1, 8, 16}, nullptr},
      {R"({"model_size": "70b", "dtype": "bf16"})", 8, 80, {2, 4, 8}, nullptr},
      {R"({"model_size": "405b", "dtype": "fp8"})", 8, 80, {4, 2, 4}, nullptr},
      {R"({"model_size": "8b", "dtype": "fp16"})", 1, 16, {1, 1, 2}, nullptr},  // no table entry: TP 1
      {R"({"model_size": "8b", "fine_tune_type": "full", "dtype": "bf16"})", 64, 80, {1, 64, 64}, nullptr},
      {R"({"model_size": "70b", "fine_tune_type": "full"})", 128, 80, {2, 64, 32}, nullptr},
      {R"({"model_size": "70b", "dtype": "fp8"})", 2, 24, {},
       "insufficient GPUs: need at least 4 GPUs for 70b fp8 lora\n  Total memory required: 59GB\n  Memory per GPU: 24GB\n"
       "  Minimum TP needed: 4\n  GPUs available: 2"},
      {R"({"model_size": 70, "dtype": ["bf16"]})", 1, 16, {1, 1, 2}, nullptr},  // non-texts fall back to the defaults
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto p = calculateParallelism(ResultMap::parse(c.kwargs), c.gpus, c.gb);
    if (c.error != nullptr) {
      ASSERT_FALSE(p) << c.kwargs;
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << c.kwargs << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.kwargs << " got TP=" << p->TensorParallel << " DP=" << p->DataParallel
                          << " GBS=" << p->GlobalBatchSize;
  }
  testing::LogCapture logs;
  ASSERT_TRUE(calculateParallelism(ResultMap::parse(R"({"model_size": "70b", "dtype": "bf16"})"), 8, 80));
  EXPECT_TRUE(logs.hasMessage("INFO", "Memory check passed: 112GB model split across TP=2 means 56GB per GPU (have 80GB)"));
}

TEST(GPUMemory, TextsInGBAndMiB) {
  struct Case {
    std::string text;
    int64_t want;  // -1: error
  } cases[] = {
      {"80 GB", 80},        {"81920 MiB", 80},     {"81919 MiB", 79}, {"100 MiB", 1},  {"81559", 79},
      {"0 GB", 1},          {"  40   gb ", 40},    {"1024 MB", 1},    {"24 G", 24},    {"N/A", -1},
      {"", -1},             {"80.5 GB", -1},       {"-80 GB", -1},    {"80GB", -1},
  };
  for (const auto& c : cases) {
    auto r = parseGPUMemoryGB({"80 GB", c.text});
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "failed to parse GPU 1 memory: " + c.text);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->at(1), c.want) << c.text;
    }
  }
}

TEST(RunConfig, MaxStepsDurationAndConfig) {
  struct Case {
    const char* kwargs;
    int64_t want;
  } cases[] = {{R"({"max_steps": 100.7})", 100}, {R"({"max_steps": "100"})", 50}, {R"({})", 50},
               {R"({"max_steps": 20})", 20},     {R"({"max_steps": 1e300})", 50}, {R"({"max_steps": null})", 50}};
  for (const auto& c : cases) EXPECT_EQ(maxStepsFrom(ResultMap::parse(c.kwargs)), c.want) << c.kwargs;
  EXPECT_DOUBLE_EQ(reportedDurationSeconds(130), 120);

  auto cfg = buildRunConfig(ResultMap::parse(R"({"dtype": "fp16", "max_steps": 60.2})"), {2, 4, 8}, 8);
  EXPECT_EQ(cfg, ResultMap::parse(R"({"model_size": "8b", "dtype": "fp16", "fine_tune_type": "lora",
      "micro_batch_size": 1, "global_batch_size": 8, "tensor_parallelism": 2, "pipeline_parallelism": 1,
      "max_steps": 60, "sequence_length": 4096, "gpus_per_node": 8})"));
}

class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dgx-stage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_ = {{"HF_TOKEN", kToken}, {"HOME", home_}};
    host_.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    host_.diskSpaceGB = [this](const std::string& path) -> Result<int64_t> {
      diskAsked_ = path;
      if (diskError_) return fail("statfs {}: no such file or directory", path);
      return disk_;
    };
    host_.gpuMemoryTexts = [this]() -> Result<std::vector<std::string>> {
      if (gpuError_) return fail("nvidia-smi not found");
      return gpus_;
    };
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::string Check(const char* kwargs) {
    std::string stage = home_ + "/stage";
    return statusText(validateFinetune(ResultMap::parse(kwargs), stage, host_));
  }

  std::string home_;
  std::map<std::string, std::string> env_;
  FinetuneHost host_;
  int64_t disk_ = 1000;
  bool diskError_ = false, gpuError_ = false;
  std::string diskAsked_;
  std::vector<std::string> gpus_ = std::vector<std::string>(8, "81559 MiB");
};

TEST_F(Validation, RulesInOrder) {
  const std::string tokenText =
      "You need hugging face token to run llama benchmarks. HF_TOKEN appears to be invalid. Get your token from "
      "https://huggingface.co/settings/tokens and set it as environment variable HF_TOKEN";
  struct Case {
    const char* kwargs;
    std::vector<std::string> gpus;
    std::string want;
  } cases[] = {
      {R"({})", {"80 GB"}, "<ok>"},
      {R"({"model_size": "8b", "dtype": "fp16"})", {"16 GB"}, "<ok>"},
      {R"({"model_size": "13b"})", {"80 GB"}, "unsupported model size: 13b. Valid options are: 8b, 70b, 405b"},
      {R"({"model_size": "70b"})", {"80 GB"}, "70b model requires at least 2 GPUs"},
      {R"({"model_size": "405b"})", std::vector<std::string>(4, "80 GB"), "405b model requires at least 8 GPUs"},
      {R"({"model_size": "70b", "fine_tune_type": "full"})", std::vector<std::string>(8, "80 GB"),
       "full fine-tuning of 70b model is not supported on single node"},
      {R"({"model_size": "405b", "fine_tune_type": "full"})", std::vector<std::string>(8, "80 GB"),
       "full fine-tuning of 405b model is not supported"},
      {R"({"model_size": "405b", "dtype": "bf16"})", std::vector<std::string>(8, "80 GB"),
       "405b model with bf16 precision requires multi-node setup"},
      {R"({"fine_tune_type": "full"})", {"80 GB", "23 GB"}, "insufficient GPU VRAM: need at least 24GB per GPU for 8b full (have 23GB)"},
      {R"({})", {"15 GB"}, "insufficient GPU VRAM: need at least 16GB per GPU for 8b lora (have 15GB)"},
      {R"({"model_size": "70b", "dtype": "fp8"})", {"24 GB", "24 GB"},
       "insufficient GPUs: need at least 4 GPUs for 70b fp8 lora\n  Total memory required: 59GB\n  Memory per GPU: 24GB\n"
       "  Minimum TP needed: 4\n  GPUs available: 2"},
      {R"({})", {}, "no GPUs detected"},
      {R"({})", {"80 GB", "lots"}, "failed to parse GPU 1 memory: lots"},
  };
  for (const auto& c : cases) {
    gpus_ = c.gpus;
    EXPECT_EQ(Check(c.kwargs), c.want) << c.kwargs;
  }
  gpus_ = {"80 GB"};
  for (const char* bad : {"hf_short", "xx_abcdefghijklmnopqrstuvwxyz", ""}) {
    env_["HF_TOKEN"] = bad;
    EXPECT_EQ(Check("{}"), tokenText) << bad;
  }
  env_.erase("HF_TOKEN");
  EXPECT_EQ(Check("{}"), tokenText);
  env_["HF_TOKEN"] = kToken;

  // A stage path not there yet is checked at its parent (and then created).
  disk_ = 74;
  std::filesystem::remove_all(home_ + "/stage");
  EXPECT_EQ(Check("{}"), "insufficient disk space at " + home_ + ": available 74GB, required ~75GB for 8b model");
  EXPECT_EQ(Check(R"({"model_size": "70b"})"), "insufficient disk space at " + home_ + "/stage: available 74GB, required ~205GB for 70b model");
  disk_ = 1000;
  diskError_ = true;
  EXPECT_EQ(Check("{}"), "failed to check disk space at " + home_ + "/stage: statfs " + home_ + "/stage: no such file or directory");
  diskError_ = false;
  gpuError_ = true;
  EXPECT_EQ(Check("{}"), "failed to collect GPU info: nvidia-smi not found");
}

// The step lines the terminal program receives for one step.
class StepLines : public ui::MessageSink {
 public:
  StepLines() { ui::SetProgram(this); }
  ~StepLines() override { ui::SetProgram(nullptr); }
  void deliver(ui::Msg msg) override {
    std::lock_guard lock(mu_);
    if (auto* m = std::get_if<ui::StepLogMsg>(&msg)) lines_.emplace_back(m->ID, m->Text);
  }
  std::vector<std::string> of(const ui::StepHandle& step) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, text] : lines_) {
      if (id == step.id()) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

TEST_F(Validation, DefaultStagePathIsCreatedUnderHome) {
  testing::LogCapture logs;
  std::string stage;
  ASSERT_EQ(statusText(validateFinetune(ResultMap::object(), stage, host_)), "<ok>");
  EXPECT_EQ(stage, home_ + "/workspace/benchmark_stage");
  EXPECT_TRUE(std::filesystem::is_directory(stage));
  // Neither the stage path nor its parent existed: the disk check looked at $HOME.
  EXPECT_EQ(diskAsked_, home_);
  EXPECT_TRUE(logs.hasMessage("INFO", "Using default stage path: " + stage));
  EXPECT_TRUE(logs.hasMessage("INFO", "Validation passed: 8 GPUs with 79GB each, will use TP=1, DP=8, GBS=16"));

  // With the terminal program showing, the same lines go under the fine-tuning step.
  config::settings().PlainOutput = false;  // the capture restores it
  StepLines ui_lines;
  ui::DGXFinetuneStep().Add();
  std::string again;
  ASSERT_EQ(statusText(validateFinetune(ResultMap::object(), again, host_)), "<ok>");
  EXPECT_THAT(ui_lines.of(ui::DGXFinetuneStep()),
              ::testing::ElementsAre("Using default stage path: " + stage +
                                         ". Set STAGE_PATH environment variable to customize.",
                                     "Checking disk space at: " + stage + " (required: ~75GB for 8b model)",
                                     "Validation passed: 8 GPUs with 79GB each, will use TP=1, DP=8, GBS=16"));
}

TEST(ConfigInts, GetIntFromConfig) {
  auto cfg = ResultMap::parse(R"({"i": 4096, "f": 16.9, "s": "32", "neg": "-4", "bad": "1x", "big": "99999999999999999999",
      "b": true, "n": null})");
  struct Case {
    const char* key;
    int64_t want;
    const char* error;
  } cases[] = {
      {"i", 4096, nullptr},
      {"f", 16, nullptr},
      {"s", 32, nullptr},
      {"neg", -4, nullptr},
      {"bad", 0, R"(key "bad" value "1x" is not a valid integer: strconv.Atoi: parsing "1x": invalid syntax)"},
      {"big", 0,
       R"(key "big" value "99999999999999999999" is not a valid integer: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"b", 0, R"(key "b" value true is not a valid integer type)"},
      {"n", 0, R"(key "n" value null is not a valid integer type)"},
      {"missing", 0, R"(key "missing" not found in config)"},
  };
  for (const auto& c : cases) {
    auto r = getIntFromConfig(cfg, c.key);
    if (c.error) {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.key << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(TrainingMetrics, CSVOutput) {
  const std::string header = "filename,status,time_mean_seconds,time_std_dev_seconds,max_iteration\n";
  struct Case {
    std::string out;
    double mean, std;
    const char* error;
  } cases[] = {
      {"Found 1 log files\n" + header + "log-a_combined.log,Success,1.234,0.056,\n# Summary: 1 successful", 1.234, 0.056, nullptr},
      {header + "a.log,Failed,,,30\nb.log,Success,2.000,0.100,\n", 2.0, 0.1, nullptr},
      {header + "a.log,Success,x,,\n", 0, 0, nullptr},
      {header + "a.log,Success\nb.log,Success,3.5,0.5,\n", 3.5, 0.5, nullptr},
      {"  \n" + header, 0, 0, "no metrics found in output"},
      {"", 0, 0, "no metrics found in output"},
      {header + "a.log,Failed,,,30\n# Summary: 0 successful", 0, 0, "no successful experiments found"},
      {"Success,1,2,3\n" + std::string("nothing"), 0, 0, "no successful experiments found"},
  };
  for (const auto& c : cases) {
    auto r = parseCSVOutput(c.out);
    if (c.error) {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.out << ": " << r.error().message();
    EXPECT_DOUBLE_EQ(r->Mean, c.mean) << c.out;
    EXPECT_DOUBLE_EQ(r->Std, c.std) << c.out;
  }
}

TEST(TrainingMetrics, DetailedFigures) {
  auto cfg = ResultMap::parse(R"({"sequence_length": 4096, "global_batch_size": 16})");
  auto m = calculateDetailedMetrics({1.234, 0.056}, cfg);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->TrainStepTimeMean, 1.234);
  EXPECT_EQ(m->TokensPerStep, 65536);
  EXPECT_DOUBLE_EQ(m->TokensPerSecond, 65536 / 1.234);
  EXPECT_DOUBLE_EQ(m->TimeTo1TTokensDays, 1e12 / (65536 / 1.234) / 86400);
  EXPECT_DOUBLE_EQ(m->StepTimeCV, 0.056 / 1.234 * 100);
  auto j = to_json(*m);
  EXPECT_EQ(j["tokens_per_step"], 65536);
  EXPECT_TRUE(j.contains("step_time_cv_percent"));

  auto zero = calculateDetailedMetrics({0, 0}, ResultMap::object());
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->TokensPerStep, 0);
  EXPECT_EQ(zero->TokensPerSecond, 0);

  auto noGBS = calculateDetailedMetrics({1, 0}, ResultMap::parse(R"({"sequence_length": 4096})"));
  ASSERT_FALSE(noGBS);
  EXPECT_EQ(noGBS.error().message(), R"(failed to get global_batch_size: key "global_batch_size" not found in config)");
}

std::string nemoLogLines(int from, int to, int last, const char* prefix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += fmt::format(
        "{}Training epoch 0, iteration {}/{} | lr: 3e-05 | global_batch_size: 16 | global_step: {} | reduced_train_loss: 1.2 | "
        "train_step_timing in s: {} | consumed_samples: {}\n",
        prefix, i, last, i, i % 2 == 0 ? "1.0" : "3.0", i * 16);
  }
  return out;
}

TEST(TrainingMetrics, LogWindow) {
  // Iterations 0..49: the window 11..44 has 34 steps alternating 3.0 and 1.0.
  auto ok = parseTrainingLog("NeMo I starting\n" + nemoLogLines(0, 49, 49));
  EXPECT_EQ(ok.State, TrainingLogTiming::Status::Success);
  EXPECT_EQ(ok.Samples, 34u);
  EXPECT_EQ(ok.MaxIteration, 44);
  EXPECT_DOUBLE_EQ(ok.Mean, 2.0);
  EXPECT_DOUBLE_EQ(ok.Std, 1.0);

  // Rank prefixes and blank prefixed lines, as under Slurm.
  auto ranked = parseTrainingLog(nemoLogLines(0, 44, 49, " 0: ") + " 0: \n");
  EXPECT_EQ(ranked.State, TrainingLogTiming::Status::Success);
  EXPECT_DOUBLE_EQ(ranked.Mean, 2.0);

  auto short_run = parseTrainingLog(nemoLogLines(0, 29, 29));
  EXPECT_EQ(short_run.State, TrainingLogTiming::Status::Failed);
  EXPECT_EQ(short_run.MaxIteration, 29);

  // The real capture stops at iteration 125 of 149: outside the window.
  auto real = parseTrainingLog(testing::readFixture("formats/nemo/nemo2_bionemo_esm2_training_lines.log"));
  EXPECT_EQ(real.State, TrainingLogTiming::Status::Failed);
  auto prefixed = parseTrainingLog(testing::readFixture("formats/nemo/nemo2_qwen3_30b_a3b_perf_script_srun_prefixed.log"));
  EXPECT_EQ(prefixed.State, TrainingLogTiming::Status::Failed);
  EXPECT_EQ(prefixed.MaxIteration, 11);
  EXPECT_EQ(prefixed.Samples, 1u);

  EXPECT_EQ(parseTrainingLog(testing::readFixture("formats/nemo/megatron_lm_native_iteration_lines.log")).State,
            TrainingLogTiming::Status::NotTraining);
  EXPECT_EQ(parseTrainingLog("loading the llama checkpoint\nTraceback ...").State, TrainingLogTiming::Status::Failed);
  EXPECT_EQ(parseTrainingLog("hello\n").State, TrainingLogTiming::Status::NotTraining);
}

}  // namespace
}  // namespace agent::dgx
