// The scripted test controller: scripts, made-up jobs, printouts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/test_client.h"
#include "config/settings.h"
#include "log/log.h"

namespace agent::controller {
namespace {

class TestControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::settings() = config::Settings{};
    config::settings().PlainOutput = true;
    log::SetLogger(std::make_unique<log::AppLogger>("test", "t", 0, 0, false));
    log::InstallErrorHandlerState("t", "test");
    testing::internal::CaptureStdout();
  }
  std::string out() { return testing::internal::GetCapturedStdout(); }
};

TEST_F(TestControllerTest, KestrunScriptThenDoneForever) {
  config::settings().Mode = "test_kestrun";
  BackendCommTest c("test_kestrun");
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto n = c.GetNextAction();
    ASSERT_TRUE(n);
    seen.push_back(n->BenchmarkID + ":" + n->NextAction);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"kestrun:run_inventory", "kestrun:run_benchmark", "system:done",
                                            "system:done", "system:done"}));
  EXPECT_EQ(c.GetActionHistory().size(), 5u);
  auto job = c.GetJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Name, "Default Test Job");
  EXPECT_EQ(job->Sequence.at(0).BenchmarkID, "kestrun");
  auto ids = c.CreateTask("m");
  EXPECT_EQ(ids->TaskID, 123);
  EXPECT_EQ(ids->JobID, 456);
  std::string o = out();
  EXPECT_NE(o.find("Test mode: test_kestrun - Returning next action from sequence\n"), std::string::npos);
  EXPECT_NE(o.find("Test mode: test_kestrun - Mocking V1 task creation\n"), std::string::npos);
}

TEST_F(TestControllerTest, UnknownModeHasNoScriptAndEntriesWithManyColons) {
  BackendCommTest c("test_nothing");
  auto n = c.GetNextAction();
  EXPECT_EQ(n->NextAction, "done");
  EXPECT_EQ(n->BenchmarkID, "system");
  (void)out();
}

TEST_F(TestControllerTest, InferenceArgsFromEnvironment) {
  config::settings().Mode = "test_inference_benchmark";
  setenv("DEBUG_INFER_BENCHM_TP", "4 # four GPUs", 1);
  setenv("DEBUG_INFER_BENCHM_ISL", "lots", 1);
  setenv("DEBUG_INFER_BENCHM_MODEL", "  org/model  ", 1);
  setenv("DEBUG_INFER_BENCHM_RANDOM_RANGE_RATIO", "0.25", 1);
  BackendCommTest c("test_inference_benchmark");
  auto n = c.GetNextAction();
  unsetenv("DEBUG_INFER_BENCHM_TP");
  unsetenv("DEBUG_INFER_BENCHM_ISL");
  unsetenv("DEBUG_INFER_BENCHM_MODEL");
  unsetenv("DEBUG_INFER_BENCHM_RANDOM_RANGE_RATIO");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->KeywordArgs, (ResultMap{{"tp", 4}, {"model", "org/model"}, {"random_range_ratio", 0.25}}));
  std::string o = out();
  EXPECT_NE(o.find("inference_benchmark config from env vars: map["), std::string::npos);
  testing::internal::CaptureStdout();
  auto job = c.GetJob();
  EXPECT_EQ(job->Name, "Test Inference Benchmark Job");
  EXPECT_EQ(job->Benchmarks, (std::vector<std::string>{"kestrun", "inference_benchmark"}));
  EXPECT_NE(out().find("No DEBUG_INFER_BENCHM_* env vars set"), std::string::npos);
}

// A value that is no number of its kind leaves its argument out, so the
// benchmark takes its default instead of a figure nobody set.
TEST_F(TestControllerTest, InferenceArgsThatAreNoNumbersAreLeftOut) {
  config::settings().Mode = "test_inference_benchmark";
  struct Case {
    const char* tp;
    const char* ratio;
    ResultMap want;
  } cases[] = {
      {"+2", "+.5", ResultMap{{"tp", 2}, {"random_range_ratio", 0.5}}},
      {"+-1", "nan", ResultMap::object()},
      {"2.5", "inf", ResultMap::object()},
      {"0x10", "0x1p-1", ResultMap::object()},
  };
  std::vector<ResultMap> got;
  for (const auto& c : cases) {
    setenv("DEBUG_INFER_BENCHM_TP", c.tp, 1);
    setenv("DEBUG_INFER_BENCHM_RANDOM_RANGE_RATIO", c.ratio, 1);
    BackendCommTest client("test_inference_benchmark");
    auto n = client.GetNextAction();
    got.push_back(n ? n->KeywordArgs : ResultMap("no action"));
  }
  unsetenv("DEBUG_INFER_BENCHM_TP");
  unsetenv("DEBUG_INFER_BENCHM_RANDOM_RANGE_RATIO");
  out();  // the failures below go to the terminal, not the capture
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].tp << " / " << cases[i].ratio;
  }
}

TEST_F(TestControllerTest, SubmissionPrintsResultWithoutMonitoringSeries) {
  BackendCommTest c("test_kestrun");
  models::ActionResult r;
  r.State = "completed";
  r.BenchmarkID = "kestrun";
  r.ActionName = "run_benchmark";
  r.Result = ResultMap::parse(
      R"({"samples":[{"core_clock_mhz":1,"temp":2},{"core_clock_mhz":3,"temp":4}],"measurements_temp":[1],"tflops":9})");
  ASSERT_TRUE(c.SubmitActionResult(1, r));
  std::string o = out();
  EXPECT_EQ(o.find("core_clock_mhz"), std::string::npos);
  EXPECT_EQ(o.find("measurements_temp"), std::string::npos);
  EXPECT_NE(o.find("\"temp\": 4"), std::string::npos);
  EXPECT_NE(o.find("Test mode: test_kestrun - Mocking V1 action result submission\n\n=== Benchmark Results ===\n"
                   "Results:\n{\n  \"retryable\": false,\n  \"state\": \"completed\""),
            std::string::npos);
  EXPECT_NE(o.find("}\n========================\n"), std::string::npos);
  EXPECT_EQ(o.find("\"error\""), std::string::npos);
}

// The client a run connects: the production one in the controller modes, the
// scripted one in any other.
TEST_F(TestControllerTest, ConnectingMakesTheClientOfTheMode) {
  for (const auto& [mode, scripted] : std::vector<std::pair<std::string, bool>>{
           {"prod", false}, {"test_api", false}, {"test_kestrun", true}, {"test_lattrel", true}}) {
    config::settings().Mode = mode;
    Controller controller([&mode] { return NewControllerClient(mode); });
    EXPECT_EQ(controller.client(), nullptr);
    BackendCommType& client = controller.connect();
    EXPECT_EQ(controller.client(), &client);
    EXPECT_EQ(client.IsTestClient(), scripted) << mode;
  }
  out();
}

TEST(EnvVal, CutsCommentsAndTrims) {
  setenv("AGENT_TEST_ENVVAL", "  12 # comment # more", 1);
  EXPECT_EQ(envVal("AGENT_TEST_ENVVAL"), "12");
  setenv("AGENT_TEST_ENVVAL", "#only", 1);
  EXPECT_EQ(envVal("AGENT_TEST_ENVVAL"), "");
  unsetenv("AGENT_TEST_ENVVAL");
  EXPECT_EQ(envVal("AGENT_TEST_ENVVAL"), "");
}

}  // namespace
}  // namespace agent::controller
