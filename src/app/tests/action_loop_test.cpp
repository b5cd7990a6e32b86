// The action loop against an in-process controller that records what it got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <deque>

#include "app/action_loop.h"
#include "app/startup.h"
#include "controller/test_client.h"
#include "benchmark/partial_result.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::app {
namespace {

using models::ActionResult;
using models::NextActionResponse;

// The signal the run is interrupted by in a test, 0 while it is not.
int g_signal = 0;

class FakeController : public controller::BackendCommType {
 public:
  std::deque<Result<NextActionResponse>> script;
  Result<models::Job> job = models::Job{};
  Result<controller::TaskIds> task = controller::TaskIds{11, 22};
  Result<Json> details = Json{{"summary", {{"gpus", 2}}}};
  std::vector<ActionResult> submitted;
  int next_calls = 0, details_calls = 0, anonymous_calls = 0, task_calls = 0;
  std::function<void()> on_submit;

  Status CheckTaskCanBeCreated(const std::string&) override { return {}; }
  Status CreateAnonymousJob(const std::string&) override {
    ++anonymous_calls;
    return {};
  }
  Result<controller::TaskIds> CreateTask(const std::string&) override {
    ++task_calls;
    return task;
  }
  std::vector<NextActionResponse> GetActionHistory() override { return {}; }
  Result<models::Job> GetJob() override { return job; }
  Result<Json> GetJobResults(int64_t) override { return Json::object(); }
  Result<NextActionResponse> GetNextAction() override {
    ++next_calls;
    if (script.empty()) return NextActionResponse{"done", {}, "system", ResultMap::object()};
    auto r = script.front();
    script.pop_front();
    return r;
  }
  Result<Json> GetTaskDetails(int64_t) override {
    ++details_calls;
    return details;
  }
  Result<Json> GetTaskResults(int64_t) override { return Json::object(); }
  void RegisterAgent(models::Agent&) override {}
  Status SubmitActionResult(int64_t, const ActionResult& r) override {
    submitted.push_back(r);
    if (on_submit) on_submit();
    return {};
  }
  void UpdateStatus(const std::string&, const std::string&) override {}
  Status UploadResults(const Json&) override { return {}; }
  void ValidateAPIKey() override {}
  bool IsTestClient() const override { return true; }
};

class Echo : public benchmark::BasicBenchmark {
 public:
  Echo() : BasicBenchmark("echo", "Echo", "returns its arguments") {
    actions_["run"] = [](const ResultMap& kw) -> Result<std::optional<ResultMap>> { return ResultMap{{"got", kw}}; };
    actions_["nothing"] = [](const ResultMap&) -> Result<std::optional<ResultMap>> { return std::nullopt; };
    actions_["fail"] = [](const ResultMap&) -> Result<std::optional<ResultMap>> { return fail("it broke"); };
    // Interrupted while running: what a handler makes of its killed children.
    actions_["signalled_ok"] = [](const ResultMap& kw) -> Result<std::optional<ResultMap>> {
      g_signal = static_cast<int>(kw.value("sig", 0.0));
      return ResultMap{{"gpu_info", nullptr}, {"ram_gb", -1}, {"test_status", "PASS"}};
    };
    actions_["signalled_fail"] = [](const ResultMap& kw) -> Result<std::optional<ResultMap>> {
      g_signal = static_cast<int>(kw.value("sig", 0.0));
      return fail("signal: terminated");
    };
    actions_["signalled_partial"] = [](const ResultMap& kw) -> Result<std::optional<ResultMap>> {
      g_signal = static_cast<int>(kw.value("sig", 0.0));
      benchmark::PartialResult partial;
      partial.result = ResultMap{{"test_status", "FAIL"}, {"error_count", 2}};
      return fail(Error("dcgm: signal: terminated").with_detail(partial));
    };
    // A child killed at its time limit, as util/process reports it, wrapped by the handler.
    actions_["slow"] = [](const ResultMap&) -> Result<std::optional<ResultMap>> {
      Error killed("time limit of 30m0s exceeded, process group killed: signal: killed", std::string(proc::kTimeout));
      return fail(wrapf(killed, "benchmark execution failed: {}", killed.message()));
    };
  }
  Status Validate(const ResultMap& config) const override {
    ++validated;
    if (config.contains("bad")) return fail("bad config");
    return {};
  }
  mutable int validated = 0;
};

NextActionResponse action(std::string bench, std::string name, ResultMap kw = ResultMap::object()) {
  return NextActionResponse{std::move(name), {}, std::move(bench), std::move(kw)};
}

class ActionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = config::settings();
    s = config::Settings{};
    s.Mode = "test_kestrun";
    s.PlainOutput = true;
    s.APIKey = "";
    s.MachineID = "machine-1";
    console_ = std::tmpfile();
    log::SetConsoleFd(fileno(console_));
    log::SetLogger(std::make_unique<log::AppLogger>("test_kestrun", "trace", 0, 0, false));
    log::InstallErrorHandlerState("trace", "test_kestrun");
    auto fake = std::make_unique<FakeController>();
    fake_ = fake.get();
    // Connecting makes the client of the mode, as the agent does; until then
    // the run has the fake.
    deps_.Controller =
        std::make_shared<controller::Controller>([] { return controller::NewControllerClient(config::settings().Mode); });
    deps_.Controller->use(std::move(fake));
    fake_->job->Benchmarks = {"echo"};
    fake_->job->Sequence = {{"echo", ResultMap::object()}};
    echo_ = std::make_shared<Echo>();
    deps_.GenerateMachineID = [](config::GPUEnvType) -> Result<std::string> { return std::string("generated"); };
    deps_.NewBenchmarkRegistry = [this] {
      auto r = std::make_unique<benchmark::BenchmarkRegistry>();
      r->Register(echo_);
      return r;
    };
    deps_.ValidateDGXBenchmark = [](const std::string& id) -> Status { return fail("{} needs a DGX", id); };
    deps_.HasModelCheck = [](const std::string&) { return false; };
    deps_.ValidateLLMBenchmark = [](const std::string&, const ResultMap&) -> Status { return {}; };
    deps_.SendResults = [this](const std::string& s, const std::vector<ui::RunFailure>& f, const std::string& file) {
      summaries_.push_back(s);
      failures_ = f;
      results_file_ = file;
    };
    deps_.Sleep = [this](std::chrono::seconds d) { slept_.push_back(d.count()); };
    g_signal = 0;
    settled_ = 0;
    deps_.InterruptedBy = [] { return g_signal; };
    deps_.Settled = [this] { ++settled_; };
  }
  void TearDown() override {
    log::SetConsoleFd(STDOUT_FILENO);
    std::fclose(console_);
  }
  std::string console() {
    std::fflush(console_);
    std::string out;
    char buf[4096];
    std::rewind(console_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0) out.append(buf, n);
    return out;
  }

  FakeController* fake_ = nullptr;
  std::shared_ptr<Echo> echo_;
  LoopDeps deps_;
  std::vector<std::string> summaries_;
  std::vector<ui::RunFailure> failures_;
  std::string results_file_;
  std::vector<int64_t> slept_;
  int settled_ = 0;
  std::FILE* console_ = nullptr;
};

TEST_F(ActionLoopTest, DoneAtOnceStillFetchesAndShowsSummary) {
  ActionLoop loop(deps_);
  EXPECT_EQ(loop.runBenchmark(), 0);
  EXPECT_TRUE(fake_->submitted.empty());
  EXPECT_EQ(fake_->details_calls, 1);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0], "{\n  \"summary\": {\n    \"gpus\": 2\n  }\n}");
  EXPECT_EQ(config::settings().TaskID, 11);
  EXPECT_EQ(config::settings().JobID, 22);
  EXPECT_EQ(echo_->validated, 1);
}

TEST_F(ActionLoopTest, ActionsAreExecutedAndSubmitted) {
  fake_->script = {action("echo", "run", ResultMap{{"x", 1.5}}),
                   action("missing", "run"),
                   action("echo", "nope"),
                   action("echo", "nothing"),
                   action("echo", "fail"),
                   action("system", "wait", ResultMap{{"wait_seconds", 2.9}}),
                   action("system", "wait", ResultMap{{"wait_seconds", 0.5}}),
                   action("system", "wait", ResultMap{{"wait_seconds", "3"}})};
  ActionLoop loop(deps_);
  EXPECT_EQ(loop.runBenchmark(), 1);  // actions failed: the run did not do what was asked
  ASSERT_EQ(fake_->submitted.size(), 5u);  // waits are never submitted
  const auto& r = fake_->submitted;
  EXPECT_EQ(r[0].State, "completed");
  EXPECT_EQ(r[0].Result, (ResultMap{{"got", {{"x", 1.5}}}}));
  EXPECT_FALSE(r[0].Error.has_value());
  EXPECT_FALSE(r[0].IsRetryable);
  EXPECT_LE(r[0].StartTime, r[0].EndTime);
  EXPECT_EQ(r[1].State, "failed");
  EXPECT_EQ(r[1].Error, "benchmark not found: missing");
  EXPECT_EQ(r[2].Error, "action not found: nope for benchmark echo");
  EXPECT_EQ(r[3].State, "completed");
  EXPECT_EQ(r[3].Result, ResultMap::object());
  EXPECT_EQ(r[4].Error, "it broke");
  EXPECT_EQ(r[4].BenchmarkID, "echo");
  EXPECT_EQ(r[4].ActionName, "fail");
  EXPECT_EQ(slept_, std::vector<int64_t>{2});  // 2.9 -> 2 s, 0.5 -> none
  std::string out = console();
  EXPECT_NE(out.find("Expected string type for wait_seconds"), std::string::npos);
  EXPECT_NE(out.find("Failed to execute action fail for benchmark echo: it broke"), std::string::npos);
  // The results view learns which actions failed, and how.
  ASSERT_EQ(failures_.size(), 3u);
  EXPECT_EQ(failures_[0].Benchmark, "missing");
  EXPECT_EQ(failures_[2].Action, "fail");
  EXPECT_EQ(failures_[2].Error, "it broke");
  EXPECT_FALSE(failures_[2].TimedOut);
}

TEST_F(ActionLoopTest, ExitStatusSaysWhetherEveryActionCompletedAndWhetherOneTimedOut) {
  {
    fake_->script = {action("echo", "run"), action("echo", "nothing")};
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 0);
    EXPECT_TRUE(failures_.empty());
  }
  {
    fake_->script = {action("echo", "run"), action("echo", "slow"), action("echo", "nothing")};
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].Action, "slow");
    EXPECT_TRUE(failures_[0].TimedOut);
    EXPECT_TRUE(failures_[0].Error.starts_with("benchmark execution failed: time limit of 30m0s exceeded"));
  }
}

TEST_F(ActionLoopTest, WaitsAreBoundedByOneDay) {
  struct Case {
    double seconds;
    std::vector<int64_t> slept;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {86400, {86400}, ""},
      {86400.9, {86400}, ""},
      {-5, {}, ""},
      {86401, {}, "wait_seconds 86401 exceeds the limit of 86400 seconds"},
      {365 * 86400.0, {}, "exceeds the limit of 86400 seconds"},
      {1e300, {}, "exceeds the limit of 86400 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    slept_.clear();
    ActionLoop loop(deps_);
    auto r = loop.executeAction(action("system", "wait", ResultMap{{"wait_seconds", c.seconds}}));
    EXPECT_EQ(slept_, c.slept);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_NE(console().find(c.error), std::string::npos);
    }
  }
}

TEST_F(ActionLoopTest, FailedVerdictAndFailingNextActionEndTheLoopButNotTheRun) {
  fake_->script = {action("echo", "run"), action("system", "failed"), action("echo", "run")};
  ActionLoop loop(deps_);
  EXPECT_EQ(loop.runBenchmark(), 0);
  EXPECT_EQ(fake_->submitted.size(), 1u);
  EXPECT_EQ(fake_->next_calls, 2);
  EXPECT_NE(console().find("Quellix(TM) Agent execution failed"), std::string::npos);

  fake_->script = {action("echo", "run"), Result<NextActionResponse>(fail("connection reset"))};
  fake_->submitted.clear();
  ActionLoop again(deps_);
  EXPECT_EQ(again.runBenchmark(), 0);
  EXPECT_EQ(fake_->submitted.size(), 1u);
  EXPECT_EQ(fake_->details_calls, 2);
  EXPECT_NE(console().find("Could not get next action"), std::string::npos);
}

TEST_F(ActionLoopTest, SequenceEntryProblemsAreReportedAndTheRunGoesOn) {
  fake_->job->Sequence = {{"", ResultMap::object()},
                          {"echo", std::nullopt},
                          {"unknown", ResultMap::object()},
                          {"echo", ResultMap{{"bad", true}}},
                          {"echo", ResultMap::object()}};
  ActionLoop loop(deps_);
  EXPECT_EQ(loop.runBenchmark(), 0);
  EXPECT_EQ(echo_->validated, 2);
  std::string out = console();
  EXPECT_NE(out.find("Invalid benchmark ID"), std::string::npos);
  EXPECT_NE(out.find("Invalid benchmark config"), std::string::npos);
  EXPECT_NE(out.find("Failed to get benchmark: unknown"), std::string::npos);
  EXPECT_NE(out.find("Validation failed for benchmark echo: bad config"), std::string::npos);
}

TEST_F(ActionLoopTest, FatalValidationFailures) {
  struct Case {
    std::function<void(FakeController&)> arrange;
    std::string line;
  } cases[] = {
      {[](FakeController& f) { f.job = fail("401"); }, "Failed to get job details"},
      {[](FakeController& f) { f.job->Benchmarks = {"llama3_ft_single", "echo", "llama3_inf_single"}; },
       "DGX benchmark(s) check failed: llama3_ft_single needs a DGX, llama3_inf_single needs a DGX"},
      {[](FakeController& f) { f.job->Sequence.clear(); }, "benchmark sequence is empty"},
      {[](FakeController& f) {
         Error controller = Error("machine already busy").with_detail(controller::BackendError{});
         f.task = fail(wrap("failed to create task", controller));
       },
       "failed to create task: machine already busy"},
      {[](FakeController& f) { f.task = fail("failed to create task: timeout"); }, "Failed to validate benchmark(s)"},
      {[](FakeController& f) { f.details = fail("failed to get task summary: 500"); }, "Failed to get task summary"},
  };
  for (auto& c : cases) {
    SetUp();
    c.arrange(*fake_);
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1) << c.line;
    EXPECT_NE(console().find(c.line), std::string::npos) << c.line << "\n" << console();
    EXPECT_TRUE(fake_->submitted.empty());
    TearDown();
  }
  SetUp();
}

// With an API key the job check of set-up has connected the controller; a run
// that finds none ends with an error instead of talking to nobody.
TEST_F(ActionLoopTest, ARegisteredRunWithoutAControllerClientEndsWithAnError) {
  config::settings().APIKey = "key-123";
  const auto with_fake = deps_.Controller;
  auto unconnected =
      std::make_shared<controller::Controller>([] { return controller::NewControllerClient("test_kestrun"); });
  for (auto controller : {unconnected, std::shared_ptr<controller::Controller>()}) {
    deps_.Controller = controller;
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1);
    EXPECT_NE(console().find("no controller client"), std::string::npos) << console();
    if (controller) {
      EXPECT_EQ(controller->client(), nullptr);  // no client was made behind set-up's back
    }
  }
  EXPECT_EQ(fake_->task_calls, 0);
}

TEST_F(ActionLoopTest, MachineIdIsGeneratedOnceAndItsFailureIsFatal) {
  config::settings().MachineID = "";
  ActionLoop loop(deps_);
  EXPECT_EQ(loop.runBenchmark(), 0);
  EXPECT_EQ(loop.agent().MachineID, "generated");
  config::settings().MachineID = "";
  deps_.GenerateMachineID = [](config::GPUEnvType) -> Result<std::string> { return fail("no /etc/machine-id"); };
  ActionLoop failing(deps_);
  EXPECT_EQ(failing.runBenchmark(), 1);
  EXPECT_NE(console().find("failed to generate machine ID: no /etc/machine-id"), std::string::npos);
  EXPECT_EQ(fake_->next_calls, 1);
}

// Once the run is interrupted, nothing is submitted as completed: the running
// action goes out as failed with the signal's name and no result, nothing
// more is fetched, no summary is shown, and the interruption is told that the
// controller is done with.
TEST_F(ActionLoopTest, AnInterruptedRunSubmitsOnlyTheInterruptionAndFetchesNothingMore) {
  struct Case {
    const char* what;
    std::string action;
    int sig;
    std::string error;
  };
  const Case cases[] = {
      {"handler returned a result", "signalled_ok", SIGTERM, "interrupted by SIGTERM"},
      {"handler failed", "signalled_fail", SIGINT, "interrupted by SIGINT"},
      {"handler failed with a partial result", "signalled_partial", SIGHUP, "interrupted by SIGHUP"},
      {"quit", "signalled_ok", SIGQUIT, "interrupted by SIGQUIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake_->script = {action("echo", "run"), action("echo", c.action, ResultMap{{"sig", c.sig}}), action("echo", "run")};
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1);
    ASSERT_EQ(fake_->submitted.size(), 2u);
    EXPECT_EQ(fake_->submitted[0].State, "completed");  // finished before the signal
    const ActionResult& r = fake_->submitted[1];
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.ActionName, c.action);
    EXPECT_EQ(r.BenchmarkID, "echo");
    EXPECT_EQ(r.Result, ResultMap::object());
    EXPECT_LE(r.StartTime, r.EndTime);
    EXPECT_EQ(fake_->next_calls, 2) << "fetched an action after the interruption";
    EXPECT_EQ(fake_->details_calls, 0);
    EXPECT_TRUE(summaries_.empty());
    EXPECT_EQ(settled_, 1);
    TearDown();
  }
  SetUp();
}

TEST_F(ActionLoopTest, InterruptedOutsideAnActionNothingMoreGoesToTheController) {
  // During a result's submission: that action had ended before the signal.
  fake_->script = {action("echo", "run"), action("echo", "run")};
  fake_->on_submit = [] { g_signal = SIGTERM; };
  {
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1);
  }
  ASSERT_EQ(fake_->submitted.size(), 1u);
  EXPECT_EQ(fake_->submitted[0].State, "completed");
  EXPECT_EQ(fake_->next_calls, 1);
  EXPECT_EQ(fake_->details_calls, 0);
  EXPECT_EQ(settled_, 1);

  // During a wait: waits are never reported.
  TearDown();
  SetUp();
  fake_->script = {action("system", "wait", ResultMap{{"wait_seconds", 30}}), action("echo", "run")};
  deps_.Sleep = [](std::chrono::seconds) { g_signal = SIGINT; };
  {
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1);
  }
  EXPECT_TRUE(fake_->submitted.empty());
  EXPECT_EQ(fake_->next_calls, 1);
  EXPECT_EQ(settled_, 1);

  // During the job checks: no task is created.
  TearDown();
  SetUp();
  fake_->script = {action("echo", "run")};
  deps_.HasModelCheck = [](const std::string&) {
    g_signal = SIGTERM;
    return false;
  };
  {
    ActionLoop loop(deps_);
    EXPECT_EQ(loop.runBenchmark(), 1);
  }
  EXPECT_EQ(fake_->task_calls, 0);
  EXPECT_EQ(fake_->next_calls, 0);
  EXPECT_TRUE(fake_->submitted.empty());
  EXPECT_EQ(settled_, 1);
}

TEST(RemoveKeys, CopiesWithoutNamedKeysAtAnyDepth) {
  Json v = Json::parse(R"({"a":1,"drop":2,"list":[{"drop":3,"keep":4}],"n":{"drop":{"x":1}}})");
  EXPECT_EQ(removeKeys(v, {"drop"}), Json::parse(R"({"a":1,"list":[{"keep":4}],"n":{}})"));
  EXPECT_EQ(removeKeys(v, {}), v);
}

// The scripted controller through the real loop: bare words are failed actions
// and the run still ends well.
TEST_F(ActionLoopTest, ScriptedLattrelModeReportsBareWordsAsFailedActions) {
  config::settings().Mode = "test_lattrel";
  deps_.Controller->use(std::make_unique<controller::BackendCommTest>("test_lattrel"));
  fflush(stdout);
  auto captured = fs::TempDir::create("agent-loop-");
  ASSERT_TRUE(captured);
  std::string path = captured->path() + "/stdout";
  int saved = dup(STDOUT_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  ActionLoop loop(deps_);
  int status = loop.runBenchmark();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(fd);
  close(saved);
  EXPECT_EQ(status, 1);  // the bare words are failed actions
  std::string out = fs::read_file(path).value_or("");
  for (const char* word : {"kestrun", "start_listener", "done_start_listener", "network_benchmark",
                           "done_network_benchmark", "stop_listener", "upload_results"}) {
    EXPECT_NE(out.find(std::string("\"action_name\": \"") + word + "\""), std::string::npos) << word;
  }
  size_t failures = 0;
  for (size_t p = 0; (p = out.find("\"error\": \"benchmark not found: \"", p)) != std::string::npos; ++p) ++failures;
  EXPECT_EQ(failures, 7u);
  EXPECT_NE(out.find("Test mode: test_lattrel - Mocking V1 task details retrieval"), std::string::npos);
}

}  // namespace
}  // namespace agent::app

namespace agent::app {
namespace {

TEST_F(ActionLoopTest, FingerprintDerivesTheIdAsTheBenchmarkDoesAndPrintsItQuietAndPiped) {
  std::vector<config::GPUEnvType> asked;
  CommandDeps deps;
  deps.loop = deps_;
  deps.loop.GenerateMachineID = [&asked](config::GPUEnvType env) -> Result<std::string> {
    asked.push_back(env);
    return std::string(env == config::GPUEnvType::Nvidia ? "id-with-gpus" : "id-host-only");
  };
  deps.DetectGPUEnv = [] { return config::GPUEnvType::Nvidia; };
  auto& s = config::settings();
  s.GPUEnv = config::GPUEnvType::NoGPU;
  s.Quiet = true;
  s.PlainOutput = true;

  fflush(stdout);
  auto captured = fs::TempDir::create("agent-fingerprint-");
  ASSERT_TRUE(captured);
  std::string path = captured->path() + "/stdout";
  int saved = dup(STDOUT_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  int status = runFingerprint(deps);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(fd);
  close(saved);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(asked, std::vector<config::GPUEnvType>{config::GPUEnvType::Nvidia});
  EXPECT_EQ(fs::read_file(path).value_or(""), "id-with-gpus\n");
  s.Quiet = false;
}

}  // namespace
}  // namespace agent::app

namespace agent::app {
namespace {

TEST_F(ActionLoopTest, EveryRunWritesItsResultsFileAndJsonPrintsIt) {
  auto dir = fs::TempDir::create("agent-results-");
  ASSERT_TRUE(dir);
  deps_.ResultsDir = [&] { return dir->path() + "/base/results"; };
  fake_->script = {action("echo", "run", ResultMap{{"x", 1.5}}), action("system", "wait", ResultMap{{"wait_seconds", 0}}),
                   action("echo", "slow")};
  ActionLoop loop(deps_);
  EXPECT_EQ(loop.runBenchmark(), 1);
  ASSERT_FALSE(results_file_.empty());
  EXPECT_TRUE(results_file_.starts_with(dir->path() + "/base/results/agent-results-")) << results_file_;
  EXPECT_TRUE(results_file_.ends_with("-task11.json")) << results_file_;
  struct stat st {};
  ASSERT_EQ(::stat(results_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = json::parse(fs::read_file(results_file_).value_or(""));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["schema_version"], 1);
  EXPECT_EQ((*doc)["task_id"], 11);
  EXPECT_EQ((*doc)["machine_id"], "machine-1");
  EXPECT_EQ((*doc)["exit_status"], 1);
  EXPECT_EQ((*doc)["summary"], (Json{{"summary", {{"gpus", 2}}}}));
  ASSERT_EQ((*doc)["actions"].size(), 2u);  // waits are not submitted, nor kept
  EXPECT_EQ((*doc)["actions"][0]["result"], (Json{{"got", {{"x", 1.5}}}}));
  EXPECT_EQ((*doc)["actions"][1]["state"], "failed");
  ASSERT_EQ((*doc)["failures"].size(), 1u);
  EXPECT_EQ((*doc)["failures"][0]["timed_out"], true);

  // -json: the same document on standard output, and no page.
  config::settings().JSONOutput = true;
  fake_->script = {action("echo", "run")};
  summaries_.clear();
  fflush(stdout);
  std::string path = dir->path() + "/stdout";
  int saved = dup(STDOUT_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  ActionLoop again(deps_);
  int status = again.runBenchmark();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(fd);
  close(saved);
  config::settings().JSONOutput = false;
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(summaries_.empty());
  auto printed = json::parse(fs::read_file(path).value_or(""));
  ASSERT_TRUE(printed.has_value()) << fs::read_file(path).value_or("");
  EXPECT_EQ((*printed)["exit_status"], 0);
  EXPECT_EQ((*printed)["actions"].size(), 1u);
}

}  // namespace
}  // namespace agent::app
