// The fine-tuning job's command line and environment, and the carried recipe
// run with the simulated NeMo (tests/fakes/nemo_sim) by this machine's Python.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "benchmark/dgx/finetune_benchmark.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"

namespace agent::dgx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kHFToken = "hf_abcdefghijklmnopqrstuvwxyz";

TEST(FinetuneJob, ArgumentsCarryTheComputedParallelismAndNoToken) {
  ResultMap config = buildRunConfig(ResultMap::parse(R"({"model_size": "70b", "dtype": "bf16", "max_steps": 60.9})"),
                                    {2, 4, 8}, 8);
  auto args = recipeArguments(config, "/s", "/s/logs/experiments/r");
  EXPECT_THAT(args, ElementsAre("-m", "70b", "-c", "bf16", "-f", "lora", "-mbs", "1", "-gbs", "8", "-tp", "2", "-pp", "1",
                                "-s", "60", "-l", "/s/logs/experiments/r", "-nh", "/s/HF_ckpt", "-ng", "8"));
  for (const auto& [k, v] : jobEnvironment("/s", "/r")) {
    EXPECT_NE(k, "HF_TOKEN");
    if (k == "NEMORUN_HOME") {
      EXPECT_EQ(v, "/r");
    } else if (k == "HF_HOME" || k == "NEMO_HOME") {
      EXPECT_EQ(v, "/s/HF_ckpt");
    }
  }
}

class Recipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("dgx-recipe-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    for (const auto& f : finetuneRecipeFiles()) ASSERT_TRUE(fs::write_file(dir_ + "/" + f.name, f.text, 0755));
  }
  void TearDown() override { (void)fs::remove_all(dir_); }

  proc::Outcome run(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"python3", dir_ + "/llama3_finetune_local.py", "-m", "8b", "-c", "fp8", "-f",
                                     "lora", "-gbs", "4", "-tp", "1", "-pp", "1", "-s", "50", "-l", dir_ + "/run",
                                     "-nh", dir_ + "/HF_ckpt", "-ng", "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc::Options o = proc::Options::tool(argv, std::chrono::minutes(2), proc::Capture::Combined);
    o.cwd = dir_;
    o.env = {{"PYTHONPATH", testing::fakesDir() + "/nemo_sim"}, {"STAGE_PATH", dir_}};
    for (auto& e : env) o.env.push_back(e);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r);
    return r ? *r : proc::Outcome{};
  }
  std::string dir_;
};

TEST_F(Recipe, ReadsTheTokenFromTheEnvironmentAndTrainsWithTheGivenParallelism) {
  auto r = run({{"HF_TOKEN", kHFToken}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Training epoch 0, iteration 49/49"));
  EXPECT_THAT(r.out, HasSubstr("TP=1 PP=1 DP=2 MBS=1 GBS=4 steps=50 GPUs=2"));
  auto rec = json::parse(*fs::read_file(dir_ + "/.sim/record.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["tensor_parallel"], 1);
  EXPECT_EQ((*rec)["global_batch_size"], 4);
  EXPECT_EQ((*rec)["precision"], "bf16-mixed+fp8");
  // Packed sequences of the configured length: every step trains GBS x 4096 tokens.
  EXPECT_EQ((*rec)["seq_length"], 4096);
  EXPECT_EQ((*rec)["packed_sequence_size"], 4096);
  // The trainer found the token in its environment.
  EXPECT_EQ((*rec)["hf_token_sha256"].get<std::string>().size(), 64u);
  EXPECT_THAT((*rec)["cmdline"].get<std::string>(), ::testing::Not(HasSubstr("hf_")));
}

// NeMo-Run reports each job's state as torchx's AppState, UNKNOWN for most
// finished jobs of the local executor; only a failed (or never launched) job
// fails the run, and the message names it.
TEST_F(Recipe, JobStatesAsNeMoRunReportsThem) {
  struct Case {
    const char* scenario;
    int exit_code;
    const char* failed;  // the error's task list; null: success
  } cases[] = {
      {R"({"status": "unknown"})", 0, nullptr},
      {R"({"status": "known"})", 0, nullptr},
      {R"({"status": "known", "fail_task": "import_ckpt"})", 1, "import_ckpt"},
      {R"({"status": "unknown", "fail_task": "import_ckpt"})", 1, "import_ckpt"},
      {R"({"status": "unknown", "mode": "crash"})", 1, "finetune"},
      {R"({"status": "known", "mode": "crash"})", 1, "finetune"},
  };
  ASSERT_EQ(::mkdir((dir_ + "/.sim").c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(fs::write_file(dir_ + "/.sim/scenario.json", c.scenario));
    auto r = run({{"HF_TOKEN", kHFToken}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    if (c.failed) {
      EXPECT_THAT(r.out, HasSubstr(std::string("error: experiment tasks failed: ") + c.failed + "\n"));
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Fine-tuning finished")));
    } else {
      EXPECT_THAT(r.out, HasSubstr("Training epoch 0, iteration 49/49"));
      EXPECT_THAT(r.out, HasSubstr("Fine-tuning finished"));
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("experiment tasks failed")));
    }
  }
}

TEST_F(Recipe, RefusesToStartWithoutAToken) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.out, HasSubstr("no Hugging Face token: set HF_TOKEN"));
  // A token on the command line is still taken, for hand-run jobs.
  auto given = run({}, {"-hf", kHFToken});
  EXPECT_EQ(given.exit_code, 0) << given.out;
}

}  // namespace
}  // namespace agent::dgx
