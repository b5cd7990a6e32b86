// The inference benchmark's watch loop on a private engine, watching a
// container that writes about 1 MB of standard output per second: the agent's
// own CPU time per minute of watching, beside `podman logs` of the same
// container run once per poll (the peer), and beside what the loop cost when
// it read the whole log at every poll. Figures are per minute of watching, so
// a cost that grows with the log's length shows as growing figures.
//
// Usage: bench_inference_watch [minutes]   (2 by default; polls every 5 s)

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/inference/results.h"
#include "benchmark/inference/runner.h"
#include "containers/containers.h"
#include "log/log.h"
#include "test_engine.h"
#include "util/process.h"

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_inference_watch: %s\n", what.c_str());
  std::exit(1);
}

double tv(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double thread_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

double children_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// CPU seconds of one thread of this process, read from /proc.
double task_cpu(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  log::SetLogger(std::make_unique<log::AppLogger>("prod", "", 0, 0, true));  // quiet: errors only
  const auto poll = std::chrono::seconds(5);
  std::string skip;
  auto engine = testing::TestEngine::Start({}, &skip);
  if (!engine) die(skip.empty() ? engine.error().message() : skip);
  auto& e = **engine;
  e.Export();
  ::setenv("DOCKER_HOST", e.url().c_str(), 1);
  const std::string image = "localhost/bench/watch:1";
  if (auto s = testing::BuildImage(e, image); !s) die(s.error().message());

  // About 1 MB per second in lines of 1000 bytes, then the end marker.
  const std::string name = "bench-watch";
  auto id = containers::engine().StartContainer(
      {.Image = image,
       .Cmd = {"-c", "echo '##PHASE:benchmark_running:start##'; i=0; while [ $i -lt " + std::to_string(minutes * 60) +
                         " ]; do yes \"$(printf '%0999d' 0)\" | head -c 1000000; sleep 1; i=$((i+1)); done; "
                         "echo '##PHASE:benchmark_running:end##'"},
       .Name = name,
       .Network = "none",
       .Entrypoint = {"/bin/sh"}});
  if (!id) die(id.error().message());

  inference::InferenceOptions o;
  o.poll = poll;
  inference::InferenceRunner runner(nullptr, o);
  std::atomic<pid_t> watcher_tid{0};
  std::atomic<bool> done{false};
  std::atomic<double> watcher_total{0};  // its CPU seconds, taken as it ends
  std::string outcome;
  inference::WaitResult result;
  std::thread watcher([&] {
    watcher_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto [w, err] = runner.waitForContainerWithObservability(
        *id, name, std::chrono::minutes(minutes + 10),
        inference::WaitObservability{.HealthPort = 0, .StallTimeout = std::chrono::minutes(20)});
    result = w;
    outcome = err ? err->message() : "exited 0";
    watcher_total = thread_cpu();
    done = true;
  });
  while (watcher_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::printf("minute  log MB  watch loop CPU  whole-log reads CPU  podman logs CPU   (%% of one core)\n");
  auto start = Clock::now();
  auto minute_start = start;
  double w0 = task_cpu(watcher_tid), whole0 = thread_cpu(), pod0 = children_cpu();
  size_t log_bytes = 0;
  int minute = 1;
  inference::WaitResult whole_scan;
  for (;;) {
    auto next = Clock::now() + poll;
    // The peers, once per poll: the whole log through the client and its
    // markers scanned from the start (the loop before), and `podman logs`.
    if (auto logs = containers::engine().GetContainerLogs(*id)) {
      log_bytes = logs->Stdout.size();
      whole_scan = {};
      inference::parsePhaseMarkers(logs->Stdout, whole_scan, inference::Clock::now());
    }
    proc::Options po{.argv = {"podman", "logs", *id}, .env = e.Environment(), .capture = proc::Capture::Discard,
                     .timeout = std::chrono::minutes(5)};
    (void)proc::run(std::move(po));
    bool last = done;
    if (Clock::now() - minute_start >= std::chrono::minutes(1) || last) {
      double secs = std::chrono::duration<double>(Clock::now() - minute_start).count();
      double w1 = last ? watcher_total.load() : task_cpu(watcher_tid), whole1 = thread_cpu(), pod1 = children_cpu();
      std::printf("%6d  %6.0f  %13.2f%%  %18.2f%%  %14.2f%%\n", minute, static_cast<double>(log_bytes) / 1e6,
                  100 * (w1 - w0) / secs, 100 * (whole1 - whole0) / secs, 100 * (pod1 - pod0) / secs);
      std::fflush(stdout);
      w0 = w1;
      whole0 = whole1;
      pod0 = pod1;
      minute_start = Clock::now();
      ++minute;
    }
    if (last) break;
    std::this_thread::sleep_until(next);
  }
  watcher.join();
  auto ended = [](const inference::WaitResult& w) {
    auto it = w.Phases.find("benchmark_running");
    return it != w.Phases.end() && it->second.EndedAt != inference::Clock::time_point{};
  };
  std::printf("watch ended: %s; %lld lines; the end marker seen: %s (by the whole-log scan: %s)\n"
              "goal: the watch loop under 2%% of one core, not growing with the log\n",
              outcome.c_str(), static_cast<long long>(result.LogLines), ended(result) ? "yes" : "no",
              ended(whole_scan) ? "yes" : "no");
  containers::engine().RemoveContainers({name});
  return 0;
}
