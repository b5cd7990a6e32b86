#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/monitoring.h"
#include "gpu/tests/test_support.h"
#include "config/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::gpu {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using agent::testing::LogCapture;
using agent::testing::ScopedEnv;

// What accelerator_monitoring.py prints (compact JSON), for two GPUs.
constexpr const char* kMonitorOutput =
    R"j({"gpus": {"0": {"total_vram_mib": 81559.0, "power_usage": [70.12, 300.0, 120.5], "temperature": [40, 70, 65],)j"
    R"j( "core_utilization_p": [0.0, 100.0, 12.5], "memory_utilization_p": [0.0, 45.0, null],)j"
    R"j( "core_clock_mhz": [345, 1980, -1], "memory_clock_mhz": [2619, 2619, 2619]},)j"
    R"j( "1": {"total_vram_mib": 81559.0, "power_usage": [71.0, 310.0], "temperature": [41, 75],)j"
    R"j( "core_utilization_p": [0.0, 100.0], "memory_utilization_p": [0.0, 45.0], "core_clock_mhz": [345, 1980],)j"
    R"j( "memory_clock_mhz": [2619, 2619]}},)j"
    R"j( "events": {"abnormal_events": [{"gpu_index": 1, "benchmark_time_ms": 2500,)j"
    R"j( "wall_time": "2026-12-15T03:41:01.500Z", "event_type": "Clock Throttled", "event_value": "HW Slowdown",)j"
    R"j( "event_threshold": "", "description": "Clock throttled by HW Slowdown for 1500ms", "duration_ms": 1500}],)j"
    R"j( "warning_events": [{"gpu_index": 0, "benchmark_time_ms": 1000, "wall_time": "2026-12-15T03:41:00.000Z",)j"
    R"j( "event_type": "Power Limit Exceeded", "event_value": 410.0, "event_threshold": 408.0,)j"
    R"j( "description": "Power limit exceeded (410.00W > 408.00W, 2% tolerance over 400.00W limit)"}]}})j";

TEST(MonitoringOutput, DecodesSeriesAndEvents) {
  auto out = parseMonitoringOutput(kMonitorOutput);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->GPUs.size(), 2u);
  const GPUStats& g0 = out->GPUs.at("0");
  EXPECT_EQ(g0.TotalVRAMMiB, 81559.0);
  EXPECT_THAT(*g0.Temperature, ElementsAre(40, 70, 65));
  EXPECT_THAT(*g0.MemoryUtilP, ElementsAre(0.0, 45.0, 0.0));  // a null reading decodes as 0
  EXPECT_THAT(*g0.CoreClockMhz, ElementsAre(345, 1980, -1));
  ASSERT_EQ(out->events.AbnormalEvents->size(), 1u);
  const Event& a = out->events.AbnormalEvents->front();
  EXPECT_EQ(a.GPUIndex, 1);
  EXPECT_EQ(a.DurationMs, 1500);
  EXPECT_EQ(a.EventValue, "HW Slowdown");
  const Event& w = out->events.WarningEvents->front();
  EXPECT_FALSE(w.DurationMs.has_value());
  EXPECT_EQ(w.EventThreshold, 408.0);
  // Re-encoding keeps the keys and leaves duration_ms out when absent.
  Json again = Json(w);
  EXPECT_FALSE(again.contains("duration_ms"));
  EXPECT_EQ(again["event_type"], "Power Limit Exceeded");
}

TEST(MonitoringOutput, WrongTypesAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"gpus": {"0": {"temperature": [40.5]}}})",
       "json: cannot unmarshal number 40.5 into Go struct field GPUStats.temperature of type int"},
      {R"({"gpus": {"0": {"power_usage": "high"}}})",
       "json: cannot unmarshal string into Go struct field GPUStats.power_usage of type []"},
      {R"({"gpus": [1, 2]})", "json: cannot unmarshal array into Go struct field monitoringOutput.gpus"},
      {R"({"events": {"warning_events": [{"gpu_index": "0"}]}})",
       "json: cannot unmarshal string into Go struct field Event.gpu_index of type int"},
      {"[]", "json: cannot unmarshal array into Go value of type gpumonitor.monitoringOutput"},
  };
  for (const auto& c : cases) {
    auto out = parseMonitoringOutput(c.text);
    ASSERT_FALSE(out) << c.text;
    EXPECT_THAT(out.error().message(), HasSubstr(c.error)) << c.text;
  }
  EXPECT_FALSE(parseMonitoringOutput("Error in monitoring: boom"));
}

TEST(Aggregation, PeaksPerGPUAndMeansOfPeaks) {
  MonitoringResult gpus;
  gpus["0"].Temperature = std::vector<int>{40, 70, 65};
  gpus["0"].Power = std::vector<double>{120, 300, 280};
  gpus["1"].Temperature = std::vector<int>{75};
  gpus["1"].Power = std::vector<double>{310};
  gpus["2"].MaxTemp = 12;  // empty series keep what was there
  gpus["2"].Temperature = std::vector<int>{};
  gpus.erase("2");
  enrichGPUStats(gpus);
  EXPECT_EQ(gpus["0"].MaxTemp, 70);
  EXPECT_EQ(gpus["0"].MaxPower, 300);
  GPUAggregate a = aggregateFromGPUStats(gpus);
  EXPECT_EQ(a.MaxTemp, 75);
  EXPECT_EQ(a.MaxPower, 310);
  EXPECT_DOUBLE_EQ(a.AvgTemp, 72.5);
  EXPECT_DOUBLE_EQ(a.AvgPower, 305);

  MonitoringResult kept;
  kept["0"].MaxTemp = 12;
  kept["0"].Temperature = std::vector<int>{};
  enrichGPUStats(kept);
  EXPECT_EQ(kept["0"].MaxTemp, 12);

  GPUAggregate none = aggregateFromGPUStats({});
  EXPECT_EQ(none.MaxTemp, 0);
  EXPECT_EQ(none.AvgPower, 0);

  // Negative readings (failed samples) never pull the peaks below zero.
  MonitoringResult failed;
  failed["0"].Temperature = std::vector<int>{-1, -1};
  failed["0"].Power = std::vector<double>{-1.0};
  enrichGPUStats(failed);
  GPUAggregate f = aggregateFromGPUStats(failed);
  EXPECT_EQ(f.MaxTemp, 0);
  EXPECT_EQ(f.MaxPower, 0);
  EXPECT_EQ(f.AvgTemp, -1);
}

// A host whose nvidia-smi answers from a script and whose libcuda.so.1 sits in `lib`.
class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*fs::TempDir::create("gpumonitor-test-"));
    ASSERT_EQ(::mkdir((dir_.path() + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_.path() + "/lib").c_str(), 0755), 0);
    agent::testing::writeScript(dir_.path() + "/bin", "nvidia-smi",
                                "#!/bin/sh\ncase \"$1\" in\n"
                                "  --query-gpu=name,memory.total) echo 'NVIDIA H100 80GB HBM3, 81559' ;;\n"
                                "  --query-gpu=driver_version) echo '550.54.14' ;;\n"
                                "  *) exit 2 ;;\nesac\n");
    path_.emplace("PATH", dir_.path() + "/bin:" + std::string(std::getenv("PATH")));
    ld_.emplace("LD_LIBRARY_PATH", dir_.path() + "/lib");
    saved_env_ = config::settings().GPUEnv;
  }
  void TearDown() override { config::settings().GPUEnv = saved_env_; }

  std::string lib() const { return dir_.path() + "/lib/libcuda.so.1"; }

  fs::TempDir dir_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> ld_;
  config::GPUEnvType saved_env_{};
};

TEST_F(PreloadTest, NvidiaChildPreloadsHostDriverBeforeOwnPreload) {
  LogCapture captured;
  config::settings().GPUEnv = config::GPUEnvType::Nvidia;
  ASSERT_TRUE(fs::write_file(lib(), "stand-in"));
  EnvList base = {{"CUDA_VISIBLE_DEVICES", "0"}};
  {
    ScopedEnv preload("LD_PRELOAD", "/opt/tools/libtrace.so");
    EnvList env = WithPreferredCUDAHostDriverLib(base);
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"LD_PRELOAD", lib() + ":/opt/tools/libtrace.so"}));
  }
  ScopedEnv no_preload("LD_PRELOAD", std::nullopt);
  EnvList env = WithPreferredCUDAHostDriverLib(base);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[1].second, lib() + ":");
}

TEST_F(PreloadTest, UnchangedOnAMDOrWithoutTheLibrary) {
  LogCapture captured;
  EnvList base = {{"A", "1"}};
  config::settings().GPUEnv = config::GPUEnvType::AMD;
  ASSERT_TRUE(fs::write_file(lib(), "stand-in"));
  EXPECT_EQ(WithPreferredCUDAHostDriverLib(base), base);

  config::settings().GPUEnv = config::GPUEnvType::Nvidia;
  ASSERT_TRUE(fs::remove_all(lib()));
  EXPECT_EQ(WithPreferredCUDAHostDriverLib(base), base);
  EXPECT_THAT(captured.console(), HasSubstr("Could not detect NVIDIA host CUDA path for subprocess env setup: "
                                            "CUDA driver library not found; checked: "));
}

// The monitor child is a shell script standing in for the interpreter; it acts
// according to FAKE_MONITOR and records its pids in FAKE_LOG.
constexpr const char* kFakeInterpreter = R"(#!/bin/sh
echo "args $*" >> "$FAKE_LOG"
echo "pid $$" >> "$FAKE_LOG"
case "$2" in */kestrun-scripts-*/accelerator_monitoring.py) ;; *) echo "bad script path $2" >&2; exit 3 ;; esac
[ -f "$2" ] || { echo "script missing" >&2; exit 3; }
case "$FAKE_MONITOR" in
  normal)
    trap 'printf "%s" "$FAKE_OUTPUT"; exit 0' TERM
    echo "ready $$" >> "$FAKE_LOG"
    while :; do sleep 0.02; done ;;
  exits_early)
    echo "Error in monitoring: No CUDA-compatible GPU detected" >&2
    exit 1 ;;
  silent)
    exit 0 ;;
  garbage)
    trap 'echo "not json"; exit 0' TERM
    echo "ready $$" >> "$FAKE_LOG"
    while :; do sleep 0.02; done ;;
  stubborn)
    trap '' TERM
    sleep 300 &
    echo "pid $!" >> "$FAKE_LOG"
    while :; do sleep 0.02; done ;;
esac
)";

class MonitorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*fs::TempDir::create("gpumonitor-run-"));
    tmp_ = dir_.path() + "/tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    tmpdir_.emplace("TMPDIR", tmp_);
    log_.emplace("FAKE_LOG", dir_.path() + "/fake.log");
    output_.emplace("FAKE_OUTPUT", kMonitorOutput);
    saved_python_ = config::settings().PythonPath;
    saved_env_ = config::settings().GPUEnv;
    config::settings().PythonPath = agent::testing::writeScript(dir_.path(), "python", kFakeInterpreter);
    config::settings().GPUEnv = config::GPUEnvType::AMD;  // no driver detection for the child's environment
  }
  void TearDown() override {
    config::settings().PythonPath = saved_python_;
    config::settings().GPUEnv = saved_env_;
    // Nothing the monitor started may outlive it, and its scripts are gone.
    for (pid_t pid : loggedPids()) {
      // Up to 30 s: a killed process is gone at once, but a loaded machine may reap it late.
      for (int i = 0; i < 1500 && !agent::testing::processGone(pid); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(agent::testing::processGone(pid)) << pid;
    }
    EXPECT_TRUE(agent::testing::entriesWithPrefix(tmp_, "kestrun-scripts-").empty());
  }

  std::vector<pid_t> loggedPids() {
    std::vector<pid_t> pids;
    const std::string text = fs::read_file(dir_.path() + "/fake.log").value_or("");
    for (auto line : strings::split(text, "\n")) {
      if (strings::starts_with(line, "pid ")) pids.push_back(std::stoi(std::string(line.substr(4))));
    }
    return pids;
  }

  // How many monitors have set up their stop-signal handling.
  size_t readyCount() {
    const std::string text = fs::read_file(dir_.path() + "/fake.log").value_or("");
    size_t n = 0;
    for (auto line : strings::split(text, "\n")) n += strings::starts_with(line, "ready ") ? 1 : 0;
    return n;
  }

  fs::TempDir dir_;
  std::string tmp_;
  std::optional<ScopedEnv> tmpdir_, log_, output_;
  std::string saved_python_;
  config::GPUEnvType saved_env_{};
};

TEST_F(MonitorRunTest, WorkloadUnderMonitorGetsMetrics) {
  LogCapture captured;
  ScopedEnv mode("FAKE_MONITOR", "normal");
  int calls = 0;
  auto r = RunWithGPUMonitoring(
      [&]() -> Result<std::string> {
        ++calls;
        // However slow the monitor's start, it answers the stop signal with its samples.
        for (int i = 0; i < 1500 && readyCount() == 0; ++i) std::this_thread::sleep_for(20ms);
        return std::string("done");
      },
      50ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->value, "done");
  ASSERT_TRUE(r->metrics.has_value());
  EXPECT_EQ(r->metrics->SampleFrequencyS, 0.5);
  EXPECT_EQ(r->metrics->GPUs.at("0").MaxTemp, 70);
  EXPECT_EQ(r->metrics->GPUs.at("1").MaxPower, 310);
  EXPECT_EQ(r->metrics->Aggregate.MaxTemp, 75);
  EXPECT_DOUBLE_EQ(r->metrics->Aggregate.AvgTemp, 72.5);
  EXPECT_DOUBLE_EQ(r->metrics->Aggregate.AvgPower, 305);
  EXPECT_EQ(r->metrics->events.AbnormalEvents->size(), 1u);
  EXPECT_THAT(fs::read_file(dir_.path() + "/fake.log").value_or(""), HasSubstr("args -u "));
  EXPECT_THAT(captured.console(), HasSubstr("\"msg\":\"Monitoring completed\""));
}

TEST_F(MonitorRunTest, WorkloadErrorDropsMetrics) {
  LogCapture captured;
  ScopedEnv mode("FAKE_MONITOR", "normal");
  auto r = RunWithGPUMonitoring([]() -> Result<int> { return fail("workload broke"); }, 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "workload broke");
}

TEST_F(MonitorRunTest, MonitorFailuresLeaveNoMetrics) {
  struct Case {
    const char* mode;
    std::string ui_error;
    std::string debug;
    // The workload ends only after the monitor has gone (it exits by itself) or is ready for its stop signal
    // (it answers it), however slow its start.
    bool exits_by_itself;
  };
  const std::vector<Case> cases = {
      {"silent", "Unable to monitor GPU metrics", "GPU monitoring error (non-fatal): Unable to monitor GPU metrics.",
       true},
      {"exits_early", "Monitoring process encountered some errors: exit status 1",
       "Unable to monitor GPU metrics.\\nStderr: Error in monitoring: No CUDA-compatible GPU detected\\n\\nExit "
       "error: exit status 1",
       true},
      {"garbage", "Failed to parse monitoring output", "failed to parse monitoring output: ", false},
  };
  for (const auto& c : cases) {
    LogCapture captured;
    ScopedEnv mode("FAKE_MONITOR", c.mode);
    const size_t started_before = loggedPids().size();
    const size_t ready_before = readyCount();
    auto workload = [&]() -> Result<int> {
      for (int i = 0; i < 1500; ++i) {
        if (c.exits_by_itself) {
          auto pids = loggedPids();
          if (pids.size() > started_before && agent::testing::processGone(pids.back())) break;
        } else if (readyCount() > ready_before) {
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      return 1;
    };
    auto r = RunWithGPUMonitoring(workload, 20ms);
    ASSERT_TRUE(r) << c.mode;
    EXPECT_EQ(r->value, 1);
    EXPECT_FALSE(r->metrics.has_value()) << c.mode;
    EXPECT_THAT(captured.console(), HasSubstr("\"level\":\"ERROR\",\"msg\":\"" + c.ui_error)) << c.mode;
    EXPECT_THAT(captured.console(), HasSubstr(c.debug)) << c.mode;
  }
}

TEST_F(MonitorRunTest, StderrIsReportedToTheTracker) {
  LogCapture captured;
  ScopedEnv mode("FAKE_MONITOR", "exits_early");
  auto stop = std::make_shared<Signal>();
  auto r = runGpuMonitoring(*stop);
  ASSERT_FALSE(r);
  auto reports = captured.tracker().matching("Agent Error: GPU monitoring stderr: Error in monitoring");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].message, HasSubstr("(exit error: exit status 1)"));
}

TEST_F(MonitorRunTest, MonitorIgnoringSigtermIsKilledWithItsGroup) {
  LogCapture captured;
  ScopedEnv mode("FAKE_MONITOR", "stubborn");
  MonitorOptions opts;
  opts.grace = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r = RunWithGPUMonitoring([]() -> Result<int> { return 1; }, 50ms, opts);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->metrics.has_value());
  EXPECT_LT(took, 60s);  // a monitor left alone would never end; the slack is for a loaded machine
  EXPECT_EQ(loggedPids().size(), 2u);  // the monitor and the child it left behind; TearDown checks both are gone
}

}  // namespace
}  // namespace agent::gpu
