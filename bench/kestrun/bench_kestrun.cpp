// The quick benchmark's own costs, beside a peer measured in the same run:
//   merge N    — decoding a large monitor document (8 GPUs, one hour at two
//                samples a second, every series), merging it into the results
//                and encoding the action result, against Python's json module
//                decoding and encoding the same document; median of N runs,
//                each in a fresh process so its peak memory is its own.
//   run EXE [G] [D] — the real executable EXE (the scripted quick-benchmark
//                mode: inventory, then the benchmark) on a simulated host of G
//                GPUs (8) whose perf workers each take D more seconds (0): per
//                phase of the run, told by the agent's own log lines, the CPU
//                time of the agent process itself (all its threads) against that
//                of its children (measurement scripts and tools, reaped or not).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/testing/paths.h"
#include "gpu/monitoring.h"
#include "benchmark/kestrun/kestrun.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

extern char** environ;

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

long peakRssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The monitor's output for `gpus` GPUs and `samples` samples, as the script prints it.
std::string monitorDocument(int gpus, int samples) {
  std::string out = R"({"gpus": {)";
  for (int g = 0; g < gpus; ++g) {
    if (g) out += ", ";
    out += fmt::format(R"("{}": {{"total_vram_mib": 81559.0)", g);
    auto series = [&](const char* key, auto value) {
      out += fmt::format(R"(, "{}": [)", key);
      for (int i = 0; i < samples; ++i) {
        if (i) out += ", ";
        out += value(i);
      }
      out += "]";
    };
    series("power_usage", [&](int i) { return fmt::format("{:.2f}", 70 + (i * 37 + g) % 630 + 0.25 * (i % 4)); });
    series("temperature", [&](int i) { return fmt::format("{}", 30 + (i + g) % 50); });
    series("core_utilization_p", [&](int i) { return fmt::format("{:.1f}", (i % 1000) / 10.0); });
    series("memory_utilization_p", [&](int i) { return fmt::format("{:.1f}", (i % 460) / 10.0); });
    series("core_clock_mhz", [&](int i) { return fmt::format("{}", 345 + (i * 7) % 1635); });
    series("memory_clock_mhz", [&](int) { return std::string("2619"); });
    out += "}";
  }
  out += R"(}, "events": {"abnormal_events": [], "warning_events": [)";
  for (int i = 0; i < 200; ++i) {
    if (i) out += ", ";
    out += fmt::format(
        R"e({{"gpu_index": {}, "benchmark_time_ms": {}, "wall_time": "2026-12-15T03:41:01.500Z", )e"
        R"e("event_type": "Power Limit Exceeded", "event_value": 715.5, "event_threshold": 714.0, )e"
        R"e("description": "Power limit exceeded (715.50W > 714.00W, 2% tolerance over 700.00W limit)"}})e",
        i % gpus, i * 1000);
  }
  out += "]}}";
  return out;
}

// One merge in this process: prints "<seconds> <peak RSS KiB> <bytes>".
int mergeChild(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) return 1;
  long rss_before = peakRssKiB();
  auto t0 = Clock::now();
  auto out = gpu::parseMonitoringOutput(*text);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  auto t1 = Clock::now();
  gpu::enrichGPUStats(out->GPUs);
  gpu::GPUMetrics metrics;
  metrics.Aggregate = gpu::aggregateFromGPUStats(out->GPUs);
  metrics.GPUs = std::move(out->GPUs);
  metrics.events = std::move(out->events);
  std::vector<kestrun::BenchmarkResult> per_gpu(metrics.GPUs.size());
  for (size_t i = 0; i < per_gpu.size(); ++i) per_gpu[i].GPUId = fmt::format("GPU-{}", i);
  kestrun::BenchmarkResult aggregate;
  aggregate.GPUId = "aggregate";
  kestrun::mergeBenchmarkWithMonitoring(per_gpu, std::move(metrics), aggregate);
  // The action result as runBenchmark builds it, then its wire encoding.
  ResultMap result = ResultMap::object();
  result["test_results"] = json::to_map(Json(per_gpu));
  result["aggregate_results"] = json::to_map(Json(aggregate));
  auto t3 = Clock::now();
  std::string wire = json::dump(result);
  if (std::getenv("BENCH_KESTRUN_PHASES")) {
    std::fprintf(stderr, "parse %.1f ms, merge+map %.1f ms, dump %.1f ms\n",
                 std::chrono::duration<double>(t1 - t0).count() * 1e3, std::chrono::duration<double>(t3 - t1).count() * 1e3,
                 std::chrono::duration<double>(Clock::now() - t3).count() * 1e3);
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.6f %ld %zu\n", took, std::max(0L, peakRssKiB() - rss_before), wire.size());
  return 0;
}

struct Sample {
  double seconds = 0;
  long rss_kib = 0;
  size_t bytes = 0;
};

Sample runSample(std::vector<std::string> argv) {
  proc::Options o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::minutes(5);
  auto r = proc::run(std::move(o));
  Sample s;
  if (!r || !r->success() || std::sscanf(r->out.c_str(), "%lf %ld %zu", &s.seconds, &s.rss_kib, &s.bytes) != 3) {
    std::fprintf(stderr, "sample failed: %s\n", r ? (r->describe() + " " + r->err).c_str() : r.error().message().c_str());
    std::exit(1);
  }
  if (!r->err.empty()) std::fputs(r->err.c_str(), stderr);
  return s;
}

constexpr const char* kPythonPeer = R"(
import json, resource, sys, time
text = open(sys.argv[1]).read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
doc = json.loads(text)
wire = json.dumps(doc)
took = time.perf_counter() - t
print(f"{took:.6f} {max(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)} {len(wire)}")
)";

int benchMerge(const char* self, int runs) {
  auto dir = fs::TempDir::create("bench-kestrun-");
  if (!dir) return 1;
  std::string path = dir->path() + "/monitor.json";
  std::string doc = monitorDocument(8, 3600 * 2);
  if (!fs::write_file(path, doc)) return 1;
  std::vector<double> ours, peer;
  long our_rss = 0, peer_rss = 0;
  size_t wire = 0;
  for (int i = 0; i < runs; ++i) {
    Sample a = runSample({self, "merge-child", path});
    Sample b = runSample({"/usr/bin/python3", "-c", kPythonPeer, path});
    ours.push_back(a.seconds);
    peer.push_back(b.seconds);
    our_rss = std::max(our_rss, a.rss_kib);
    peer_rss = std::max(peer_rss, b.rss_kib);
    wire = a.bytes;
  }
  double o = median(ours), p = median(peer);
  std::printf("monitor document: %.1f MB (8 GPUs, 7200 samples each); action result: %.1f MB\n", doc.size() / 1e6,
              wire / 1e6);
  std::printf("merge+encode (agent): %.1f ms, peak memory +%.1f MB\n", o * 1e3, our_rss / 1024.0);
  std::printf("json decode+encode (python): %.1f ms, peak memory +%.1f MB\n", p * 1e3, peer_rss / 1024.0);
  std::printf("ratio agent/python: %.2f (goal: below 1; memory goal: below 50 MB)\n", o / p);
  return 0;
}

// CPU seconds of a /proc/<pid>/stat: the process's own (utime + stime) and
// that of its reaped children (cutime + cstime); nullopt when it is gone.
struct ProcCpu {
  double self = 0, reaped = 0;
  pid_t ppid = 0;
};
std::optional<ProcCpu> procCpu(pid_t pid) {
  auto text = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto close = text->rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f;
  for (auto x : strings::fields(std::string_view(*text).substr(close + 2))) f.emplace_back(x);
  if (f.size() < 15) return std::nullopt;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcCpu c;
  c.ppid = static_cast<pid_t>(std::stol(f[1]));
  c.self = (std::stod(f[11]) + std::stod(f[12])) / tick;
  c.reaped = (std::stod(f[13]) + std::stod(f[14])) / tick;
  return c;
}

// The agent's own CPU time, and its children's: reaped ones (its cutime and
// cstime) plus every live descendant's own and reaped time.
struct Split {
  double agent = 0, children = 0;
};
Split sample(pid_t agent) {
  Split out;
  auto a = procCpu(agent);
  if (!a) return out;
  out.agent = a->self;
  out.children = a->reaped;
  std::map<pid_t, ProcCpu> all;
  if (auto entries = std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied);
      true) {
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (auto c = procCpu(pid)) all[pid] = *c;
    }
  }
  for (const auto& [pid, c] : all) {
    if (pid == agent) continue;
    for (pid_t up = c.ppid; up > 1;) {
      if (up == agent) {
        out.children += c.self + c.reaped;
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.ppid;
    }
  }
  return out;
}

int benchRun(const std::string& exe_arg, int gpus, int delay_s) {
  const std::string exe = std::filesystem::absolute(exe_arg).string();  // the agent starts in its own folder
  auto dir = fs::TempDir::create("bench-kestrun-run-");
  if (!dir) return 1;
  std::string host = dir->path() + "/host";
  Json desc = Json::object();
  desc["vendor"] = "nvidia";
  desc["gpu_count"] = gpus;
  if (delay_s > 0) {
    Json workers = Json::object();
    for (int i = 0; i < gpus; ++i) workers[std::to_string(i)] = Json{{"delay_s", delay_s}};
    desc["faults"] = Json{{"workers", workers}};
  }
  proc::Options mk;
  mk.argv = {"/usr/bin/python3", agent::testing::fakesDir() + "/simhost/make_host.py", "-", host};
  mk.stdin_data = desc.dump();
  auto made = proc::run(mk);
  if (!made || !made->success()) {
    std::fprintf(stderr, "make_host.py failed\n");
    return 1;
  }
  auto env = json::parse(fs::read_file(host + "/env.json").value_or(""));
  if (!env) return 1;
  const std::string tmp = dir->path() + "/tmp";
  ::mkdir(tmp.c_str(), 0700);
  ::setenv("PATH", ((*env)["PATH_PREPEND"].get<std::string>() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("HOME", (*env)["HOME"].get<std::string>().c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", (*env)["LD_LIBRARY_PATH"].get<std::string>().c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::unsetenv("CUDA_VISIBLE_DEVICES");
  ::unsetenv("LD_PRELOAD");

  // The agent's log lines that open each phase, in order.
  struct Phase {
    const char* name;
    const char* opened_by;  // text of the log line that starts it ("" for the first)
    double wall = 0;
    Split cpu;
  };
  std::vector<Phase> phases = {
      {"start-up, checks, job", ""},
      {"inventory (with disk test)", "Executing action run_inventory"},
      {"monitor start", "Starting monitoring"},
      {"per-GPU runs", "Benchmarking 8 GPU(s) in parallel"},
      {"all-GPU run", "Benchmarking system"},
      {"thermal probe", "Running thermal benchmark across all GPUs"},
      {"monitor stop, merge, grade", "Monitoring completed"},
      {"submit, summary, exit", "Successfully executed action run_benchmark"},
  };
  const std::string per_gpu = fmt::format("Benchmarking {} GPU(s) in parallel", gpus);
  phases[3].opened_by = per_gpu.c_str();

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, tmp.c_str());
  std::vector<std::string> argv_s = {exe, "benchmark"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto t0 = Clock::now();
  if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);

  size_t current = 0;
  Split at_start{};
  auto phase_start = t0;
  auto close_phase = [&](const Split& now) {
    phases[current].wall = std::chrono::duration<double>(Clock::now() - phase_start).count();
    phases[current].cpu = {now.agent - at_start.agent, now.children - at_start.children};
    at_start = now;
    phase_start = Clock::now();
  };
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      if (current + 1 < phases.size() && line.find(phases[current + 1].opened_by) != std::string_view::npos) {
        close_phase(sample(pid));
        ++current;
      }
      pending.erase(0, nl + 1);
    }
  }
  ::close(out_pipe[0]);
  // The agent has closed its output: read its counters once it has exited, before it is reaped.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  Split end = sample(pid);
  close_phase(end);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || current + 1 != phases.size()) {
    std::fprintf(stderr, "the run did not go through every phase (reached %zu of %zu, status %d)\n", current + 1,
                 phases.size(), status);
    return 1;
  }

  std::printf("quick benchmark, real executable, %d simulated GPUs (workers +%d s): %.1f s wall\n", gpus, delay_s, wall);
  std::printf("  %-28s %8s %10s %12s %12s %10s\n", "phase", "wall s", "agent CPU", "agent %core", "children CPU",
              "agent/kids");
  double bench_wall = 0, bench_agent = 0;
  for (size_t i = 0; i < phases.size(); ++i) {
    const auto& p = phases[i];
    std::printf("  %-28s %8.2f %10.3f %12.3f %12.2f %10.4f\n", p.name, p.wall, p.cpu.agent,
                p.wall > 0 ? 100 * p.cpu.agent / p.wall : 0.0, p.cpu.children,
                p.cpu.children > 0 ? p.cpu.agent / p.cpu.children : 0.0);
    if (i >= 2 && i <= 6) bench_wall += p.wall, bench_agent += p.cpu.agent;
  }
  std::printf("  %-28s %8.2f %10.3f %12.3f %12.2f %10.4f\n", "whole run", wall, end.agent, 100 * end.agent / wall,
              end.children, end.children > 0 ? end.agent / end.children : 0.0);
  std::printf("  agent in the benchmark phases (monitor start to merge): %.3f %% of one core (goal: below 0.5 %%)\n",
              bench_wall > 0 ? 100 * bench_agent / bench_wall : 0.0);
  std::printf("  (CPU from /proc in clock ticks of %.0f ms)\n", 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "merge-child" && argc == 3) return mergeChild(argv[2]);
  if (mode == "merge") return benchMerge(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  if (mode == "run" && argc > 2) {
    return benchRun(argv[2], argc > 3 ? std::atoi(argv[3]) : 8, argc > 4 ? std::atoi(argv[4]) : 0);
  }
  std::fprintf(stderr, "usage: bench_kestrun merge [N] | run EXE [GPUS] [WORKER_DELAY_S]\n");
  return 2;
}
