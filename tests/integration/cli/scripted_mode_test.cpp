// A build whose run mode is a scripted test mode, run for real on a simulated
// NVIDIA host: set-up is forced, the scripted controller serves its actions,
// and every bare word comes back as a failed action while the run ends well.
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

class ScriptedMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("scripted-e2e-");
    ASSERT_TRUE(d);
    root_ = *d;
    proc::Options o;
    o.argv = {"/usr/bin/python3", agent::testing::fakesDir() + "/simhost/make_host.py", "-", root_ + "/host"};
    o.stdin_data = R"({"vendor": "nvidia"})";
    o.timeout = std::chrono::minutes(2);
    auto r = proc::run_checked(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
  }
  void TearDown() override { (void)fs::remove_all(root_); }

  proc::Outcome run(const std::string& exe) {
    proc::Options o;
    o.argv = {exe};
    o.env = {{"PATH", root_ + "/host/bin:/usr/bin:/bin"},
             {"HOME", root_ + "/host/home"},
             {"TMPDIR", root_},
             {"DEBUG_API_KEY", ""}};
    o.timeout = std::chrono::minutes(5);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : proc::Outcome{};
  }

  std::string root_;
};

TEST_F(ScriptedMode, LattrelBareWordsAreFailedActionsAndTheRunEndsWithOne) {
  auto r = run(agent::testing::binaryPath(AGENT_LATTREL_EXE));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // a run with a failed action exits 1
  const char* words[] = {"kestrun", "start_listener", "done_start_listener", "network_benchmark",
                         "done_network_benchmark", "stop_listener", "upload_results"};
  size_t pos = 0;
  for (const char* w : words) {
    // In script order, each printed as a failed action.
    std::string needle = std::string("\"action_name\": \"") + w + "\"";
    size_t at = r.out.find(needle, pos);
    ASSERT_NE(at, std::string::npos) << w << "\n" << r.out;
    size_t begin = r.out.rfind("=== Benchmark Results ===", at);
    size_t end = r.out.find("========================\n", at);
    ASSERT_NE(begin, std::string::npos);
    std::string block = r.out.substr(begin, end - begin);
    EXPECT_NE(block.find("\"error\": \"benchmark not found: \""), std::string::npos) << block;
    EXPECT_NE(block.find("\"state\": \"failed\""), std::string::npos) << block;
    pos = at;
  }
  EXPECT_NE(r.out.find("Test mode: test_lattrel - Mocking V1 task creation\n"), std::string::npos);
  EXPECT_NE(r.out.find("Test mode: test_lattrel - Mocking V1 task details retrieval\n"), std::string::npos);
  // Plain output: the agent's own lines are JSON, and no escape sequence at all.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("\"msg\":\"Failed to execute action kestrun for benchmark : benchmark not found: \""),
            std::string::npos);
}

TEST_F(ScriptedMode, InstallOnlyModeAnswersDoneAtOnce) {
  auto r = run(agent::testing::binaryPath(AGENT_INSTALL_ONLY_EXE));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Mocking V1 action result submission"), std::string::npos);
  EXPECT_NE(r.out.find("Test mode: test_vettrix_install_only - Returning next action from sequence"),
            std::string::npos);
}

}  // namespace
}  // namespace agent
