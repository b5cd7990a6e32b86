// The real executable interrupted at several points of a run on a simulated
// GPU host: afterwards no process of the run and no temporary directory may
// remain, the exit status is 1 and the interruption is reported. Killed by
// SIGKILL, its children die with it.
//
// Every wait is on a condition with a generous deadline: the machine may be
// busy.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agent::testing::SimHost;

constexpr auto kDeadline = 300s;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = kDeadline) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Running (not zombie) processes whose process group is one of `groups`.
std::vector<pid_t> runningIn(const std::set<pid_t>& groups) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (state != 'Z' && state != 'X' && groups.contains(pgrp)) found.push_back(std::stoi(name));
  }
  return found;
}

// The agent started on a host, its output collected line by line.
struct RunningAgent {
  std::unique_ptr<proc::Child> child;
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  std::string output() const {
    std::lock_guard lock(*mu);
    return *out;
  }
};

RunningAgent startAgent(const std::string& exe, const SimHost& host,
                        std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  RunningAgent a;
  proc::Options o;
  o.argv = {agent::testing::binaryPath(exe), "benchmark"};
  o.env = host.agentEnv();
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.cwd = host.tmp();
  o.capture = proc::Capture::Combined;
  o.timeout = 20min;  // a last resort for a hung agent; the tests wait far less
  o.on_line = [out = a.out, mu = a.mu](proc::Stream, std::string_view line) {
    std::lock_guard lock(*mu);
    out->append(line);
    out->push_back('\n');
  };
  auto started = proc::Child::start(std::move(o));
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  if (started) a.child = std::move(*started);
  return a;
}

struct InterruptCase {
  const char* what;
  int gpus;
  const char* faults;
  const char* role;  // the measurement-script run to wait for
  size_t runs;       // how many records of it (a hanging run records its child too)
  int sig;
  int tracker_delay_ms = -1;  // how long the error tracker takes to answer; -1: a build without one
};

class InterruptedRun : public ::testing::TestWithParam<InterruptCase> {};

// The agent's own limit once interrupted is 20 s; the rest is room for a busy machine.
constexpr auto kEndsWithin = 40s;

TEST_P(InterruptedRun, EndsEveryChildRemovesItsDirectoriesAndExitsOne) {
  const InterruptCase& c = GetParam();
  Json desc = Json::parse(R"({"vendor": "nvidia"})");
  desc["gpu_count"] = c.gpus;
  desc["faults"] = Json::parse(c.faults);
  auto host = SimHost::make(desc);
  ASSERT_TRUE(host);
  std::optional<agent::testing::PyServer> tracker;
  if (c.tracker_delay_ms >= 0) {
    const std::string dir = host->tmp() + "/../tracker";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    agent::testing::writeFile(
        dir + "/routes.json",
        Json::array({{{"method", "POST"}, {"path", "*"}, {"json", {{"id", "0"}}}, {"delay_ms", c.tracker_delay_ms}}})
            .dump());
    tracker = agent::testing::PyServer::start({agent::testing::fakesDir() + "/tls/server.py", "--routes",
                                               dir + "/routes.json", "--record", dir + "/record.json", "--port",
                                               std::to_string(KESTRUN_TRACKER_PORT)},
                                              dir + "/record.json");
  }
  // Every process the run starts inherits this; none may carry it afterwards.
  const std::string mark = "AGENT_E2E_RUN=" + host->tmp();
  RunningAgent agent = startAgent(c.tracker_delay_ms >= 0 ? AGENT_KESTRUN_TRACKED_EXE : AGENT_KESTRUN_EXE, *host,
                                  {{"AGENT_E2E_RUN", host->tmp()}});
  ASSERT_TRUE(agent.child);

  ASSERT_TRUE(eventually([&] { return host->runs(c.role).size() >= c.runs || agent.child->wait_for(0ms); }))
      << "no " << c.role << " run";
  ASSERT_FALSE(agent.child->wait_for(0ms)) << "the agent ended before the signal:\n" << agent.output();
  std::set<pid_t> groups;
  for (const auto& r : host->runs()) groups.insert(r["pgid"].get<pid_t>());
  ASSERT_FALSE(agent::testing::processesCarrying(mark).empty()) << "the run's processes do not carry the mark";
  ASSERT_TRUE(agent.child->signal(c.sig).has_value());
  const auto signalled = std::chrono::steady_clock::now();

  auto outcome = agent.child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kEndsWithin));
  ASSERT_TRUE(outcome) << "the agent did not end within " << kEndsWithin.count() << " s of " << c.sig << ":\n"
                       << agent.output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kEndsWithin);
  EXPECT_EQ(outcome->signal, 0) << outcome->describe();
  EXPECT_EQ(outcome->exit_code, 1) << agent.output();
  std::string name = c.sig == SIGINT ? "SIGINT" : c.sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  EXPECT_THAT(agent.output(), HasSubstr("Interrupted by " + name + ": ended "));
  // The inventory before the signal, then the benchmark only as interrupted.
  auto results = agent::testing::printedResults(agent.output());
  ASSERT_EQ(results.size(), 2u) << agent.output().substr(0, 4000);
  EXPECT_EQ(results[0]["action_name"], "run_inventory");
  EXPECT_EQ(results[0]["state"], "completed");
  EXPECT_EQ(results[1]["action_name"], "run_benchmark");
  EXPECT_EQ(results[1]["state"], "failed") << results[1].dump().substr(0, 2000);
  EXPECT_EQ(results[1]["error"], "interrupted by " + name);
  EXPECT_EQ(results[1]["result"], ResultMap::object());

  // Nothing of the run is left: no process in any group it started (the
  // runs' own records name them all) nor any carrying its mark, no directory
  // in its TMPDIR.
  for (const auto& r : host->runs()) groups.insert(r["pgid"].get<pid_t>());
  EXPECT_TRUE(eventually([&] { return runningIn(groups).empty(); }, 30s))
      << "still running: " << ::testing::PrintToString(runningIn(groups));
  EXPECT_TRUE(eventually([&] { return agent::testing::processesCarrying(mark).empty(); }, 30s))
      << "still running: " << ::testing::PrintToString(agent::testing::processesCarrying(mark));
  host->expectCleanedUp();
  EXPECT_EQ(agent::testing::dirEntries(host->tmp()), std::vector<std::string>{});
  if (tracker) {
    Json record = tracker->record();
    tracker->stop();
    EXPECT_FALSE(record.value("requests", Json::array()).empty()) << "nothing reached the tracker";
  }
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStage, InterruptedRun,
    // One GPU where the stage comes after the measurements: no all-GPU run
    // then, whose time limit a busy machine might reach first.
    ::testing::Values(InterruptCase{"monitor start", 2, "{}", "monitor", 1, SIGTERM},
                      InterruptCase{"workers running", 2, R"({"workers": {"1": {"hang": true}}})", "worker:1", 2,
                                    SIGINT},
                      InterruptCase{"thermal pass", 1, R"({"thermal": {"hang": true}})", "thermal", 2, SIGTERM},
                      InterruptCase{"all-GPU run", 2, R"({"aggregate": {"hang": true}})", "aggregate", 2, SIGHUP},
                      // The same with an error tracker that answers at once, slowly, very slowly.
                      InterruptCase{"workers tracker 0ms", 2, R"({"workers": {"1": {"hang": true}}})", "worker:1", 2,
                                    SIGTERM, 0},
                      InterruptCase{"monitor start tracker 100ms", 2, "{}", "monitor", 1, SIGINT, 100},
                      InterruptCase{"thermal pass tracker 500ms", 1, R"({"thermal": {"hang": true}})", "thermal", 2,
                                    SIGHUP, 500}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n) if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

// Against the fake controller, which records every request: once the signal
// has come, the running action is submitted only as interrupted, with no
// result, and nothing more is fetched, however slow the controller answers.
struct ControllerCase {
  const char* what;
  const char* faults;
  const char* role;
  size_t runs;
  int sig;
  int submit_delay_ms;  // how long the controller takes to answer a submission
};

void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.what; }

class InterruptedAgainstController : public ::testing::TestWithParam<ControllerCase> {};

TEST_P(InterruptedAgainstController, SubmitsOnlyTheInterruptionAndFetchesNothingMore) {
  const ControllerCase& c = GetParam();
  Json desc = Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})");
  desc["faults"] = Json::parse(c.faults);
  auto host = SimHost::make(desc);
  ASSERT_TRUE(host);
  // The controller's files beside the host's TMPDIR, which must end empty.
  std::string dir = host->tmp() + "/../ctl";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto chain = agent::testing::makeTestChain(dir + "/chain", agent::testing::binaryPath(DEMO_CA_DIR));
  Json script = Json::parse(R"({
      "anonymous_job": {"id": 79, "token": "anon-int-token"},
      "job": {"id": "79", "name": "int", "state": "running", "node_count": 1, "benchmarks": ["kestrun"],
              "benchmark_sequence": [{"benchmark_id": "kestrun", "config": null}]},
      "task": {"task_id": "903", "job_id": "79"},
      "actions": [
        {"next_action": "run_inventory", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}},
        {"next_action": "run_benchmark", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}},
        {"next_action": "run_inventory", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}}]})");
  if (c.submit_delay_ms > 0) {
    script["overrides"] = Json::array({{{"method", "POST"},
                                        {"path", "/api/quellix/v1/tasks/903/action/complete"},
                                        {"json", {{"meta", {{"code", 0}}}, {"data", nullptr}}},
                                        {"delay_ms", c.submit_delay_ms}}});
  }
  agent::testing::writeFile(dir + "/script.json", script.dump());
  std::string record = dir + "/record.json";
  auto controller = agent::testing::PyServer::start(
      {agent::testing::fakesDir() + "/controller/fake_controller.py", "--script", dir + "/script.json", "--record",
       record, "--port", std::to_string(agent::testing::portFromFile(DEMO_PORT_FILE)), "--cert",
       chain.path("server"), "--key", chain.path("server_key")},
      record);

  RunningAgent agent = startAgent(AGENT_DEMO_EXE, *host);
  ASSERT_TRUE(agent.child);
  ASSERT_TRUE(eventually([&] { return host->runs(c.role).size() >= c.runs || agent.child->wait_for(0ms); }))
      << "no " << c.role << " run";
  ASSERT_FALSE(agent.child->wait_for(0ms)) << "the agent ended before the signal:\n" << agent.output();
  ASSERT_TRUE(agent.child->signal(c.sig).has_value());
  auto outcome = agent.child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  ASSERT_TRUE(outcome) << agent.output();
  Json rec = controller.record();
  controller.stop();
  EXPECT_EQ(outcome->exit_code, 1) << agent.output();

  // What reached the controller, in order.
  std::vector<Json> submitted;
  size_t fetches = 0, fetches_after_interruption = 0, summaries = 0;
  for (const auto& req : rec["requests"]) {
    const std::string path = req["path"].get<std::string>();
    if (req["method"] == "POST" && path.ends_with("/action/complete")) {
      auto body = json::parse(req["body"].get<std::string>());
      ASSERT_TRUE(body) << req.dump();
      submitted.push_back(*body);
    } else if (req["method"] == "GET" && path.ends_with("/tasks/903/next")) {
      ++fetches;
      if (submitted.size() >= 2) ++fetches_after_interruption;
    } else if (req["method"] == "GET" && path.ends_with("/tasks/903")) {
      ++summaries;
    }
  }
  const std::string name = c.sig == SIGINT ? "SIGINT" : c.sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  ASSERT_EQ(submitted.size(), 2u) << rec.dump().substr(0, 3000);
  EXPECT_EQ(submitted[0]["action_name"], "run_inventory");
  EXPECT_EQ(submitted[0]["state"], "completed");
  EXPECT_EQ(submitted[1]["action_name"], "run_benchmark");
  EXPECT_EQ(submitted[1]["state"], "failed") << submitted[1].dump().substr(0, 2000);
  EXPECT_EQ(submitted[1]["error"], "interrupted by " + name);
  EXPECT_EQ(submitted[1]["result"], Json::object());
  EXPECT_EQ(fetches, 2u);
  EXPECT_EQ(fetches_after_interruption, 0u);
  EXPECT_EQ(summaries, 0u);
  host->expectCleanedUp();
  EXPECT_EQ(agent::testing::dirEntries(host->tmp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStage, InterruptedAgainstController,
    ::testing::Values(
        ControllerCase{"workers", R"({"workers": {"1": {"hang": true}}})", "worker:1", 2, SIGTERM, 0},
        ControllerCase{"workers_slow_controller", R"({"workers": {"1": {"hang": true}}})", "worker:1", 2, SIGINT,
                       1500},
        ControllerCase{"all_gpu_run", R"({"aggregate": {"hang": true}})", "aggregate", 2, SIGHUP, 500}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(KilledAgent, ItsChildrenDieWithIt) {
  // A worker that sleeps (a slow GPU) and the monitor: both direct children.
  auto host = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2,
      "faults": {"workers": {"0": {"delay_s": 3600}}}})"));
  ASSERT_TRUE(host);
  RunningAgent agent = startAgent(AGENT_KESTRUN_EXE, *host);
  ASSERT_TRUE(agent.child);
  ASSERT_TRUE(eventually([&] { return !host->runs("worker:0").empty() || agent.child->wait_for(0ms); }));
  ASSERT_FALSE(agent.child->wait_for(0ms)) << agent.output();
  const std::vector<Json> runs = host->runs();
  ASSERT_FALSE(runs.empty());

  ASSERT_TRUE(agent.child->signal(SIGKILL).has_value());
  EXPECT_EQ(agent.child->wait().signal, SIGKILL);
  for (const Json& r : runs) {
    EXPECT_TRUE(eventually([&] { return SimHost::runGone(r); }, 30s)) << r.dump() << " outlived the agent";
  }

  // A SIGKILL leaves the run's directories; the next start removes them.
  auto left = agent::testing::dirEntries(host->tmp());
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& e) { return e.starts_with("kestrun-scripts-"); }))
      << ::testing::PrintToString(left);
  proc::Options o;
  o.argv = {agent::testing::binaryPath(AGENT_KESTRUN_EXE), "fingerprint"};
  o.env = host->agentEnv();
  o.cwd = host->tmp();
  o.timeout = 5min;
  auto next = proc::run(std::move(o));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->exit_code, 0) << next->out << next->err;
  EXPECT_EQ(agent::testing::dirEntries(host->tmp()), std::vector<std::string>{});
}

// The cluster network benchmark waiting for its slot and then measuring:
// interrupted in either, the iperf3 client goes with the agent.
class InterruptedNetworkRun : public ::testing::TestWithParam<bool> {};

TEST_P(InterruptedNetworkRun, EndsTheIperfClient) {
  const bool in_slot_wait = GetParam();
  auto host = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"));
  ASSERT_TRUE(host);
  std::string dir = host->tmp() + "/../net";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // An iperf3 that records itself and a child in its group, then waits for ever.
  std::string fake = dir + "/bin/iperf3";
  ASSERT_EQ(::mkdir((dir + "/bin").c_str(), 0700), 0);
  ASSERT_TRUE(fs::write_file(fake, "#!/bin/sh\nsleep 3600 &\necho \"$$ $!\" >> '" + dir + "/iperf3.pids'\nwait\n", 0755));

  auto chain = agent::testing::makeTestChain(dir + "/chain", agent::testing::binaryPath(DEMO_CA_DIR));
  double start_at = in_slot_wait ? static_cast<double>(std::time(nullptr) + 600) : 0;
  Json script = Json::parse(R"({
      "anonymous_job": {"id": 78, "token": "anon-net-token"},
      "job": {"id": "78", "name": "net", "state": "running", "node_count": 2, "benchmarks": ["cluster_network"],
              "benchmark_sequence": [{"benchmark_id": "cluster_network", "config": null}]},
      "task": {"task_id": "902", "job_id": "78"},
      "actions": [{"next_action": "run_benchmark", "action_args": [], "benchmark_id": "cluster_network",
                   "keyword_args": {"machine_ip": "127.0.0.1", "targets": ["127.0.0.1"]}}]})");
  if (start_at != 0) script["actions"][0]["keyword_args"]["start_at"] = start_at;
  agent::testing::writeFile(dir + "/script.json", script.dump());
  std::string record = dir + "/record.json";
  auto controller = agent::testing::PyServer::start(
      {agent::testing::fakesDir() + "/controller/fake_controller.py", "--script", dir + "/script.json", "--record",
       record, "--port", std::to_string(agent::testing::portFromFile(DEMO_PORT_FILE)), "--cert",
       chain.path("server"), "--key", chain.path("server_key")},
      record);

  const char* path = std::getenv("PATH");
  RunningAgent agent = startAgent(
      AGENT_DEMO_EXE, *host,
      {{"PATH", dir + "/bin:" + host->bin() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(agent.child);
  std::string pid_file = dir + "/iperf3.pids";
  if (in_slot_wait) {
    ASSERT_TRUE(eventually([&] {
      return agent.output().find("before starting benchmark for host 127.0.0.1 (slot 0)") != std::string::npos ||
             agent.child->wait_for(0ms);
    })) << agent.output();
  } else {
    // The shell creates the file before it writes the line: wait for the line.
    ASSERT_TRUE(eventually([&] {
      return strings::fields(fs::read_file(pid_file).value_or("")).size() >= 2 || agent.child->wait_for(0ms);
    })) << agent.output();
  }
  ASSERT_FALSE(agent.child->wait_for(0ms)) << agent.output();
  ASSERT_TRUE(agent.child->signal(SIGTERM).has_value());

  auto outcome = agent.child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
  ASSERT_TRUE(outcome) << agent.output();
  controller.stop();
  EXPECT_EQ(outcome->exit_code, 1) << agent.output();
  EXPECT_THAT(agent.output(), HasSubstr("Interrupted by SIGTERM: ended "));
  if (in_slot_wait) {
    EXPECT_FALSE(fs::exists(pid_file)) << "the client started after the interruption";
  } else {
    const std::string pid_text = fs::read_file(pid_file).value_or("");  // the views below point into it
    auto pids = strings::fields(pid_text);
    ASSERT_EQ(pids.size(), 2u);
    for (auto p : pids) {
      pid_t pid = std::stoi(std::string(p));
      EXPECT_TRUE(eventually([&] { return SimHost::processGone(pid); }, 30s)) << "iperf3 process " << pid;
    }
  }
  EXPECT_EQ(agent::testing::dirEntries(host->tmp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InSlotWaitAndWhileMeasuring, InterruptedNetworkRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "slot_wait" : "measuring"; });

}  // namespace
}  // namespace agent
