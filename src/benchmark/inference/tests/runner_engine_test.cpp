// The inference action's container work against a real engine (a private
// Podman service, tests/fakes/containers): the set-up container, one
// container per configuration watched through its phase markers, stalls,
// failures and time limits, with waits shortened to seconds. The serving
// script here is a stand-in that behaves as the model name asks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/tls.h"
#include "benchmark/inference/inference.h"
#include "benchmark/inference/runner.h"
#include "containers/containers.h"
#include "ui/tests/step_budgets.h"
#include "test_engine.h"
#include "util/fs.h"

namespace agent::inference {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using agent::testing::TestEngine;
using nlohmann::json;

constexpr const char* kImage = "localhost/agent-test/inference-sim:1";

// Behaves as $MODEL asks; writes the client's result file like the real one.
constexpr const char* kServe = R"SH(#!/bin/bash
echo "##PHASE:env_setup:start##"
echo "##PHASE:env_setup:end##"
case "$MODEL" in
  sim/stall)
    echo "##PHASE:server_starting:start##"
    while true; do echo "loading weights" >&2; sleep 0.2; done ;;
  sim/slow)
    echo "##PHASE:server_starting:start##"
    while true; do echo "tick"; sleep 0.2; done ;;
  sim/fail)
    for ((i = 0; i < 300; i++)); do echo "line $i of a long log that fills the output"; done
    echo "server crashed" >&2
    exit 3 ;;
  sim/noresult)
    exit 0 ;;
esac
echo "##PHASE:server_starting:start##"
sleep 1
echo "##PHASE:server_starting:end##"
echo "##PHASE:dep_install:start##"
echo "##PHASE:dep_install:end##"
echo "##PHASE:benchmark_running:start##"
echo "##PHASE:custom:start##"
printf '{"output_throughput": %s.5678, "total_input_tokens": %s, "total_output_tokens": %s, "median_ttft_ms": "%s"}' \
  "$CONC" "$ISL" "${NUM_PROMPTS:-0}" "$RANDOM_RANGE_RATIO" >"/workspace/${RESULT_FILENAME}.json"
echo "##PHASE:benchmark_running:end##"
)SH";

class SimGPU : public gpu::Accelerator {
 public:
  explicit SimGPU(std::string image) : image_(std::move(image)) {}
  std::string BenchmarkScriptName() const override { return "sim_serve.sh"; }
  Result<gpu::GPUInfo> Detect() const override {
    gpu::GPUInfo g;
    g.GPUName = "NVIDIA H100 80GB HBM3";
    g.GPUFamily = "h100";
    g.Arch = "x86_64";
    g.HostRuntimeVersion = "12.4";
    g.TotalMemoryMiB = 81559;
    g.GPUCount = 2;
    return g;
  }
  Result<std::string> VLLMImage(const gpu::GPUInfo&) const override { return image_; }

 private:
  std::string image_;
};

TestEngine* g_engine = nullptr;
std::string g_skip, g_error;
testing::TlsWorkspace* g_tls = nullptr;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto e = TestEngine::Start({.registry = true}, &g_skip);
    if (!e) {
      if (g_skip.empty()) g_error = e.error().message();
      return;
    }
    engine_ = std::move(*e);
    engine_->Export();
    ::setenv("DOCKER_HOST", engine_->url().c_str(), 1);
    if (auto s = testing::BuildImage(*engine_, kImage); !s) {
      g_error = "building the image: " + s.error().message();
      return;
    }
    g_engine = engine_.get();
    g_tls = new testing::TlsWorkspace("inference_runner_hub");
  }
  void TearDown() override {
    delete g_tls;
    g_tls = nullptr;
    g_engine = nullptr;
    engine_.reset();
    ::unsetenv("DOCKER_HOST");
  }

 private:
  std::unique_ptr<TestEngine> engine_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

InferenceOptions Fast() {
  InferenceOptions o;
  o.poll = std::chrono::milliseconds(200);
  o.note_every = std::chrono::seconds(1);
  o.setup_limit = std::chrono::seconds(60);
  o.run_limit = std::chrono::seconds(60);
  o.stall_timeout = std::chrono::seconds(4);
  o.pull_stall = std::chrono::seconds(30);
  o.probe_limit = std::chrono::seconds(60);
  o.monitor_delay = std::chrono::milliseconds(0);
  o.use_gpu = false;
  return o;
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_NE(g_engine, nullptr) << "the test engine did not start: " << g_error;
    config::settings().GPUEnv = config::GPUEnvType::Nvidia;
    std::vector<std::string> names = {kSetupContainer};
    for (int i = 0; i < 8; ++i) names.push_back(configContainerName(i));
    containers::engine().RemoveContainers(names);
    hub_ = g_tls->serve(json::array({
        {{"method", "GET"}, {"path", "/api/models/sim/fast"},
         {"json", {{"sha", "0123456789abcdef"}, {"safetensors", {{"total", 494032768}}},
                   {"config", {{"architectures", {"Qwen2ForCausalLM"}}}}}}},
        {{"method", "GET"}, {"path", "/api/models/sim/missing"}, {"status", 404}, {"json", {{"error", "nope"}}}},
        {{"method", "GET"}, {"path", "*"}, {"status", 500}, {"body", "hub down"}},
    }));
    HubSettings h;
    h.base_url = "https://localhost:" + std::to_string(hub_.port());
    h.extra_ca_bundle = g_tls->chain().path("root");
    setHubSettings(h);
  }
  void TearDown() override { setHubSettings(defaultHubSettings()); }

  // A results directory with the scripts, plus the stand-in serving script.
  InferenceSetupContext Context(const InferenceRunner& r) {
    auto dir = r.setupResultsDirectory();
    EXPECT_TRUE(dir) << dir.error().message();
    EXPECT_TRUE(fs::write_file(dir->path() + "/inference_setup/sim_serve.sh", kServe, 0755));
    ::chmod((dir->path() + "/inference_setup/sim_serve.sh").c_str(), 0755);
    InferenceSetupContext ctx;
    ctx.ImageRef = kImage;
    ctx.EngineVersion = "0.10.1+sim";
    ctx.ResultsDir = dir->path();
    ctx.GPUInfo = *SimGPU(kImage).Detect();
    ctx.ImagePullDurationS = 1.23456789;
    ctx.SetupDurationS = 2;
    ctx.SetupDuration = 3.23456789;
    ctx.Results = std::move(*dir);
    return ctx;
  }
  static EngineInferenceConfig Config(const std::string& model, int64_t tp = 1) {
    return {.InferenceEngine = "vllm", .Model = model, .TensorParallel = tp, .Concurrency = 4, .ISL = 128,
            .OSL = 64, .RandomRangeRatio = 0.5, .NumPrompts = 0};
  }

  testing::LogCapture logs;
  testing::PyServer hub_;
};

TEST_F(Runner, ConfigurationsRunSkipAndLeaveOnlyTheLastContainer) {
  InferenceRunner r(std::make_shared<SimGPU>(kImage), Fast());
  auto ctx = Context(r);
  auto c3 = Config("sim/fast");
  c3.NumPrompts = 7;
  c3.ModelVersion = "pinned";
  ResultMap out = r.run(ctx, {Config("sim/fast"), Config("sim/fast", 4), Config("sim/missing"), Config("sim/down"), c3});

  const ResultMap& full = out["full_results"];
  ASSERT_EQ(full.size(), 5u) << out.dump(2);
  const ResultMap& first = full["config_0_tp1_c4_isl128_osl64"];
  ASSERT_TRUE(first.contains("metrics")) << first.dump(2);
  EXPECT_EQ(first["metrics"]["output_token_throughput"], 4.5678);
  EXPECT_EQ(first["metrics"]["total_input_tokens"], 128);
  EXPECT_EQ(first["metrics"]["total_output_tokens"], 0);  // NUM_PROMPTS not passed for 0
  EXPECT_EQ(first["metrics"]["median_ttft_ms"], 0.0);    // given as text
  const ResultMap& pt = first["phase_timing"];
  for (const char* p : {"env_setup", "server_starting", "dep_install", "benchmark_running"})
    EXPECT_TRUE(pt.contains(p) && pt[p].contains("duration_seconds")) << p << " " << pt.dump();
  EXPECT_FALSE(pt.contains("custom"));
  EXPECT_GT(pt["total_duration_seconds"].get<double>(), 0.0);

  EXPECT_EQ(full["config_1_tp4_c4_isl128_osl64"]["error"], "tensor parallel size 4 exceeds available GPU count 2");
  EXPECT_THAT(full["config_2_tp1_c4_isl128_osl64"]["error"].get<std::string>(),
              StartsWith("model \"sim/missing\" is not usable for LLM Benchmarks (model \"sim/missing\" not found on "
                         "HuggingFace Hub, or "));
  EXPECT_THAT(full["config_2_tp1_c4_isl128_osl64"]["error"].get<std::string>(),
              HasSubstr("); you need a model registered on the HuggingFace Hub to run LLM Benchmarks"));
  // A Hub outage only costs the metadata.
  ASSERT_TRUE(full["config_3_tp1_c4_isl128_osl64"].contains("metrics"));
  EXPECT_EQ(out["model_info"]["config_3_tp1_c4_isl128_osl64"], ResultMap::parse(R"({"model_name": "sim/down",
      "inference_engine": "vllm", "inference_engine_version": "0.10.1+sim"})"));
  EXPECT_EQ(out["model_info"]["config_0_tp1_c4_isl128_osl64"], ResultMap::parse(R"({"model_name": "sim/fast",
      "model_version": "01234567", "model_size": "494M", "model_architecture": "Qwen2ForCausalLM",
      "inference_engine": "vllm", "inference_engine_version": "0.10.1+sim"})"));
  EXPECT_EQ(out["model_info"]["config_4_tp1_c4_isl128_osl64"]["model_version"], "pinned");
  EXPECT_EQ(full["config_4_tp1_c4_isl128_osl64"]["metrics"]["total_output_tokens"], 7);
  EXPECT_EQ(out["model_info"].size(), 3u);

  EXPECT_EQ(out["summary"]["config_1_tp4_c4_isl128_osl64"]["error"], full["config_1_tp4_c4_isl128_osl64"]["error"]);
  EXPECT_EQ(out["summary"]["config_0_tp1_c4_isl128_osl64"]["output_token_throughput"], 4.5678);
  EXPECT_EQ(out["timing"]["image_pull_duration_seconds"], 1.2346);
  EXPECT_EQ(out["timing"]["setup_total_duration_seconds"], 3.2346);
  EXPECT_EQ(out["image"], kImage);
  EXPECT_EQ(out["gpu_info"]["gpu_name"], "NVIDIA H100 80GB HBM3");

  // Only the last configuration's container is left, stopped.
  // Also the first one, though the configurations just before the last were skipped or failed.
  for (int i : {0, 1, 2, 3}) EXPECT_FALSE(containers::engine().GetContainerExitCode(configContainerName(i))) << i;
  auto last = containers::engine().GetContainerExitCode(configContainerName(4));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(last->Exited);
  EXPECT_EQ(last->Code, 0);
  (void)ctx.Results.remove();
  EXPECT_FALSE(fs::exists(ctx.ResultsDir));
}

TEST_F(Runner, FailuresEndWithTheirTextAndLogs) {
  InferenceRunner r(std::make_shared<SimGPU>(kImage), Fast());
  auto ctx = Context(r);
  struct Case {
    const char* model;
    std::vector<std::string> want;
  } cases[] = {
      {"sim/stall", {"inference benchmark failed: stall detected: no new log output for 4s (stuck in phase: "
                     "server_starting)\nStdout:\n", "loading weights"}},
      {"sim/fail", {"inference benchmark failed: container exited with code 3\nStdout:\n...(truncated)\n",
                    "line 299 of a long log", "\n\nStderr:\nserver crashed"}},
      {"sim/noresult", {"failed to parse benchmark results: failed to read result file " + ctx.ResultsDir +
                        "/benchmark_2.json: "}},
  };
  std::vector<EngineInferenceConfig> configs;
  for (const auto& c : cases) configs.push_back(Config(c.model));
  ResultMap out = r.run(ctx, configs);
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "config_" + std::to_string(i++) + "_tp1_c4_isl128_osl64";
    ASSERT_TRUE(out["full_results"][name].contains("error")) << name << out.dump(2);
    std::string err = out["full_results"][name]["error"];
    EXPECT_THAT(err, StartsWith(c.want.front())) << err;
    for (const auto& w : c.want) EXPECT_THAT(err, HasSubstr(w));
    EXPECT_LT(err.size(), 9000u);
  }
  EXPECT_TRUE(out["model_info"].empty());
  EXPECT_EQ(out["timing"]["benchmark_duration_seconds"], 0.0);
  (void)ctx.Results.remove();
}

TEST_F(Runner, TimeLimit) {
  InferenceOptions o = Fast();
  o.run_limit = std::chrono::seconds(3);
  o.stall_timeout = std::chrono::seconds(60);
  InferenceRunner r(std::make_shared<SimGPU>(kImage), o);
  auto ctx = Context(r);
  auto begin = std::chrono::steady_clock::now();
  std::optional<ui::testing::StepBudgets> budgets(std::in_place);
  ResultMap out = r.run(ctx, {Config("sim/slow")});
  const std::vector<int64_t> shown = budgets->seconds();
  budgets.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(3));
  // While the server ran, the step counted down to the run's limit, then showed none.
  EXPECT_EQ(shown, (std::vector<int64_t>{3, 0}));
  std::string err = out["full_results"]["config_0_tp1_c4_isl128_osl64"]["error"];
  EXPECT_THAT(err, StartsWith("inference benchmark failed: timeout: container did not complete within 3s (last phase: "
                              "server_starting)\nStdout:\n"));
  EXPECT_TRUE(logs.hasMessage("DEBUG", "Waiting for container inference-benchmark-0... ("));
  containers::engine().RemoveContainers({configContainerName(0)});
  (void)ctx.Results.remove();
}

TEST_F(Runner, SetupHealthCheckFailureExitsTen) {
  // The plain image has no GPU tool: the set-up chain exits 10.
  std::string ref = g_engine->registry() + "/inference-sim:1";
  auto pushed = g_engine->PodmanOK({"push", "--tls-verify=false", kImage, ref});
  ASSERT_TRUE(pushed) << pushed.error().message();
  InferenceRunner r(std::make_shared<SimGPU>(ref), Fast());
  auto ctx = r.setup("vllm");
  ASSERT_FALSE(ctx);
  std::string err = ctx.error().message();
  EXPECT_THAT(err, StartsWith("container setup failed: inference setup failed: container exited with code 10\n Host CUDA "
                              "version: \"12.4\"\n Container CUDA version: \"\"\n Stdout: \n"))
      << err;
  EXPECT_THAT(err, HasSubstr("No GPU management tool found (rocm-smi or nvidia-smi required)."));
  EXPECT_FALSE(containers::engine().GetContainerExitCode(kSetupContainer));  // removed
  EXPECT_TRUE(logs.hasMessage("ERROR", "failed to read CUDA version from container (non-fatal): "));
  EXPECT_TRUE(logs.hasMessage("ERROR", "failed to read vllm version from container (non-fatal): "));

  auto other = r.setup("sglang");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "container setup failed: unsupported inference engine: sglang");
}

}  // namespace
}  // namespace agent::inference
