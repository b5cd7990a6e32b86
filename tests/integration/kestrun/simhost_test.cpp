// The quick benchmark's action handler on simulated hosts: the real measurement
// scripts over the simulated GPU stack, fake vendor tools, injected faults.
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tests/test_support.h"
#include "benchmark/kestrun/kestrun.h"
#include "config/settings.h"
#include "agent/testing/simhost.h"
#include "util/process.h"

namespace agent::kestrun {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agent::testing::LogCapture;
using agent::testing::ScopedEnv;
using agent::testing::SimHost;

// Runs the handlers with the process pointed at a simulated host.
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
    for (auto& [k, v] : host_->agentEnv()) {
      envs_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    }
    config::settings().PythonPath = host_->python();
    config::settings().GPUEnv =
        description.value("vendor", "nvidia") == "amd" ? config::GPUEnvType::AMD : config::GPUEnvType::Nvidia;
    return true;
  }

  Result<std::optional<ResultMap>> runBenchmark(KestrunOptions opts = fastOptions()) {
    KestrunBenchmark bench(opts);
    auto handler = bench.GetActionHandler("run_benchmark");
    EXPECT_TRUE(handler);
    return (*handler)(ResultMap::object());
  }

  static KestrunOptions fastOptions() {
    KestrunOptions o;
    o.monitor_delay = 1s;
    o.worker_timeout = 600s;  // no healthy simulated GPU reaches it, however busy the machine
    return o;
  }

  std::optional<SimHost> host_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  std::string saved_python_;
  config::GPUEnvType saved_gpu_{};
};

// A per-GPU run that answers at once with a result (the real script would take
// a load-dependent while): beside a run that must hit the time limit, every
// other run ends long before it, however busy the machine.
Json instantWorker() {
  return Json::parse(R"({"stdout": "{\"gpu_model\": \"NVIDIA H100 80GB HBM3\", \"fp32_tflops\": 60.0}\n", "exit": 0})");
}

// Four H100s whose memory bandwidths land on the grades A, B, C and D.
Json fourGradedH100s() {
  return Json::parse(R"({"vendor": "nvidia", "gpu_count": 4, "gpus": [
      {"memory_bandwidth_gbs": 3100.0}, {"memory_bandwidth_gbs": 3015.0},
      {"memory_bandwidth_gbs": 2700.0}, {"memory_bandwidth_gbs": 2500.0}]})");
}

TEST_F(OnSimHost, FourNvidiaGPUsGradedAndMerged) {
  ASSERT_TRUE(boot(fourGradedH100s()));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_TRUE(r) << r.error().message() << "\n" << captured.console();
  ASSERT_TRUE(r->has_value());
  const ResultMap& m = **r;

  const ResultMap& tests = m["test_results"];
  ASSERT_EQ(tests.size(), 4u);
  std::vector<std::string> grades;
  for (size_t i = 0; i < 4; ++i) {
    const ResultMap& t = tests[i];
    EXPECT_EQ(t["gpu_id"], "GPU-5a1c0de0-0000-4000-8000-00000000000" + std::to_string(i));
    EXPECT_EQ(t["sample_frequency_s"], 0.5);
    EXPECT_FALSE(t["measurements_temp"].empty()) << i;
    EXPECT_GT(t["temperature_centigrade"].get<int>(), 0);
    EXPECT_TRUE(t["events"]["abnormal_events"].is_array());
    grades.push_back(t["qx_score"]["grade"]);
    EXPECT_EQ(t["qx_score"], m["qx_scores"][i]);
  }
  EXPECT_THAT(grades, ::testing::ElementsAre("A", "B", "C", "D"));
  EXPECT_EQ(m["qx_scores"][0]["scoring_version"], "v1");
  EXPECT_EQ(m["qx_scores"][0]["gpu_model"], "NVIDIA H100 80GB HBM3");

  const ResultMap& agg = m["aggregate_results"];
  EXPECT_EQ(agg["gpu_id"], "aggregate");
  EXPECT_FALSE(agg.contains("qx_score"));
  EXPECT_TRUE(agg["measurements_temp"].is_null());
  EXPECT_TRUE(agg.contains("gpu_bandwidth_matrix"));
  EXPECT_EQ(agg["gpu_bandwidth_matrix"]["gpu0_to_gpu1"]["connection_type"], "nvlink_v4_18x");
  int sum = 0;
  for (const auto& t : tests) sum += t["temperature_centigrade"].get<int>();
  EXPECT_NEAR(agg["temperature_centigrade"].get<int>(), sum / 4, 1);
  EXPECT_EQ(m["benchmark_version"], "v2.0");
  EXPECT_TRUE(m["timestamp"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(m["thermal"]["data_available"], true);
  EXPECT_EQ(m["thermal"]["n_gpus"], 4);

  // One worker per GPU with its own visible device and the host driver preloaded; all of them
  // share one host-transfer lock file beside the run's scripts.
  std::vector<std::string> visible;
  std::set<std::string> locks;
  for (const auto& run : host_->runs()) {
    if (!run["role"].is_string() || !run["role"].get<std::string>().starts_with("worker:")) continue;
    visible.push_back(run["visible"]);
    EXPECT_EQ(run["ld_preload"], host_->libdir() + "/libcuda.so.1:");
    locks.insert(run["transfer_lock"].is_string() ? run["transfer_lock"].get<std::string>() : "");
  }
  std::sort(visible.begin(), visible.end());
  EXPECT_THAT(visible, ::testing::ElementsAre("0", "1", "2", "3"));
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_THAT(*locks.begin(), ::testing::MatchesRegex(".*/kestrun-scripts-[^/]*/host-transfer\\.lock"));
  for (const char* key : {"host_to_device_bandwidth_spread_pct", "device_to_host_bandwidth_spread_pct"}) {
    EXPECT_EQ(tests[0][key], 0.0) << key;
  }
  EXPECT_TRUE(agg["allreduce_size_bytes"].is_number_integer());
  EXPECT_EQ(host_->runs("aggregate").size(), 1u);
  EXPECT_EQ(host_->runs("thermal").size(), 1u);
  ASSERT_EQ(host_->runs("thermal").size(), 1u);
  EXPECT_EQ(host_->runs("thermal")[0]["ld_preload"], "");  // the thermal child gets the agent's environment as is
  // The machine's grade is its worst GPU's.
  EXPECT_THAT(captured.console(), HasSubstr("QX Score: D (scoring v1, Kestrun v2.0)"));
}

TEST_F(OnSimHost, OneGPUAggregateIsThatGPU) {
  ASSERT_TRUE(boot(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})")));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_TRUE(r) << r.error().message();
  const ResultMap& m = **r;
  ASSERT_EQ(m["test_results"].size(), 1u);
  ResultMap gpu = m["test_results"][0];
  ResultMap agg = m["aggregate_results"];
  EXPECT_EQ(agg["gpu_id"], gpu["gpu_id"]);
  EXPECT_EQ(agg["measurements_temp"], gpu["measurements_temp"]);
  EXPECT_EQ(agg["events"], gpu["events"]);
  EXPECT_FALSE(agg["measurements_power_draw"].is_null());
  gpu.erase("qx_score");
  EXPECT_EQ(agg, gpu);
  EXPECT_TRUE(host_->runs("aggregate").empty());
}

TEST_F(OnSimHost, TwoAMDGPUs) {
  ASSERT_TRUE(boot(Json::parse(R"({"vendor": "amd", "gpu_count": 2})")));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_TRUE(r) << r.error().message() << "\n" << captured.console();
  const ResultMap& m = **r;
  ASSERT_EQ(m["test_results"].size(), 2u);
  EXPECT_EQ(m["test_results"][1]["gpu_id"], "0x5F2B1C9E00000001");  // the ASIC serial
  EXPECT_EQ(m["qx_scores"][0]["grade"], "NA");
  EXPECT_EQ(m["qx_scores"][0]["gpu_model"], "AMD Instinct MI300X");
  EXPECT_EQ(m["aggregate_results"]["gpu_id"], "aggregate");
  EXPECT_EQ(m["thermal"]["driver"]["vendor"], "amd");
  for (const auto& run : host_->runs()) EXPECT_EQ(run["ld_preload"], "") << run.dump();
}

TEST_F(OnSimHost, FailingGPUsAreNamedAfterAllWorkersEnd) {
  Json desc = fourGradedH100s();
  desc["faults"] = Json::parse(R"({"workers": {
      "0": {"stderr": "Error in main: CUDA error: an illegal memory access was encountered", "exit": 1},
      "2": {"stderr": "Error in main: No CUDA-compatible GPU detected", "exit": 1}}})");
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "benchmark execution failed: benchmark failed on GPUs [0 2] of 4 total");
  std::vector<std::string> roles;
  for (const auto& run : host_->runs()) roles.push_back(run["role"].is_string() ? run["role"].get<std::string>() : "");
  std::sort(roles.begin(), roles.end());
  EXPECT_THAT(roles, ::testing::ElementsAre("monitor", "worker:0", "worker:1", "worker:2", "worker:3"));
  std::string console = captured.console();
  EXPECT_THAT(console, HasSubstr("[GPU 0] Error in main: CUDA error: an illegal memory access was encountered"));
  EXPECT_THAT(console, HasSubstr("GPU 2 benchmark failed"));
  EXPECT_THAT(console, HasSubstr("GPU 3 benchmark completed"));
}

TEST_F(OnSimHost, WorkerPrintingSomethingElseThanJsonFails) {
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2,
      "faults": {"workers": {"1": {"stdout": "fp32: 400 TFLOPS\n", "exit": 0}}}})");
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "benchmark execution failed: benchmark failed on GPUs [1] of 2 total");
  EXPECT_THAT(captured.console(), HasSubstr("GPU 1 JSON parse failed"));
}

TEST_F(OnSimHost, HungWorkerIsKilledByItsTimeLimit) {
  // GPU 1 never answers a kernel launch; the worker's whole group is killed.
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2, "gpus": [{}, {"faults": {"hang_on_launch": true}}]})");
  desc["faults"]["workers"]["0"] = instantWorker();
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  KestrunOptions opts = fastOptions();
  opts.worker_timeout = 15s;
  auto started = std::chrono::steady_clock::now();
  auto r = runBenchmark(opts);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);  // the hang itself never ends
  EXPECT_EQ(r.error().message(), "benchmark execution failed: benchmark failed on GPUs [1] of 2 total");
  // A worker killed at its time limit says so, apart from one that died.
  auto reports = captured.tracker().matching("GPU 1 benchmark failed: timed out after 15s");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(captured.tracker().matching("time limit of 15s exceeded, process group killed: signal: killed").size(), 1u);
}

TEST_F(OnSimHost, HungAggregateIsKilledByItsTimeLimit) {
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2, "faults": {"aggregate": {"hang": true}}})");
  desc["faults"]["workers"]["0"] = instantWorker();
  desc["faults"]["workers"]["1"] = instantWorker();
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  KestrunOptions opts = fastOptions();
  opts.worker_timeout = 10s;
  auto r = runBenchmark(opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "benchmark execution failed: aggregate benchmark failed: time limit of 10s exceeded, process group "
            "killed: signal: killed | stderr: ");
  EXPECT_EQ(host_->runs("aggregate").size(), 2u);  // the hung script and the child it started
}

TEST_F(OnSimHost, AggregateFailureCarriesItsStandardError) {
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2, "faults": {"aggregate":
      {"stderr": "Error in main: NCCL error: unhandled system error", "exit": 1}}})");
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "benchmark execution failed: aggregate benchmark failed: exit status 1 | stderr: Error in main: NCCL "
            "error: unhandled system error\n");
  EXPECT_TRUE(host_->runs("thermal").empty());
}

TEST_F(OnSimHost, ThermalWithoutItsMemberGivesTheFailureMap) {
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2,
      "faults": {"thermal": {"stdout": "{\"n_gpus\": 2, \"has_low_r2_cycle\": false}"}}})");
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((**r)["thermal"], ResultMap::parse(R"({"benchmark_type": "thermal_benchmark", "data_available": false,
      "status": "failed", "error": true, "reason": "result_parse_failed: <nil>"})"));
  EXPECT_EQ((**r)["test_results"].size(), 2u);
}

TEST_F(OnSimHost, SilentMonitorLeavesResultsWithoutMonitoringFields) {
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2,
      "faults": {"monitor": {"wait_for_term": true, "stdout": ""}}})");
  ASSERT_TRUE(boot(desc));
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_TRUE(r) << r.error().message();
  const ResultMap& m = **r;
  for (const ResultMap* t : {&m["test_results"][0], &m["test_results"][1], &m["aggregate_results"]}) {
    EXPECT_TRUE((*t)["sample_frequency_s"].is_null());
    EXPECT_TRUE((*t)["measurements_temp"].is_null());
    EXPECT_EQ((*t)["temperature_centigrade"], 0);
    EXPECT_EQ((*t)["events"], ResultMap::parse(R"({"abnormal_events": [], "warning_events": []})"));
  }
  EXPECT_EQ(m["qx_scores"].size(), 2u);
  std::string console = captured.console();
  EXPECT_THAT(console, HasSubstr("Unable to monitor GPU metrics"));
  EXPECT_THAT(console, HasSubstr("No GPU metrics to merge"));
}

TEST_F(OnSimHost, NoGPUMeansNoMapAndNoError) {
  ASSERT_TRUE(boot(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})")));
  config::settings().GPUEnv = config::GPUEnvType::NoGPU;
  LogCapture captured;
  auto r = runBenchmark();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(captured.console(), HasSubstr("Skipping kestrun for CPU only machines..."));
  EXPECT_TRUE(host_->runs().empty());
}

// Starts `sleep 600` as process `pid` (clone3 with a chosen pid, which needs
// CAP_SYS_ADMIN): a later process that the kernel gave an ended run's pid.
// Returns the errno when the pid cannot be had.
std::expected<pid_t, int> sleeperWithPid(pid_t pid) {
  char path[] = "/bin/sleep";
  char arg[] = "600";
  char* argv[] = {path, arg, nullptr};
  char* envp[] = {nullptr};
  struct clone_args args;
  std::memset(&args, 0, sizeof args);
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    ::execve(path, argv, envp);
    ::_exit(127);
  }
  if (got < 0) return std::unexpected(errno);
  return static_cast<pid_t>(got);
}

// The leftover check names a run's process by its record: seen while it runs,
// gone once it has ended, also after the kernel has given its pid to another
// process, as pids wrap within a minute on a busy machine.
TEST(SimHostRecord, NamesTheRunsProcessNotJustItsPid) {
  auto host = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"));
  ASSERT_TRUE(host);
  auto started = proc::Child::start({.argv = {host->python(), "-c", "import time; time.sleep(600)"}});
  ASSERT_TRUE(started) << started.error().message();
  auto& run = *started;
  auto deadline = std::chrono::steady_clock::now() + 2min;
  while (host->runs().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(host->runs().size(), 1u);
  const Json record = host->runs().front();
  const pid_t pid = record["pid"].get<pid_t>();
  ASSERT_EQ(pid, run->pid());
  EXPECT_FALSE(SimHost::runGone(record)) << record.dump();

  ASSERT_TRUE(run->signal(SIGKILL));
  EXPECT_EQ(run->wait().signal, SIGKILL);
  EXPECT_TRUE(SimHost::runGone(record)) << record.dump();

  auto later = sleeperWithPid(pid);
  if (!later) GTEST_SKIP() << "cannot start a process as pid " << pid << ": " << std::strerror(later.error());
  const pid_t other = *later;
  EXPECT_EQ(other, pid);
  EXPECT_FALSE(SimHost::processGone(other)) << "the later process did not start";
  EXPECT_TRUE(SimHost::runGone(record)) << "another process's pid taken for the ended run's: " << record.dump();
  ::kill(other, SIGKILL);
  int status = 0;
  while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace agent::kestrun
