// The real executable runs the GPU audit in the scripted "test_vettrix_benchmark"
// mode on simulated hosts of 1 and 4 GPUs, with the simulated cuda_memtest,
// the fake nvidia-smi's retirement answers and the simulated torch.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/schema.h"
#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "install_guard.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using agent::testing::printedResults;
using agent::testing::SimHost;

class VettrixMode : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!host_) return;
    host_->expectCleanedUp();
    EXPECT_THAT(agent::testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    if (guard_) {
      EXPECT_THAT(guard_->survivors(), ::testing::IsEmpty()) << "children of the agent outlived it";
    }
  }

  // Runs the scripted audit; returns the one printed action result.
  ResultMap run(const Json& description, std::vector<std::pair<std::string, std::string>> env = {}) {
    host_ = SimHost::make(description);
    if (!host_) return {};
    proc::Options o;
    o.argv = {agent::testing::binaryPath(AGENT_VETTRIX_EXE), "benchmark"};
    guard_.emplace(*host_);
    o.env = guard_->env(host_->agentEnv());
    for (auto& e : env) o.env.push_back(e);
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(8);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    out_ = r->out + r->err;
    EXPECT_EQ(r->exit_code, 0) << out_.substr(0, 4000);
    auto results = printedResults(r->out);
    EXPECT_EQ(results.size(), 1u) << r->out.substr(0, 4000);
    if (results.size() != 1) return {};
    EXPECT_EQ(results[0]["benchmark_id"], "vettrix_benchmark");
    EXPECT_EQ(results[0]["action_name"], "run_benchmark");
    return results[0];
  }

  std::vector<Json> memtestRuns() const {
    std::vector<Json> out;
    for (auto& r : host_->runs("cuda_memtest")) out.push_back(r);
    return out;
  }

  std::optional<SimHost> host_;
  std::optional<agent::testing::InstallGuard> guard_;
  std::string out_;
};

std::vector<std::string> detailNames(const ResultMap& tr) {
  std::vector<std::string> names;
  for (const auto& d : tr["modules"]["memory"]["test_details"]) names.push_back(d["test_name"]);
  return names;
}

TEST_F(VettrixMode, HealthyFourGPUAudit) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4})"));
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_TRUE(action["result"]["timestamp"].is_string());
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(action["result"]), "audit_result.schema.json"), "");
  EXPECT_EQ(tr["summary"]["test_status"], "PASS");
  EXPECT_EQ(tr["summary"]["error_count"], 0);
  EXPECT_EQ(tr["gpu_model"], "multiple");
  EXPECT_EQ(tr["gpu_index"], -1);
  EXPECT_EQ(tr["gpu_indices"], ResultMap::parse("[0, 1, 2, 3]"));
  const ResultMap& details = tr["modules"]["memory"]["test_details"];
  ASSERT_EQ(details.size(), 4u * 2 * 10);
  for (const auto& d : details) EXPECT_EQ(d["status"], "PASS") << d.dump();
  auto names = detailNames(tr);
  EXPECT_THAT(names, ::testing::Contains("GPU3_pass2_Test10 - Memory stress test"));
  EXPECT_EQ(tr["modules"]["memory"]["total_memory_mb"], 4 * 81559);
  const ResultMap& pr = tr["modules"]["page_retirement"];
  EXPECT_EQ(pr["retirement_status"], "NONE");
  EXPECT_EQ(pr["supported"], true);
  EXPECT_EQ(pr["effective_memory_mb"], 4 * 81559);
  EXPECT_EQ(tr["modules"]["dcgm"]["summary"]["test_status"], "PASS");
  EXPECT_EQ(tr["modules"]["dcgm"]["phases"].size(), 3u);
  EXPECT_EQ(tr["modules"]["thermal"]["config_profile"], "vettrix");
  EXPECT_EQ(tr["modules"]["thermal"]["n_gpus"], 4);
  EXPECT_TRUE(tr["modules"]["events"]["abnormal_events"].is_array());
  EXPECT_EQ(memtestRuns().size(), 8u);
  // The churn between the passes ran on every GPU through the simulated torch.
  EXPECT_THAT(out_, ::testing::Not(HasSubstr("Allocation churn between passes skipped")));
}

TEST_F(VettrixMode, FaultsOnSomeGPUsLeaveTheOthersReported) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4, "gpus": [
      {"retired_pages": {"refuse": true}, "remapped_rows": {"uncorrectable": 4, "pending": "Yes"}},
      {"retired_pages": {"retired": {"before": 150, "after": 160}}},
      {"memtest": {"runs": {"2": {"fail_test": 4, "errors": 3, "total_errors": 7}}}},
      {"memory_total_mib": 4096, "memtest": {"runs": {"1": {"hang_in_test": 7}}}}]})"));
  EXPECT_EQ(action["state"], "failed");
  EXPECT_THAT(action["error"].get<std::string>(),
              ::testing::MatchesRegex("one or more GPU runs failed: GPU 3: no successful memory test run: cuda_memtest "
                                      "time limit of 16s exceeded, process group killed: stuck in Test 7 after [0-9]+s"));
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
  EXPECT_EQ(tr["summary"]["error_count"], 7);
  EXPECT_EQ(tr["gpu_indices"], ResultMap::parse("[0, 1, 2, 3]"));
  auto names = detailNames(tr);
  EXPECT_EQ(names.size(), 3u * 20);
  for (const auto& d : tr["modules"]["memory"]["test_details"]) {
    const std::string name = d["test_name"];
    EXPECT_FALSE(name.starts_with("GPU3_")) << name;
    if (name == "GPU2_pass2_Test4 - Moving inversions, random pattern") {
      EXPECT_EQ(d["status"], "FAIL");
    } else {
      EXPECT_EQ(d["status"], "PASS") << name;
    }
  }
  EXPECT_THAT(names, ::testing::Contains("GPU2_pass2_Test4 - Moving inversions, random pattern"));
  // GPU 0 remaps rows (one pending), GPU 1 had 150 retired pages and 10 more during the test.
  const ResultMap& pr = tr["modules"]["page_retirement"];
  EXPECT_EQ(pr["retirement_status"], "HIGH");
  EXPECT_EQ(pr["pre_test_retired_count"], 4 + 150);
  EXPECT_EQ(pr["post_test_retired_count"], 4 + 160);
  EXPECT_EQ(pr["new_retirements"], 10);
  EXPECT_EQ(pr["pending_retirements"], 1);
  EXPECT_DOUBLE_EQ(pr["retired_pages_mb"].get<double>(), 160 * 4.0 / 1024);
  EXPECT_EQ(pr["effective_memory_mb"], 3 * 81559 - 0);
  EXPECT_EQ(tr["modules"]["dcgm"]["summary"]["test_status"], "PASS");
  EXPECT_EQ(tr["modules"]["thermal"]["n_gpus"], 4);  // thermal still covers every index
  EXPECT_THAT(out_, HasSubstr("[GPU 1] Found 150 pre-existing retired pages (0.59 MB)"));
  EXPECT_THAT(out_, HasSubstr("[GPU 1] WARNING: 10 new pages retired during testing"));
  EXPECT_THAT(out_, HasSubstr("[GPU 0] WARNING: 1 pages pending retirement"));
}

TEST_F(VettrixMode, VisibleDevicesChooseTheGPUs) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4})"), {{"CUDA_VISIBLE_DEVICES", "0,1"}});
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(tr["gpu_indices"], ResultMap::parse("[0, 1]"));
  std::vector<int> devices;
  for (const auto& r : memtestRuns()) devices.push_back(r["device"].get<int>());
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(tr["modules"]["thermal"]["n_gpus"], 2);
}

TEST_F(VettrixMode, OneGPUWithATesterThatPrintsJSON) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [
      {"memtest": {"runs": {"any": {"json": true}}}}]})"));
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(tr["gpu_index"], 0);
  EXPECT_EQ(tr["gpu_model"], "NVIDIA H100 80GB HBM3");
  EXPECT_FALSE(tr.contains("gpu_indices"));
  EXPECT_EQ(tr["modules"]["memory"]["cuda_memtest_version"], "1.2.3-json");
  auto names = detailNames(tr);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[0], "pass1_Test0");
  EXPECT_EQ(tr["modules"]["page_retirement"]["retirement_status"], "NONE");
  EXPECT_EQ(tr["modules"]["thermal"]["n_gpus"], 1);
}

TEST_F(VettrixMode, InstallOnlyAndMemtestDisabledShapes) {
  auto install = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"), {{"DEBUG_VETTRIX_INSTALL_ONLY", "1"}});
  ASSERT_EQ(install["state"], "completed");
  const ResultMap& it = install["result"]["test_results"];
  EXPECT_EQ(it["summary"]["test_status"], "SKIP");
  EXPECT_EQ(it["modules"]["memory"]["cuda_memtest_version"], "install-only");
  EXPECT_EQ(it["modules"]["dcgm"]["summary"]["test_status"], "SKIP");
  EXPECT_FALSE(it["modules"].contains("thermal"));
  EXPECT_TRUE(memtestRuns().empty());
  host_->expectCleanedUp();

  auto disabled = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"),
                      {{"DEBUG_VETTRIX_DISABLE_MEMTEST", "1  # DCGM only"}});
  ASSERT_EQ(disabled["state"], "completed");
  const ResultMap& dt = disabled["result"]["test_results"];
  EXPECT_EQ(dt["summary"]["test_status"], "PASS");
  EXPECT_EQ(dt["modules"]["memory"]["cuda_memtest_version"], "disabled-via-env");
  EXPECT_FALSE(dt["modules"].contains("page_retirement"));
  EXPECT_FALSE(dt["modules"].contains("thermal"));
  EXPECT_EQ(dt["modules"]["dcgm"]["summary"]["test_status"], "PASS");  // DCGM alone still runs
  EXPECT_TRUE(memtestRuns().empty());
}

TEST_F(VettrixMode, CrashedTesterOnTheOnlyGPUFailsTheAction) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [
      {"memtest": {"runs": {"1": {"cuda_error_299": true}}}}]})"));
  EXPECT_EQ(action["state"], "failed");
  EXPECT_THAT(action["error"].get<std::string>(), HasSubstr("set DEBUG_VETTRIX_DISABLE_MEMTEST=1"));
  EXPECT_EQ(action["result"], ResultMap::object());
}

}  // namespace
}  // namespace agent
