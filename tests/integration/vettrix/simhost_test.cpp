// The audit's action handler in process on a simulated host: "gpu_index"
// picks one GPU, and the per-GPU result comes back without an aggregate.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/simhost.h"
#include "gpu/tests/test_support.h"
#include "config/settings.h"
#include "benchmark/vettrix/vettrix.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using agent::testing::ScopedEnv;
using agent::testing::SimHost;

class OnSimHost : public ::testing::Test {
 protected:
  void TearDown() override {
    if (host_) host_->expectCleanedUp();
    envs_.clear();
    config::settings().PythonPath = saved_python_;
    config::settings().GPUEnv = saved_gpu_;
  }
  bool boot(const Json& description) {
    host_ = SimHost::make(description);
    if (!host_) return false;
    saved_python_ = config::settings().PythonPath;
    saved_gpu_ = config::settings().GPUEnv;
    for (auto& [k, v] : host_->agentEnv()) envs_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    config::settings().PythonPath = host_->python();
    config::settings().GPUEnv = config::GPUEnvType::Nvidia;
    return true;
  }
  std::optional<SimHost> host_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  std::string saved_python_;
  config::GPUEnvType saved_gpu_ = config::GPUEnvType::NoGPU;
};

TEST_F(OnSimHost, GpuIndexPicksOneGPU) {
  ASSERT_TRUE(boot(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4})")));
  VettrixOptions o;
  o.monitor_delay = 500ms;
  VettrixBenchmark bench(o);
  ASSERT_TRUE(bench.Validate(ResultMap::object())) << "validation";
  EXPECT_EQ(bench.cudaMemtestPath(), host_->bin() + "/cuda_memtest");
  auto handler = bench.GetActionHandler("run_benchmark");
  ASSERT_TRUE(handler);
  auto out = (*handler)(ResultMap::parse(R"({"gpu_index": "2"})"));
  ASSERT_TRUE(out && *out) << (out ? "" : out.error().message());
  const ResultMap& tr = (**out)["test_results"];
  EXPECT_EQ(tr["gpu_index"], 2);
  EXPECT_EQ(tr["summary"]["test_status"], "PASS");
  EXPECT_EQ(tr["modules"]["memory"]["test_details"].size(), 20u);
  EXPECT_EQ(tr["modules"]["memory"]["test_details"][0]["test_name"], "pass1_Test0 - Walking 1 bit");
  EXPECT_EQ(tr["modules"]["memory"]["cuda_memtest_version"], "1.2.3");
  EXPECT_EQ(tr["modules"]["thermal"]["n_gpus"], 1);
  for (const auto& r : host_->runs("cuda_memtest")) EXPECT_EQ(r["device"], 2);
  EXPECT_EQ(host_->runs("cuda_memtest").size(), 2u);

  auto beyond = (*handler)(ResultMap::parse(R"({"gpu_index": 7})"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(host_->runs("cuda_memtest").size(), 2u);

  config::settings().GPUEnv = config::GPUEnvType::AMD;
  auto amd = (*handler)(ResultMap::object());
  ASSERT_FALSE(amd);
  EXPECT_EQ(amd.error().message(), "vettrix_benchmark currently supports NVIDIA GPUs only (gpu_env=\"AMD\")");
}

TEST_F(OnSimHost, BothComponentsDisabledFailValidationAndTheAction) {
  ASSERT_TRUE(boot(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})")));
  ScopedEnv memtest("DEBUG_VETTRIX_DISABLE_MEMTEST", "1");
  ScopedEnv dcgm("DEBUG_VETTRIX_DISABLE_DCGM", "1");
  VettrixBenchmark bench;
  const std::string text = "all Vettrix components are disabled via DEBUG_VETTRIX_DISABLE_* flags";
  EXPECT_EQ(bench.Validate(ResultMap::object()).error().message(), text);
  EXPECT_EQ(bench.runBenchmarkAction(ResultMap::object()).error().message(), text);
}

}  // namespace
}  // namespace agent::vettrix
