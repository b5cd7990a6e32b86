// The real executable runs the GPU audit in the scripted "test_vettrix_benchmark"
// mode on simulated hosts of 1 and 4 GPUs, with the simulated cuda_memtest,
// the fake nvidia-smi's retirement answers and the simulated torch.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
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
  ResultMap run(const Json& description, std::vector<std::pair<std::string, std::string>> env = {},
                const std::function<void()>& prepare = {}) {
    host_ = SimHost::make(description);
    if (!host_) return {};
    proc::Options o;
    o.argv = {agent::testing::binaryPath(AGENT_VETTRIX_EXE), "benchmark"};
    guard_.emplace(*host_);
    if (prepare) prepare();
    o.env = guard_->env(host_->agentEnv());
    for (auto& e : env) o.env.push_back(e);
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(8);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    out_ = r->out + r->err;
    auto results = printedResults(r->out);
    EXPECT_EQ(results.size(), 1u) << r->out.substr(0, 4000);
    if (results.size() != 1) return {};
    // A run whose action failed exits 1.
    EXPECT_EQ(r->exit_code, results[0]["state"] == "completed" ? 0 : 1) << out_.substr(0, 4000);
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

// The member at `path`, or null where the result lacks one (a missing key
// is a failed expectation, never a crash).
ResultMap get(const ResultMap& m, std::initializer_list<std::string> path) {
  const ResultMap* at = &m;
  for (const auto& key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return *at;
}

// One detail of a result by its name, or null.
ResultMap detail(const ResultMap& tr, const std::string& name) {
  for (const auto& d : tr["modules"]["memory"]["test_details"]) {
    if (d["test_name"] == name) return d;
  }
  return nullptr;
}

// "pass1_Test4:FAIL:3" for every detail that did not pass, in order.
std::vector<std::string> notPassed(const ResultMap& tr) {
  std::vector<std::string> out;
  for (const auto& d : tr["modules"]["memory"]["test_details"]) {
    if (d["status"] == "PASS") continue;
    const std::string name = d["test_name"];
    out.push_back(fmt::format("{}:{}:{}", name.substr(0, name.find(' ')), d["status"].get<std::string>(),
                              d["error_count"].get<int64_t>()));
  }
  return out;
}

std::string reasons(const ResultMap& tr) {
  std::vector<std::string> out;
  if (tr["summary"].contains("failure_reasons")) {
    for (const auto& r : tr["summary"]["failure_reasons"]) out.push_back(r.get<std::string>());
  }
  return strings::join(out, " | ");
}

// The later tests of a pass that stopped at `last`: "passN_TestK:NOT_RUN:0".
std::vector<std::string> notRunAfter(const std::string& pass, int last) {
  std::vector<std::string> out;
  for (int t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}) {
    if (t > last) out.push_back(fmt::format("{}_Test{}:NOT_RUN:0", pass, t));
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The audit's verdict on the simulated host, one row per way a GPU or the
// tester can go wrong. Every row also checks (TearDown) that no child,
// temporary directory or tester outlived the run.
struct VerdictRow {
  std::string name;
  std::string description;
  std::vector<std::pair<std::string, std::string>> env;
  std::string state;  // the action's state
  std::function<void(const ResultMap& action, const std::string& out, const std::vector<Json>& runs)> check;
};

void PrintTo(const VerdictRow& row, std::ostream* os) { *os << row.name; }

class AuditVerdict : public VettrixMode, public ::testing::WithParamInterface<VerdictRow> {};

TEST_P(AuditVerdict, OnTheSimulatedHost) {
  const VerdictRow& row = GetParam();
  auto action = run(Json::parse(row.description), row.env);
  ASSERT_EQ(action["state"], row.state) << action.dump().substr(0, 4000);
  ASSERT_TRUE(action["result"].contains("test_results")) << action.dump().substr(0, 4000);
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(action["result"]), "audit_result.schema.json"), "");
  const ResultMap& tr = action["result"]["test_results"];
  // Whatever the memory stage found, the other modules ran and are reported.
  EXPECT_TRUE(tr["modules"].contains("page_retirement")) << row.name;
  EXPECT_TRUE(tr["modules"].contains("dcgm")) << row.name;
  EXPECT_TRUE(tr["modules"].contains("thermal")) << row.name;
  row.check(action, out_, memtestRuns());
}

std::vector<std::string> onGPU(int gpu, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fmt::format("GPU{}_{}", gpu, n));
  return out;
}

const std::vector<VerdictRow> kVerdictRows = {
    {"Healthy", R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"memtest": {"free_mib": 40000}}]})", {}, "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>& runs) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "PASS");
       EXPECT_EQ(tr["summary"]["error_count"], 0);
       EXPECT_FALSE(tr["summary"].contains("failure_reasons"));
       EXPECT_EQ(get(tr, {"modules", "memory", "status"}), "PASS");
       EXPECT_THAT(notPassed(tr), ::testing::IsEmpty());
       EXPECT_EQ(tr["modules"]["memory"]["test_details"].size(), 20u);
       // What the tester allocated, not what it was asked for (77920 MB).
       EXPECT_EQ(get(tr, {"modules", "memory", "tested_mb"}), 40000);
       EXPECT_EQ(runs.size(), 2u);
     }},
    {"BadMemoryInPass1",
     R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"memtest": {"runs": {"1": {"bad_memory": {"test": 4, "errors": 3}}}}}]})",
     {}, "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>& runs) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       EXPECT_EQ(tr["summary"]["error_count"], 3);
       EXPECT_EQ(get(tr, {"modules", "memory", "status"}), "FAIL");
       EXPECT_EQ(notPassed(tr), joined({"pass1_Test4:FAIL:3"}, notRunAfter("pass1", 4)));
       EXPECT_THAT(reasons(tr), HasSubstr("3 memory errors in pass1 Test4 (Moving inversions, random pattern)"));
       EXPECT_EQ(runs.size(), 1u);  // a failed first pass ends the memory stage
     }},
    {"BadMemoryInPass2",
     R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"memtest": {"runs": {"2": {"bad_memory": {"test": 6, "errors": 5, "kernel": "move_inv_read"}}}}}]})",
     {}, "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>& runs) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       EXPECT_EQ(tr["summary"]["error_count"], 5);
       EXPECT_EQ(notPassed(tr), joined({"pass2_Test6:FAIL:5"}, notRunAfter("pass2", 6)));
       EXPECT_THAT(reasons(tr), HasSubstr("5 memory errors in pass2 Test6"));
       EXPECT_EQ(detail(tr, "pass1_Test10 - Memory stress test")["status"], "PASS");
       EXPECT_EQ(runs.size(), 2u);
     }},
    {"OneOfTwoGPUsBad",
     R"({"vendor": "nvidia", "gpu_count": 2, "gpus": [{}, {"memtest": {"runs": {"1": {"bad_memory": {"test": 2, "errors": 12}}}}}]})",
     {}, "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>&) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       EXPECT_EQ(tr["summary"]["error_count"], 12);
       EXPECT_EQ(tr["gpu_indices"], ResultMap::parse("[0, 1]"));
       EXPECT_EQ(notPassed(tr), onGPU(1, joined({"pass1_Test2:FAIL:12"}, notRunAfter("pass1", 2))));
       EXPECT_EQ(detail(tr, "GPU0_pass2_Test10 - Memory stress test")["status"], "PASS");
       EXPECT_THAT(reasons(tr), HasSubstr("GPU 1: 12 memory errors in pass1 Test2"));
       EXPECT_THAT(reasons(tr), ::testing::Not(HasSubstr("GPU 0")));
     }},
    {"EmptyOutput",
     R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"memtest": {"runs": {"any": {"silent": true}}}}]})", {}, "failed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>& runs) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       EXPECT_EQ(get(tr, {"modules", "memory", "status"}), "ERROR");
       EXPECT_EQ(notPassed(tr), notRunAfter("pass1", -1));
       EXPECT_THAT(reasons(tr), HasSubstr("memory could not be tested"));
       EXPECT_THAT(get(action, {"error"}).dump(), HasSubstr("memory could not be tested"));
       EXPECT_EQ(runs.size(), 1u);
     }},
    {"CudaErrorMidRun",
     R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"memtest": {"runs": {"1": {"cuda_error": {"test": 6, "code": 1}}}}}]})",
     {}, "failed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>&) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       EXPECT_EQ(tr["summary"]["error_count"], 0);
       EXPECT_EQ(get(tr, {"modules", "memory", "status"}), "ERROR");
       EXPECT_EQ(notPassed(tr), joined({"pass1_Test6:ERROR:0"}, notRunAfter("pass1", 6)));
       EXPECT_THAT(reasons(tr), HasSubstr("CUDA error in Test6 (exit status 1): invalid argument"));
     }},
    {"RetiredAndPendingPages",
     R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"retired_pages": {"retired": {"before": 0, "after": 1200}, "pending": 3}}]})",
     {}, "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>&) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       EXPECT_EQ(get(tr, {"modules", "memory", "status"}), "PASS");
       const ResultMap pr = get(tr, {"modules", "page_retirement"});
       EXPECT_EQ(pr["retirement_status"], "CRITICAL");
       EXPECT_EQ(pr["post_test_retired_count"], 1200);
       EXPECT_EQ(pr["new_retirements"], 1200);
       // The driver says whether pages wait for retirement, not how many.
       EXPECT_EQ(pr["pending_retirements"], 1);
       EXPECT_THAT(reasons(tr), HasSubstr("page retirement CRITICAL"));
       EXPECT_THAT(reasons(tr), HasSubstr("pending"));
     }},
    {"RemappingFailure",
     R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [{"remapped_rows": {"uncorrectable": 14, "failure": "Yes"}}]})", {},
     "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>&) {
       const ResultMap& tr = action["result"]["test_results"];
       EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
       const ResultMap pr = get(tr, {"modules", "page_retirement"});
       EXPECT_EQ(get(pr, {"remapping_failure"}), true);
       EXPECT_EQ(pr["post_test_retired_count"], 14);
       EXPECT_THAT(reasons(tr), HasSubstr("row remapping failure"));
     }},
    {"DCGMSkip", R"({"vendor": "nvidia", "gpu_count": 1, "dcgm": {"version": "3.3.9"}})", {}, "completed",
     [](const ResultMap& action, const std::string&, const std::vector<Json>&) {
       const ResultMap& dcgm = action["result"]["test_results"]["modules"]["dcgm"];
       ASSERT_EQ(dcgm["phases"].size(), 3u);
       EXPECT_FALSE(dcgm["phases"][0].contains("not_run"));
       EXPECT_EQ(get(dcgm["phases"][1], {"not_run"}), ResultMap::parse(R"(["EUD Test"])"));
       EXPECT_EQ(get(dcgm, {"summary", "not_run_count"}), 2);
     }},
    {"HostNamedTokyo", R"({"vendor": "nvidia", "gpu_count": 1, "hostname": "tokyo-1"})", {}, "completed",
     [](const ResultMap&, const std::string& out, const std::vector<Json>&) {
       // "ok" in the host name is no completion: every test is seen running first.
       EXPECT_THAT(out, HasSubstr("Running Test 4 - Moving inversions, random pattern - Memory Test Pass 1"));
       EXPECT_THAT(out, HasSubstr("Test 4 - Moving inversions, random pattern - Memory Test Pass 2 - Completed (took"));
     }},
    {"HostNamedFailover", R"({"vendor": "nvidia", "gpu_count": 1, "hostname": "failover-2"})", {}, "completed",
     [](const ResultMap& action, const std::string& out, const std::vector<Json>&) {
       EXPECT_EQ(action["result"]["test_results"]["summary"]["test_status"], "PASS");
       EXPECT_THAT(out, ::testing::Not(HasSubstr(" - Failed")));
       EXPECT_THAT(out, HasSubstr("Test 10 - Memory stress test - Memory Test Pass 2 - Completed"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, AuditVerdict, ::testing::ValuesIn(kVerdictRows),
                         [](const auto& info) { return info.param.name; });

TEST_F(VettrixMode, VisibleDevicesChooseThePhysicalGPUs) {
  // Indices of CUDA_VISIBLE_DEVICES name physical GPUs: 2 and 3 of four.
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4})"), {{"CUDA_VISIBLE_DEVICES", "2,3"}});
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(tr["gpu_indices"], ResultMap::parse("[2, 3]"));
  std::vector<int> devices;
  for (const auto& r : memtestRuns()) devices.push_back(r["device"].get<int>());
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<int>{2, 2, 3, 3}));
  EXPECT_EQ(tr["modules"]["thermal"]["n_gpus"], 2);
  EXPECT_THAT(detailNames(tr), ::testing::Contains("GPU3_pass2_Test10 - Memory stress test"));
}

TEST_F(VettrixMode, OfflineSetupRunsTheTesterAlreadyBuilt) {
  // A tester built earlier in the agent's base directory (from another
  // revision than this build's), none on the path, passwordless sudo, and the
  // source repository out of reach: set-up cannot rebuild, the built tester serves.
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"), {}, [this] {
    const std::string bin = host_->home() + "/.local/norvane/bin";
    ASSERT_EQ(::system(("mkdir -p '" + bin + "'").c_str()), 0);
    ASSERT_EQ(::rename((host_->bin() + "/cuda_memtest").c_str(), (bin + "/cuda_memtest").c_str()), 0);
    ASSERT_TRUE(fs::write_file(bin + "/cuda_memtest.revision", std::string(40, '0') + "\n"));
    ::unlink((guard_->state() + "/sudo_denied").c_str());
  });
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000) << "\n" << out_.substr(0, 3000);
  EXPECT_EQ(action["result"]["test_results"]["summary"]["test_status"], "PASS");
  EXPECT_EQ(memtestRuns().size(), 2u);
  EXPECT_THAT(out_, HasSubstr("Could not rebuild cuda_memtest"));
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

TEST_F(VettrixMode, UnknownCUDAErrorOnTheOnlyGPUCarriesTheHint) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "gpus": [
      {"memtest": {"runs": {"1": {"cuda_error": {"test": 3, "code": 999, "text": "unknown error", "line": 299}}}}}]})"));
  EXPECT_EQ(action["state"], "failed");
  EXPECT_THAT(action["error"].get<std::string>(), HasSubstr("set DEBUG_VETTRIX_DISABLE_MEMTEST=1"));
  ASSERT_TRUE(action["result"].contains("test_results")) << action.dump().substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(get(tr, {"modules", "memory", "status"}), "ERROR");
  EXPECT_EQ(notPassed(tr), joined({"pass1_Test3:ERROR:0"}, notRunAfter("pass1", 3)));
  // 999 modulo 256: what the tester's exit status shows of cudaErrorUnknown.
  EXPECT_THAT(reasons(tr), HasSubstr("exit status 231"));
}

}  // namespace
}  // namespace agent
