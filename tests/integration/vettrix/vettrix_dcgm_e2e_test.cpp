// The real executable runs the DCGM diagnostics of the GPU audit in the
// scripted "test_vettrix_dcgm_benchmark" mode (the memory test turned off) on
// simulated hosts whose dcgmi replays the captured reports and whose
// nv-hostengine answers only while it runs; and the whole audit
// ("test_vettrix_benchmark") interrupted in each of its phases.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "install_guard.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using agent::testing::printedResults;
using agent::testing::SimHost;

class DCGMMode : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!host_) return;
    host_->expectCleanedUp();
    EXPECT_THAT(agent::testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    if (guard_) {
      EXPECT_THAT(guard_->survivors(), ::testing::IsEmpty()) << "children of the agent outlived it";
    }
  }

  ResultMap run(const Json& description, std::vector<std::pair<std::string, std::string>> env = {}) {
    if (!host_) host_ = SimHost::make(description);
    if (!host_) return {};
    proc::Options o;
    o.argv = {agent::testing::binaryPath(AGENT_VETTRIX_DCGM_EXE), "benchmark"};
    guard_.emplace(*host_);
    o.env = guard_->env(host_->agentEnv());
    o.env.emplace_back("DEBUG_VETTRIX_DISABLE_MEMTEST", "1");
    for (auto& e : env) o.env.push_back(e);
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(8);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    out_ = r->out + r->err;
    auto results = printedResults(r->out);
    EXPECT_EQ(results.size(), 1u) << out_.substr(0, 4000);
    if (results.size() != 1) return {};
    return results[0];
  }

  std::vector<std::string> phaseNames(const ResultMap& dcgm) {
    std::vector<std::string> names;
    for (const auto& p : dcgm["phases"]) names.push_back(p["name"]);
    return names;
  }

  std::optional<SimHost> host_;
  std::optional<agent::testing::InstallGuard> guard_;
  std::string out_;
};

TEST_F(DCGMMode, ThreePhasesOnAHealthyHostWithAPrivateEngine) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4})"));
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000) << out_.substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(tr["summary"]["test_status"], "PASS");
  EXPECT_EQ(tr["modules"]["memory"]["cuda_memtest_version"], "disabled-via-env");
  const ResultMap& dcgm = tr["modules"]["dcgm"];
  EXPECT_EQ(dcgm["dcgm_profile"], "forensic");
  EXPECT_EQ(dcgm["dcgm_version"], "dcgmi  version: 4.2.3");
  EXPECT_EQ(dcgm["driver_version"], "550.54.14");
  EXPECT_EQ(dcgm["summary"]["test_status"], "PASS");
  EXPECT_EQ(dcgm["summary"]["error_count"], 0);
  EXPECT_THAT(phaseNames(dcgm), ElementsAre("preflight", "long_diagnostics", "memtest_full"));
  EXPECT_EQ(dcgm["phases"][0]["command"], "dcgmi diag -r 1 -j -i 0,1,2,3");
  EXPECT_THAT(dcgm["phases"][2]["command"].get<std::string>(),
              ::testing::StartsWith("dcgmi diag -r 4 -j -i 0,1,2,3 -p memtest.test0=true;"));
  for (const auto& p : dcgm["phases"]) {
    EXPECT_EQ(p["status"], "PASS") << p.dump();
    EXPECT_FALSE(p["tests"].empty()) << p.dump();
  }
  // The engine the agent started for the run, in its own directory, is gone.
  auto engines = host_->runs("nv-hostengine");
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_THAT(engines[0]["cwd"].get<std::string>(), HasSubstr("vettrix-hostengine-"));
}

// Interrupted in any phase of the audit, it is not submitted as completed
// with a verdict made of the killed phase and the ones never run: it is
// reported as interrupted, with no result, however slowly the error tracker
// answers; nothing of the run is left (TearDown).
struct InterruptRow {
  const char* name;
  const char* exe;          // the scripted build
  const char* description;  // the host
  bool memtest_disabled;    // the DCGM-only build runs without the memory test
  // The phase is running once this many runs of the role were recorded (a
  // hanging fake records its hanging child as well).
  const char* role;
  size_t runs;
  int sig;
  int tracker_delay_ms;  // how long the error tracker takes to answer; -1: no tracker
};

void PrintTo(const InterruptRow& row, std::ostream* os) { *os << row.name; }

class InterruptedAudit : public DCGMMode, public ::testing::WithParamInterface<InterruptRow> {};

// The agent's own limit once interrupted is 20 s; the rest is room for a busy machine.
constexpr auto kEndsWithin = std::chrono::seconds(40);

TEST_P(InterruptedAudit, IsReportedAsInterruptedOnlyAndLeavesNothing) {
  const InterruptRow& row = GetParam();
  host_ = SimHost::make(Json::parse(row.description));
  ASSERT_TRUE(host_);
  guard_.emplace(*host_);
  std::optional<agent::testing::PyServer> tracker;
  const std::string servers = host_->tmp() + "/../tracker";
  if (row.tracker_delay_ms >= 0) {
    ASSERT_EQ(::mkdir(servers.c_str(), 0700), 0);
    Json routes = Json::array(
        {{{"method", "POST"}, {"path", "*"}, {"json", {{"id", "0"}}}, {"delay_ms", row.tracker_delay_ms}}});
    ASSERT_TRUE(fs::write_file(servers + "/routes.json", routes.dump()));
    tracker = agent::testing::PyServer::start({agent::testing::fakesDir() + "/tls/server.py", "--routes",
                                               servers + "/routes.json", "--record", servers + "/record.json",
                                               "--port", std::to_string(VX_TRACKER_PORT)},
                                              servers + "/record.json");
  }
  proc::Options o;
  o.argv = {agent::testing::binaryPath(row.exe), "benchmark"};
  o.env = guard_->env(host_->agentEnv());
  if (row.memtest_disabled) o.env.emplace_back("DEBUG_VETTRIX_DISABLE_MEMTEST", "1");
  o.cwd = host_->tmp();
  o.timeout = std::chrono::minutes(8);
  auto started = proc::Child::start(std::move(o));
  ASSERT_TRUE(started) << started.error().message();
  auto& child = *started;
  auto running = [&] {
    if (std::string(row.role) != "dcgmi") return host_->runs(row.role).size() >= row.runs;
    for (const auto& r : host_->runs("dcgmi")) {
      if (r["args"].dump().find("diag") != std::string::npos) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!running() && !child->wait_for(std::chrono::milliseconds(50))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the phase never started";
  }
  ASSERT_TRUE(running()) << "the agent ended before the phase";
  ASSERT_TRUE(child->signal(row.sig));
  const auto signalled = std::chrono::steady_clock::now();
  auto ended = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kEndsWithin));
  ASSERT_TRUE(ended) << "the agent did not end within " << kEndsWithin.count() << " s of the signal";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kEndsWithin);
  const proc::Outcome& r = *ended;
  EXPECT_EQ(r.signal, 0) << r.describe();
  EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 3000);
  const std::string name = row.sig == SIGTERM ? "SIGTERM" : row.sig == SIGINT ? "SIGINT" : "SIGHUP";
  auto results = printedResults(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out.substr(0, 4000);
  EXPECT_EQ(results[0]["state"], "failed") << results[0].dump().substr(0, 3000);
  EXPECT_EQ(results[0]["error"], "interrupted by " + name);
  EXPECT_EQ(results[0]["result"], ResultMap::object());
  if (tracker) {
    Json record = tracker->record();
    tracker->stop();
    EXPECT_FALSE(record.value("requests", Json::array()).empty()) << "nothing reached the tracker";
  }
}

INSTANTIATE_TEST_SUITE_P(
    InEachPhase, InterruptedAudit,
    ::testing::Values(
        InterruptRow{"memtest_SIGTERM_tracker_0ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 2, "gpus": [{"memtest": {"runs": {"any": {"hang_in_test": 2}}}}]})",
                     false, "cuda_memtest", 2, SIGTERM, 0},
        InterruptRow{"memtest_SIGINT_tracker_500ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 2, "gpus": [{}, {"memtest": {"runs": {"2": {"hang_in_test": 6}}}}]})",
                     false, "cuda_memtest", 4, SIGINT, 500},
        InterruptRow{"dcgm_SIGTERM", AGENT_VETTRIX_DCGM_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 2, "dcgm": {"phases": {"1": {"hang": true}}}})", true, "dcgmi",
                     1, SIGTERM, -1},
        InterruptRow{"dcgm_SIGINT", AGENT_VETTRIX_DCGM_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 2, "dcgm": {"phases": {"1": {"hang": true}}}})", true, "dcgmi",
                     1, SIGINT, -1},
        InterruptRow{"dcgm_SIGHUP_tracker_100ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 1, "dcgm": {"phases": {"3": {"hang": true}}}})", false, "dcgmi",
                     1, SIGHUP, 100},
        InterruptRow{"thermal_SIGTERM_tracker_0ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 1, "faults": {"thermal": {"hang": true}}})", false, "thermal", 2,
                     SIGTERM, 0},
        InterruptRow{"thermal_SIGINT_tracker_100ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 1, "faults": {"thermal": {"hang": true}}})", false, "thermal", 2,
                     SIGINT, 100},
        InterruptRow{"thermal_SIGTERM_tracker_500ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 2, "faults": {"thermal": {"hang": true}}})", false, "thermal", 2,
                     SIGTERM, 500},
        InterruptRow{"thermal_SIGINT_tracker_500ms", AGENT_VETTRIX_TRACKED_EXE,
                     R"({"vendor": "nvidia", "gpu_count": 2, "faults": {"thermal": {"hang": true}}})", false, "thermal", 2,
                     SIGINT, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DCGMMode, FailuresWarningsAndAHungPhase) {
  auto action = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2, "dcgm": {"phases": {
      "1": {"pcie_width": true}, "3": {"hang": true}, "4": {"fail_test": "memory"}}}})"));
  const ResultMap& tr = action["result"]["test_results"];
  const ResultMap& dcgm = tr["modules"]["dcgm"];
  EXPECT_EQ(dcgm["summary"]["test_status"], "FAIL") << dcgm.dump();
  EXPECT_EQ(dcgm["summary"]["error_count"], 2);
  EXPECT_EQ(dcgm["summary"]["warning_count"], 1);
  EXPECT_EQ(tr["summary"]["test_status"], "FAIL");
  ASSERT_EQ(dcgm["phases"].size(), 3u);
  const ResultMap& pcie = dcgm["phases"][0];
  EXPECT_EQ(pcie["status"], "WARN");
  EXPECT_THAT(pcie["errors"], ElementsAre("DCGM reported only PCIe min-width policy failures; treating as warning"));
  const ResultMap& hung = dcgm["phases"][1];
  EXPECT_EQ(hung["status"], "FAIL");
  EXPECT_EQ(hung["exit_code"], -1);
  EXPECT_THAT(hung["errors"], ElementsAre("phase timed out"));
  const ResultMap& mem = dcgm["phases"][2];
  EXPECT_EQ(mem["status"], "FAIL");
  EXPECT_EQ(mem["exit_code"], 1);
  EXPECT_THAT(mem["failure_codes"], ElementsAre(81));
  EXPECT_THAT(mem["warnings"], ElementsAre("GPU 0: memory test found uncorrectable memory errors"));
  EXPECT_THAT(out_, HasSubstr("DCGM forensic diagnostics reported failures: long_diagnostics, memtest_full"));
}

TEST_F(DCGMMode, AnEngineAlreadyServingIsLeftAlone) {
  host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "dcgm": {"version": "3.3.9"}})"));
  ASSERT_TRUE(host_);
  proc::Options o = proc::Options::long_running({host_->bin() + "/nv-hostengine", "-n"});
  o.cwd = host_->tmp();
  o.capture = proc::Capture::Discard;
  auto engine = proc::Child::start(std::move(o));
  ASSERT_TRUE(engine) << engine.error().message();
  for (int i = 0; i < 200 && !fs::exists(host_->dir() + "/dcgm-engine.port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto action = run({});
  const ResultMap& dcgm = action["result"]["test_results"]["modules"]["dcgm"];
  EXPECT_EQ(dcgm["summary"]["test_status"], "PASS") << dcgm.dump();
  // DCGM 3's reports ("DCGM GPU Diagnostic") are read like DCGM 4's.
  EXPECT_THAT(dcgm["phases"][0]["tests"][0]["name"], "Denylist");
  EXPECT_EQ(host_->runs("nv-hostengine").size(), 1u);  // only the test's own
  EXPECT_FALSE((*engine)->wait_for(std::chrono::milliseconds(0))) << "the running engine was stopped";
  (void)(*engine)->signal_group(SIGKILL);
  (*engine)->wait();
}

TEST_F(DCGMMode, PreparationFailures) {
  // Persistence mode refused: the module fails before any phase, the action with it.
  auto refused = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "smi": {"persistence_refuse": true}})"));
  EXPECT_EQ(refused["state"], "failed");
  EXPECT_THAT(refused["error"].get<std::string>(),
              HasSubstr("failed to enable NVIDIA persistence mode (requires sudo privileges): exit status 4 (Unable to "
                        "set persistence mode"));
  host_->expectCleanedUp();
  host_.reset();

  // No dcgmi at all: the scripted modes ask for set-up, whose DCGM installer
  // finds no package manager it may use; nothing is installed and nothing runs.
  auto missing = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "dcgm": {"installed": false}})"));
  EXPECT_EQ(missing["state"], "failed");
  EXPECT_THAT(missing["error"].get<std::string>(),
              HasSubstr("failed to install DCGM dependencies: DCGM install command failed: exit status 1: "
                        "[dcgm-install] [ERROR] Unable to detect package manager for DCGM installation"));
  for (const auto& call : guard_->calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("install"))) << call;
  EXPECT_TRUE(host_->runs("dcgmi").empty());
}

}  // namespace
}  // namespace agent
