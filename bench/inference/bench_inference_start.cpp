// The inference watch while a server starts: the agent's CPU time per minute
// of watching a serving container whose server logs about 1 MB per second
// while it loads (a model download's progress), beside the same watch of the
// same container with the waiting notices on standard error (the previous
// script: the watch then saw nothing at all, and cut the start off at the
// stall limit). Both run the real wait_for_server_ready of the serving
// scripts at once, on a private engine; figures are per minute, so a cost
// that grows with the log shows as growing figures.
//
// Usage: bench_inference_start [minutes]   (3 by default; polls every 5 s)

#include <sys/stat.h>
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
#include "benchmark/inference/scripts.h"
#include "containers/containers.h"
#include "log/log.h"
#include "test_engine.h"
#include "util/fs.h"
#include "util/strings.h"

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_inference_start: %s\n", what.c_str());
  std::exit(1);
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

struct Watch {
  std::string label;
  std::string name;
  std::string id;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::atomic<double> total{0};
  std::string outcome;
  int64_t lines = 0;
  double last = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  log::SetLogger(std::make_unique<log::AppLogger>("prod", "", 0, 0, true));  // quiet: errors only
  const auto poll = std::chrono::seconds(5);
  std::string skip;
  auto engine = testing::TestEngine::Start({}, &skip);
  if (!engine) die(skip.empty() ? engine.error().message() : skip);
  auto& e = **engine;
  e.Export();
  ::setenv("DOCKER_HOST", e.url().c_str(), 1);

  // The serving scripts as the agent writes them, and the previous wait: the
  // same library with the notice of a growing log sent to standard error.
  const std::string lib_dir = e.dir() + "/lib";
  if (::mkdir(lib_dir.c_str(), 0755) != 0) die("mkdir " + lib_dir);
  if (auto st = inference::writeInferenceScripts(lib_dir); !st) die(st.error().message());
  auto lib = fs::read_file(lib_dir + "/benchmark_lib.sh");
  if (!lib) die(lib.error().message());
  const std::string notice = "server log at ${size} bytes)\"\n";
  auto at = lib->find(notice);
  if (at == std::string::npos) die("the waiting notice is not in benchmark_lib.sh");
  std::string previous = *lib;
  previous.replace(at, notice.size(), "server log at ${size} bytes)\" >&2\n");
  if (auto st = fs::write_file(lib_dir + "/previous_lib.sh", previous, 0755); !st) die(st.error().message());

  const std::string image = "localhost/bench/start:1";
  testing::RootfsSpec spec;
  spec.programs.insert(spec.programs.end(), {"tail", "wc", "kill", "mktemp", "tr", "/usr/bin/curl"});
  if (auto s = testing::BuildImage(e, image, spec); !s) die(s.error().message());

  // A "server" that logs 1 MB per second for the run's length and then dies,
  // watched by the real wait (its health port answers nothing).
  auto command = [&](const std::string& lib_file) {
    return "source /opt/lib/" + lib_file + "; log=$(mktemp /tmp/server-XXXXXX); echo '##PHASE:server_starting:start##'; " +
           "( i=0; while [ $i -lt " + std::to_string(minutes * 60) +
           " ]; do yes \"$(printf '%0999d' 0)\" | head -c 1000000 >>\"$log\"; sleep 1; i=$((i+1)); done ) & pid=$!; "
           "wait_for_server_ready --port 1 --server-log \"$log\" --server-pid $pid";
  };
  std::vector<std::unique_ptr<Watch>> watches;
  for (const auto& [label, file] : {std::pair<std::string, std::string>{"stdout notices", "benchmark_lib.sh"},
                                    {"stderr notices (previous)", "previous_lib.sh"}}) {
    auto w = std::make_unique<Watch>();
    w->label = label;
    w->name = "bench-start-" + std::to_string(watches.size());
    auto id = containers::engine().StartContainer({.Image = image,
                                          .Cmd = {"-c", command(file)},
                                          .Name = w->name,
                                          .Network = "none",
                                          .Volumes = {lib_dir + ":/opt/lib:ro"},
                                          .Entrypoint = {"/bin/bash"}});
    if (!id) die(id.error().message());
    w->id = *id;
    watches.push_back(std::move(w));
  }

  inference::InferenceOptions o;
  o.poll = poll;
  inference::InferenceRunner runner(nullptr, o);
  std::vector<std::thread> threads;
  for (auto& wp : watches) {
    Watch* w = wp.get();
    threads.emplace_back([&runner, w, minutes] {
      w->tid = static_cast<pid_t>(::syscall(SYS_gettid));
      auto [r, err] = runner.waitForContainerWithObservability(
          w->id, w->name, std::chrono::minutes(minutes + 10),
          inference::WaitObservability{.HealthPort = 0, .StallTimeout = std::chrono::minutes(20)});
      w->lines = r.LogLines;
      w->outcome = err ? err->message() : "exited 0";
      w->total = task_cpu(w->tid);
      w->done = true;
    });
  }
  for (auto& w : watches) {
    while (w->tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::printf("minute  server log MB  %s CPU  %s CPU   (%% of one core)\n", watches[0]->label.c_str(),
              watches[1]->label.c_str());
  auto minute_start = Clock::now();
  int minute = 1;
  for (;;) {
    std::this_thread::sleep_for(poll);
    bool all_done = std::all_of(watches.begin(), watches.end(), [](const auto& w) { return w->done.load(); });
    if (Clock::now() - minute_start >= std::chrono::minutes(1) || all_done) {
      double secs = std::chrono::duration<double>(Clock::now() - minute_start).count();
      std::vector<double> pct;
      for (auto& w : watches) {
        double now = w->done ? w->total.load() : task_cpu(w->tid);
        pct.push_back(100 * (now - w->last) / secs);
        w->last = now;
      }
      double mb = std::min(minute * 60.0, minutes * 60.0);  // 1 MB per second of the run
      std::printf("%6d  %13.0f  %*.2f%%  %*.2f%%\n", minute, mb, static_cast<int>(watches[0]->label.size()) + 3,
                  pct[0], static_cast<int>(watches[1]->label.size()) + 3, pct[1]);
      std::fflush(stdout);
      minute_start = Clock::now();
      ++minute;
    }
    if (all_done) break;
  }
  for (auto& t : threads) t.join();
  for (auto& w : watches) {
    std::printf("%s: %s; %lld stdout lines seen\n", w->label.c_str(), w->outcome.c_str(),
                static_cast<long long>(w->lines));
    containers::engine().RemoveContainers({w->name});
  }
  std::printf("goal: the watch under 2%% of one core with the stdout notices, not growing with the log\n");
  return 0;
}
