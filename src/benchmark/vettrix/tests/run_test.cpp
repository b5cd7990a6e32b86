// The tester and the probe as processes: output read live, the heartbeat, the
// time limit that kills the whole group, abnormal ends and the thermal probe's
// failure maps.
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tests/test_support.h"
#include "config/settings.h"
#include "ui/tests/step_budgets.h"
#include "util/fs.h"
#include "util/strings.h"
#include "benchmark/vettrix/process.h"
#include "benchmark/vettrix/vettrix.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using CapturedOutput = agent::testing::LogCapture;
using agent::testing::ScopedEnv;
using agent::testing::writeScript;

class FakeBackend : public gpu::Accelerator {
 public:
  std::string BenchmarkScriptName() const override { return {}; }
  Result<gpu::GPUInfo> Detect() const override {
    gpu::GPUInfo g;
    g.GPUName = "NVIDIA H100 80GB HBM3";
    g.TotalMemoryMiB = 4096;
    g.GPUCount = 1;
    return g;
  }
  Result<std::string> VLLMImage(const gpu::GPUInfo&) const override { return std::string(); }
};

class TesterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::create("vettrix-run-");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    path_.emplace("PATH", dir_.path() + ":/usr/bin:/bin");
    saved_python_ = config::settings().PythonPath;
    config::settings().PythonPath = "/nonexistent/python";  // the monitor and churn fail fast
    writeScript(dir_.path(), "nvidia-smi", "#!/bin/sh\nexit 6\n");
  }
  void TearDown() override { config::settings().PythonPath = saved_python_; }

  // A tester whose body is the script; its pids land in pids.txt.
  void tester(const std::string& body) {
    writeScript(dir_.path(), "cuda_memtest",
                "#!/bin/sh\necho $$ >> " + dir_.path() + "/pids.txt\n" + body);
  }
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    const std::string text = fs::read_file(dir_.path() + "/pids.txt").value_or("");
    for (auto line : strings::split(text, "\n")) {
      if (!line.empty()) out.push_back(std::stoi(std::string(line)));
    }
    return out;
  }
  VettrixBenchmark::StageOutcome runGPU(VettrixOptions options = {}) {
    options.monitor_delay = 0ms;
    VettrixBenchmark b(std::make_shared<FakeBackend>(), std::make_shared<shellCudaMemtestDependency>(),
                       std::make_shared<pendingDCGMDependency>(), std::move(options));
    return b.runBenchmarkForGPU(*FakeBackend().Detect(), 0);
  }

  fs::TempDir dir_;
  std::optional<ScopedEnv> path_;
  std::string saved_python_;
};

TEST_F(TesterRun, ReadsBothStreamsInOrderAndLongLinesEndTheReading) {
  writeScript(dir_.path(), "talk",
              "#!/bin/sh\necho one\necho two >&2\nsleep 0.05\necho three\nprintf 'four'\n");
  std::vector<std::string> seen;
  auto out = captureCommandOutputRealtime({dir_.path() + "/talk"}, [&](std::string_view l) { seen.emplace_back(l); }, 10s);
  EXPECT_FALSE(out.capture_error);
  EXPECT_EQ(out.output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three", "four"}));

  writeScript(dir_.path(), "long", "#!/bin/sh\nhead -c 1100000 /dev/zero | tr '\\0' x\necho\necho after\n");
  auto long_out = captureCommandOutputRealtime({dir_.path() + "/long"}, nullptr, 10s);
  ASSERT_TRUE(long_out.capture_error);
  EXPECT_EQ(long_out.capture_error->message(),
            "failed while reading cuda_memtest output: stdout scan error: bufio.Scanner: token too long");

  auto missing = captureCommandOutputRealtime({dir_.path() + "/absent"}, nullptr, 10s);
  ASSERT_TRUE(missing.capture_error);
  EXPECT_THAT(missing.capture_error->message(), HasSubstr("failed to start cuda_memtest: "));
}

TEST_F(TesterRun, TwoCleanPassesMerge) {
  tester(R"(echo "[01/01/2026 10:00:00][h][0]:Running cuda memtest, version 1.2.3"
for t in 0 1 2 3 4 5 6 7 8 10; do
  echo "[01/01/2026 10:00:00][h][0]:Test$t [x]"
  echo "[01/01/2026 10:00:00][h][0]:Test$t finished in 0.1 seconds"
done
)");
  CapturedOutput log;
  auto stage = runGPU();
  ASSERT_TRUE(stage.result && !stage.err) << (stage.err ? stage.err->message() : "no result");
  auto& r = stage.result;
  EXPECT_EQ(r->Summary.TestStatus, "PASS");
  ASSERT_EQ(r->Modules.Memory.TestDetails.size(), 20u);
  EXPECT_EQ(r->Modules.Memory.TestDetails[0].TestName, "pass1_Test0 - Walking 1 bit");
  EXPECT_EQ(r->Modules.Memory.TestDetails[19].TestName, "pass2_Test10 - Memory stress test");
  EXPECT_EQ(r->Modules.Memory.CudaMemtestVersion, "1.2.3");
  EXPECT_EQ(r->Modules.Memory.TotalMemoryMB, 4096);
  ASSERT_TRUE(r->Modules.PageRetirement);
  EXPECT_FALSE(r->Modules.PageRetirement->Supported);  // nvidia-smi answers nothing here
  EXPECT_EQ(pids().size(), 2u);
  std::string console = log.console();
  EXPECT_THAT(console, HasSubstr("[GPU 0] Memory test pass 1/2 - Testing 2007 MB (minimum 49.0% coverage) with 1p×1i"));
  EXPECT_THAT(console, HasSubstr("Running Test 6 - Moving inversions, 32 bit pattern - Memory Test Pass 2"));
  EXPECT_THAT(console, HasSubstr("[GPU 0] Allocation churn between passes skipped: "));
  EXPECT_THAT(console, HasSubstr("[GPU 0] pass2 completed successfully: 0 errors"));
}

// A run of the tester in its own line forms: the tests up to `last`, then `tail`.
std::string testerRun(int last, const std::string& tail) {
  std::string body = "p='[01/01/2026 10:00:00][h][0]:'\necho \"${p}Running cuda memtest, version 1.2.3\"\n"
                     "echo \"${p}Allocated 2007 MB\"\n";
  for (int t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}) {
    if (t > last) break;
    body += fmt::format("echo \"${{p}}Test{} [x]\"\necho \"${{p}}Test{} finished in 0.1 seconds\"\n", t, t);
  }
  return body + tail;
}

TEST_F(TesterRun, ErrorsInTheSecondPassFailTheGPU) {
  tester(R"(n=$(wc -l < )" + dir_.path() + R"(/pids.txt)
if [ "$n" -ge 2 ]; then
)" + testerRun(3, R"(echo "${p}Test4 [Moving inversions, random pattern]"
echo "${p}ERROR: (move_inv_readwrite) 7 errors found in block 2" >&2
exit 255
fi
)") + testerRun(10, ""));
  auto stage = runGPU();
  ASSERT_TRUE(stage.result);
  EXPECT_FALSE(stage.err);
  const auto& r = stage.result;
  EXPECT_EQ(r->Summary.TestStatus, "FAIL");
  EXPECT_EQ(r->Summary.ErrorCount, 7);
  EXPECT_EQ(r->Modules.Memory.Status, "FAIL");
  EXPECT_EQ(r->Modules.Memory.TestedMB, 2007);
  ASSERT_EQ(r->Modules.Memory.TestDetails.size(), 20u);
  EXPECT_EQ(r->Modules.Memory.TestDetails[14].TestName, "pass2_Test4 - Moving inversions, random pattern");
  EXPECT_EQ(r->Modules.Memory.TestDetails[14].Status, "FAIL");
  EXPECT_EQ(r->Modules.Memory.TestDetails[15].Status, "NOT_RUN");
  EXPECT_THAT(r->Summary.FailureReasons,
              ::testing::ElementsAre("7 memory errors in pass2 Test4 (Moving inversions, random pattern)"));
}

TEST_F(TesterRun, AJSONReportOverSeveralLinesIsUsedUnchanged) {
  tester(R"(echo
echo '{"test_results": [{"test_name": "Walking ones", "status": "passed", "errors": 0, "duration": 1.5}],'
echo ' "summary": {"total_errors": 0, "total_duration": 1.5, "overall_status": "PASS"},'
echo ' "version": "2.0.0"}'
)");
  auto stage = runGPU();
  ASSERT_TRUE(stage.result && !stage.err);
  const auto& r = stage.result;
  EXPECT_EQ(r->Summary.TestStatus, "PASS");
  ASSERT_EQ(r->Modules.Memory.TestDetails.size(), 2u);
  EXPECT_EQ(r->Modules.Memory.TestDetails[1].TestName, "pass2_Walking ones");
  EXPECT_EQ(r->Modules.Memory.TestDetails[1].DurationSec, 1.5);
  EXPECT_EQ(r->Modules.Memory.CudaMemtestVersion, "2.0.0");

  // A report of no test from a tester that failed: nothing to report, and the error says why.
  tester(R"(echo '{"test_results": [], "summary": {"total_errors": 0, "overall_status": "PASS"}}'
exit 2
)");
  auto empty = runGPU();
  EXPECT_FALSE(empty.result);
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->message(),
            "no successful memory test run: pass1: memory could not be tested: cuda_memtest exited with status 2");
}

TEST_F(TesterRun, BadMemoryFailsAndATesterThatCannotTestIsAnError) {
  struct Case {
    std::string name;
    std::string body;
    std::string status;  // the memory module's
    std::string error;   // the start of the stage's error; empty: none
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"bad memory in the first pass: no second pass",
       testerRun(1, "echo \"${p}Test2 [x]\"\necho \"${p}ERROR: (move_inv_read) 1 errors found in block 0\" >&2\nexit 255\n"),
       "FAIL", "", 1},
      {"line 299 unknown error",
       testerRun(0, "echo \"${p}Test1 [x]\"\necho \"${p}ERROR: CUDA error: unknown error, line 299, file cuda_memtest.cu\"\nexit 231\n"),
       "ERROR",
       "pass1: memory could not be tested: cuda_memtest stopped with a CUDA error in Test1 (exit status 231): unknown "
       "error, line 299, file cuda_memtest.cu\nHint: this can be a cuda_memtest/runtime compatibility issue on newer "
       "stacks; set DEBUG_VETTRIX_DISABLE_MEMTEST=1 to run Vettrix without cuda_memtest",
       1},
      {"killed by a signal", testerRun(-1, "echo \"${p}Test0 [Walking 1 bit]\"\nkill -SEGV $$\n"), "ERROR",
       "pass1: memory could not be tested: cuda_memtest ended by signal: segmentation fault", 1},
      {"CUDA error exit 1 is no memory verdict",
       testerRun(5, "echo \"${p}Test6 [x]\"\necho \"${p}ERROR: CUDA error: invalid argument, line 5, file f\"\nexit 1\n"), "ERROR",
       "pass1: memory could not be tested: cuda_memtest stopped with a CUDA error in Test6 (exit status 1): invalid argument", 1},
      // Without a banner the version is asked with --version: one more start.
      {"nothing printed", "exit 0\n", "ERROR", "pass1: memory could not be tested: cuda_memtest printed nothing", 2},
  };
  for (const auto& c : cases) {
    tester(c.body);
    const size_t before = pids().size();
    auto stage = runGPU();
    ASSERT_TRUE(stage.result) << c.name;
    EXPECT_EQ(stage.result->Summary.TestStatus, "FAIL") << c.name;
    EXPECT_EQ(stage.result->Modules.Memory.Status, c.status) << c.name;
    EXPECT_EQ(pids().size() - before, c.runs) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(stage.err) << c.name;
    } else {
      ASSERT_TRUE(stage.err) << c.name;
      EXPECT_THAT(stage.err->message(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

TEST_F(TesterRun, AHungTesterIsKilledWithItsGroupAndReportedWhereItStuck) {
  tester(R"(echo "[d][h][0]:Test6 [Moving inversions, 32 bit pattern]"
echo "[d][h][0]:Test6 finished in 1.0 seconds"
echo "[d][h][0]:Test7 [Random number sequence]"
sleep 300 &
echo $! >> )" + dir_.path() + R"(/pids.txt
wait
)");
  CapturedOutput log;
  VettrixOptions o;
  o.memtest_timeout = 1500ms;
  o.heartbeat_interval = 200ms;
  ui::testing::StepBudgets budgets;
  auto started = std::chrono::steady_clock::now();
  auto stage = runGPU(o);
  ASSERT_TRUE(stage.err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // The step counted down to the pass's limit while the tester ran, and no longer after.
  EXPECT_EQ(budgets.seconds(), (std::vector<int64_t>{2, 0}));
  EXPECT_THAT(stage.err->message(),
              ::testing::MatchesRegex("pass1: memory could not be tested: cuda_memtest time limit of 1.5s exceeded, "
                                      "process group killed: stuck in Test 7 after [12]s"));
  ASSERT_TRUE(stage.result);
  EXPECT_EQ(stage.result->Modules.Memory.TestDetails[7].Status, "ERROR");  // Test7, cut short
  EXPECT_THAT(log.console(), HasSubstr("[GPU 0] Still running Memory Test Pass 1:Test7 (elapsed "));
  for (pid_t pid : pids()) {
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = agent::testing::processGone(pid)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone) << pid;
  }
}

TEST_F(TesterRun, ThermalProbeFailures) {
  struct Case {
    std::string body;
    std::string reason;
  };
  ScopedEnv tmp("TMPDIR", dir_.path());  // the probe's script directories land here
  const std::vector<Case> cases = {
      {"printf '{\"n_gpus\": 2}'", "missing_thermal_key"},
      {"printf '{\"thermal\": null}'", "missing_thermal_key"},
      {"printf '{\"thermal\": 3}'", "result_parse_failed: \"thermal\" is float64, not an object"},
      {"printf '[1, 2]'",
       "result_parse_failed: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"printf 'Traceback'", "result_parse_failed: "},
      {"echo oops >&2; exit 1", "probe_failed: exit status 1"},
      {"sleep 300 & wait", "timed_out_after_1s"},
  };
  for (const auto& c : cases) {
    const std::string python = writeScript(dir_.path(), "python", "#!/bin/sh\n" + c.body + "\n");
    config::settings().PythonPath = python;
    ThermalOptions o;
    o.per_gpu_limit = 500ms;
    ResultMap m = runThermalPhase({0, 1}, o);
    EXPECT_EQ(m["status"], "failed") << c.body;
    EXPECT_EQ(m["data_available"], false);
    EXPECT_THAT(m["reason"].get<std::string>(), ::testing::StartsWith(c.reason)) << c.body;
  }
  const std::string python = writeScript(dir_.path(), "python",
                                         "#!/bin/sh\necho \"$*|$CUDA_VISIBLE_DEVICES|$CUDA_DEVICE_ORDER\" > " + dir_.path() +
                                             "/args\nprintf '{\"thermal\": {\"n_gpus\": 2}}'\n");
  config::settings().PythonPath = python;
  EXPECT_EQ(runThermalPhase({1, 3}), ResultMap::parse(R"({"n_gpus": 2})"));
  EXPECT_THAT(fs::read_file(dir_.path() + "/args").value_or(""),
              ::testing::MatchesRegex(".*/benchmark.py --thermal-only --benchmark-preset vettrix\\|1,3\\|PCI_BUS_ID\n"));
  EXPECT_TRUE(agent::testing::entriesWithPrefix(dir_.path(), "kestrun-scripts-").empty());
}

}  // namespace
}  // namespace agent::vettrix
