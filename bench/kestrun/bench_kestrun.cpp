// The quick benchmark's own costs, beside a peer measured in the same run:
//   merge N    — decoding a large monitor document (8 GPUs, one hour at two
//                samples a second, every series), merging it into the results
//                and encoding the action result, against Python's json module
//                decoding and encoding the same document; median of N runs,
//                each in a fresh process so its peak memory is its own.
//   cpu S G    — the agent's own CPU time (its threads, not its children) while
//                the quick benchmark runs about S seconds on a simulated host of
//                G GPUs, against the CPU time of the measurement scripts.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/testing/paths.h"
#include "benchmark/gpumonitor/monitoring.h"
#include "benchmark/kestrun/kestrun.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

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
  auto out = gpumonitor::parseMonitoringOutput(*text);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  auto t1 = Clock::now();
  gpumonitor::enrichGPUStats(out->GPUs);
  gpumonitor::GPUMetrics metrics;
  metrics.Aggregate = gpumonitor::aggregateFromGPUStats(out->GPUs);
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

int benchCpu(int seconds, int gpus) {
  // A host whose perf workers each take about `seconds` (a slow GPU).
  auto dir = fs::TempDir::create("bench-kestrun-cpu-");
  if (!dir) return 1;
  std::string host = dir->path() + "/host";
  Json desc = Json::object();
  desc["vendor"] = "nvidia";
  desc["gpu_count"] = gpus;
  Json workers = Json::object();
  for (int i = 0; i < gpus; ++i) workers[std::to_string(i)] = Json{{"delay_s", seconds}};
  desc["faults"] = Json{{"workers", workers}};
  proc::Options mk;
  mk.argv = {"/usr/bin/python3", agent::testing::fakesDir() + "/simhost/make_host.py", "-", host};
  mk.stdin_data = desc.dump();
  auto made = proc::run(mk);
  if (!made || !made->success()) {
    std::fprintf(stderr, "make_host.py failed\n");
    return 1;
  }
  ::setenv("PATH", (host + "/bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
  ::setenv("HOME", (host + "/home").c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", (host + "/lib").c_str(), 1);
  ::setenv("TMPDIR", dir->path().c_str(), 1);
  ::unsetenv("CUDA_VISIBLE_DEVICES");
  ::unsetenv("LD_PRELOAD");
  config::settings().PythonPath = host + "/home/.local/norvane/.venv/bin/python";
  config::settings().GPUEnv = config::GPUEnvType::Nvidia;
  log::SetLogger(std::make_unique<log::AppLogger>("prod", "", 0, 0, true));  // quiet: errors only

  double self0 = cpuSeconds(RUSAGE_SELF), kids0 = cpuSeconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  auto r = kestrun::RunKestrun();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double self = cpuSeconds(RUSAGE_SELF) - self0, kids = cpuSeconds(RUSAGE_CHILDREN) - kids0;
  if (!r) {
    std::fprintf(stderr, "run failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("quick benchmark on %d simulated GPUs: %.1f s wall\n", gpus, wall);
  std::printf("agent process CPU: %.3f s = %.3f %% of one core (goal: below 0.5 %%)\n", self, 100 * self / wall);
  std::printf("measurement scripts and tools CPU: %.1f s; agent/children ratio %.4f\n", kids, self / kids);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "merge-child" && argc == 3) return mergeChild(argv[2]);
  if (mode == "merge") return benchMerge(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  if (mode == "cpu") return benchCpu(argc > 2 ? std::atoi(argv[2]) : 120, argc > 3 ? std::atoi(argv[3]) : 8);
  std::fprintf(stderr, "usage: bench_kestrun merge [N] | cpu [SECONDS] [GPUS]\n");
  return 2;
}
