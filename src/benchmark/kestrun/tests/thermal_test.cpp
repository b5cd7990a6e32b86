#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tests/test_support.h"
#include "benchmark/kestrun/kestrun.h"
#include "config/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::kestrun {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agent::testing::LogCapture;
using agent::testing::ScopedEnv;

// Stands in for the interpreter running "benchmark.py --thermal-only".
constexpr const char* kFakeThermal = R"(#!/bin/sh
echo "args $*" >> "$FAKE_LOG"
echo "thermal_benchmark: vendor=nvidia visible_gpus=2" >&2
case "$FAKE_THERMAL" in
  ok) printf '{"thermal": {"benchmark_type": "thermal_benchmark", "data_available": true, "n_gpus": 2, "has_low_r2_cycle": true, "per_gpu": {}}}' ;;
  no_member) printf '{"n_gpus": 2}' ;;
  null_member) printf '{"thermal": null}' ;;
  not_json) printf 'Traceback (most recent call last):' ;;
  fails) echo "Error in main: no CUDA-visible GPUs" >&2; exit 1 ;;
  hangs) sleep 300 & echo "pid $!" >> "$FAKE_LOG"; wait ;;
esac
)";

class ThermalPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*fs::TempDir::create("kestrun-thermal-"));
    log_.emplace("FAKE_LOG", dir_.path() + "/fake.log");
    saved_python_ = config::settings().PythonPath;
    config::settings().PythonPath = agent::testing::writeScript(dir_.path(), "python", kFakeThermal);
  }
  void TearDown() override { config::settings().PythonPath = saved_python_; }

  ResultMap run(const char* mode, std::chrono::milliseconds limit = 30s) {
    ScopedEnv m("FAKE_THERMAL", mode);
    KestrunOptions opts;
    opts.thermal_timeout = limit;
    return runThermalPass("/scripts/benchmark.py", opts);
  }

  fs::TempDir dir_;
  std::optional<ScopedEnv> log_;
  std::string saved_python_;
};

TEST_F(ThermalPassTest, SuccessReturnsTheThermalObject) {
  LogCapture captured;
  ResultMap m = run("ok");
  EXPECT_EQ(m["data_available"], true);
  EXPECT_EQ(m["n_gpus"], 2);
  std::string args = fs::read_file(dir_.path() + "/fake.log").value_or("");
  std::string preset(config::build().benchmark_preset);
  EXPECT_THAT(args, HasSubstr("args /scripts/benchmark.py --thermal-only" +
                              (preset.empty() ? std::string("\n") : " --benchmark-preset " + preset + "\n")));
  std::string console = captured.console();
  EXPECT_THAT(console, HasSubstr("Thermal probe complete: 2 GPU(s), low_r2_cycle=true"));
  EXPECT_THAT(console, HasSubstr("[thermal] thermal_benchmark: vendor=nvidia visible_gpus=2"));
}

TEST_F(ThermalPassTest, FailuresGiveTheFailureMap) {
  struct Case {
    const char* mode;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no_member", "result_parse_failed: <nil>"},
      {"null_member", "result_parse_failed: <nil>"},
      {"fails", "probe_failed: exit status 1"},
  };
  for (const auto& c : cases) {
    LogCapture captured;
    ResultMap m = run(c.mode);
    EXPECT_EQ(m.dump(), ResultMap({{"benchmark_type", "thermal_benchmark"}, {"data_available", false},
                                   {"error", true}, {"reason", c.reason}, {"status", "failed"}})
                            .dump())
        << c.mode;
    EXPECT_THAT(captured.console(), HasSubstr("[thermal] probe failed (" + c.reason + ") — Kestrun perf unaffected"));
  }
  LogCapture quiet;
  ResultMap garbage = run("not_json");
  EXPECT_THAT(garbage["reason"].get<std::string>(), HasSubstr("result_parse_failed: "));
  EXPECT_NE(garbage["reason"], "result_parse_failed: <nil>");
}

TEST_F(ThermalPassTest, TimeLimitKillsTheWholeProbe) {
  LogCapture captured;
  ResultMap m = run("hangs", 500ms);
  EXPECT_EQ(m["reason"], "timed_out_after_500ms");
  std::string log = fs::read_file(dir_.path() + "/fake.log").value_or("");
  auto at = log.find("pid ");
  ASSERT_NE(at, std::string::npos);
  pid_t pid = std::stoi(log.substr(at + 4));
  // Up to 30 s: a killed process is gone at once, but a loaded machine may reap it late.
  for (int i = 0; i < 1500 && !agent::testing::processGone(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(agent::testing::processGone(pid));
}

TEST(Limits, ThermalThirtyMinutesWorkersFromTheBuildSettingAndStepCap) {
  const std::chrono::milliseconds base = std::chrono::seconds(config::build().worker_timeout_s);
  {
    ScopedEnv cap("KESTRUN_GP_MAX_STEP_S", std::nullopt);
    KestrunOptions opts;
    EXPECT_EQ(opts.thermal_timeout, std::chrono::minutes(30));
    EXPECT_EQ(opts.worker_timeout, base);
  }
  struct Case {
    const char* cap;
    std::chrono::milliseconds limit;
  };
  for (const Case& c : {Case{"120", base * 4}, Case{" 60 ", base * 2}, Case{"10", base}, Case{"30", base},
                        Case{"fast", base}, Case{"-90", base}, Case{"99999999999999999999", base}}) {
    ScopedEnv cap("KESTRUN_GP_MAX_STEP_S", c.cap);
    EXPECT_EQ(defaultWorkerTimeout(), c.limit) << c.cap;
  }
}

}  // namespace
}  // namespace agent::kestrun
