// The container client beside Podman's own command line, on a private engine:
//  - reading a container's log of 200 MB (both streams) through the client,
//    beside `podman logs` of the same container to /dev/null; and the
//    client's memory growth against the log size. The client reads Podman's
//    log file itself; two more figures show the route it takes for any other
//    engine: the client through the engine's API, and curl reading the
//    engine's API answer to /dev/null (what the engine's service alone takes);
//  - pulling an image of 5 layers of 20 MB from the local registry through
//    the client, beside `podman pull` of the same image, each into an empty
//    store;
//  - the failure reports' read of a failed container's 2 GB log (its last
//    4 MiB per stream), by each route, in a fresh process whose peak memory
//    is reported (part "tail", not run by default: it writes 2 GB).
// Prints medians and ratios (client / podman); lower is better for the client.
// Usage: bench_containers [runs] [logs|pull|tail]  (logs and pull by default)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_engine.h"
#include "containers/containers.h"
#include "util/fs.h"

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// CPU time (user + system) of this thread so far.
double thread_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_containers: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

// The child of the "tail" part: one tail read in a process of its own, which
// prints its peak memory before and after.
int tailChild(const std::string& url, bool read_files, const std::string& id, size_t limit) {
  long before = status_kb("VmHWM:");
  auto client = containers::ContainerAPI::Create(url, "docker", {.read_log_files = read_files});
  if (!client) die(client.error().message());
  auto t = Clock::now();
  double cpu = thread_cpu_seconds();
  auto logs = (*client)->GetContainerLogTail(id, limit);
  if (!logs) die(logs.error().message());
  std::printf("%ld %ld %zu %zu %.2f %.2f\n", before, status_kb("VmHWM:"), logs->Stdout.size(), logs->Stderr.size(),
              seconds_since(t), thread_cpu_seconds() - cpu);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--tail-child") {
    return tailChild(argv[2], std::string(argv[3]) == "1", argv[4], std::stoul(argv[5]));
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string part = argc > 2 ? argv[2] : "";
  std::string skip;
  auto engine = testing::TestEngine::Start({.registry = true}, &skip);
  if (!engine) die(skip.empty() ? engine.error().message() : skip);
  auto& e = **engine;
  e.Export();
  const std::string base = "localhost/bench/base:1";
  if (auto s = testing::BuildImage(e, base); !s) die(s.error().message());
  auto api = containers::ContainerAPI::Create(e.url(), "docker", {.progress = [](std::string_view) {}});
  if (!api) die(api.error().message());

  if (part.empty() || part == "logs") {
    // ---- Logs: 100 MB on each stream, lines of 1000 bytes.
    const size_t half = 100'000'000;
    auto id = (*api)->StartContainer(
        {.Image = base,
         .Cmd = {"-c", "yes \"$(printf '%0999d' 0)\" | head -c " + std::to_string(half) +
                           "; yes \"$(printf '%0999d' 1)\" | head -c " + std::to_string(half) + " >&2"},
         .Name = "bench-logs",
         .Network = "none",
         .Entrypoint = {"/bin/sh"}});
    if (!id) die(id.error().message());
    for (;;) {
      auto c = (*api)->GetContainerExitCode(*id);
      if (!c) die(c.error().message());
      if (c->Exited) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto through_api = containers::ContainerAPI::Create(e.url(), "docker", {.read_log_files = false});
    if (!through_api) die(through_api.error().message());
    // One read of the log; the client's time and its own CPU time.
    auto read = [&](containers::ContainerAPI& client, std::vector<double>& wall, std::vector<double>* cpu_s) {
      auto t = Clock::now();
      double cpu = thread_cpu_seconds();
      auto logs = client.GetContainerLogs(*id);
      if (!logs) die(logs.error().message());
      if (logs->Stdout.size() != half || logs->Stderr.size() != half) die("log sizes differ from what was written");
      wall.push_back(seconds_since(t));
      if (cpu_s) cpu_s->push_back(thread_cpu_seconds() - cpu);
    };
    std::vector<double> client_s, client_cpu, api_s, podman_s, curl_s;
    // The memory figure is the file route's alone: it runs first.
    long rss_before = status_kb("VmRSS:");
    for (int i = 0; i < runs; ++i) read(**api, client_s, &client_cpu);
    long peak = status_kb("VmHWM:");
    for (int i = 0; i < runs; ++i) {
      read(**through_api, api_s, nullptr);
      auto t = Clock::now();
      proc::Options po{.argv = {"podman", "logs", *id}, .env = e.Environment(), .capture = proc::Capture::Discard,
                       .timeout = std::chrono::minutes(10)};
      auto r = proc::run(std::move(po));
      if (!r || !r->success()) die("podman logs failed");
      podman_s.push_back(seconds_since(t));

      auto version = (*api)->api_version();
      if (!version) die(version.error().message());
      t = Clock::now();
      proc::Options co{.argv = {"curl", "-sS", "-o", "/dev/null", "--unix-socket", e.dir() + "/podman.sock",
                                "http://d/v" + *version + "/containers/" + *id + "/logs?stdout=1&stderr=1&tail=all"},
                       .capture = proc::Capture::Discard,
                       .timeout = std::chrono::minutes(10)};
      auto cr = proc::run(std::move(co));
      if (!cr || !cr->success()) die("curl of the engine's log answer failed");
      curl_s.push_back(seconds_since(t));
    }
    double mem_ratio = static_cast<double>(peak - rss_before) * 1024.0 / (2.0 * half);
    std::printf("logs 200 MB: client %.2fs (its own CPU %.2fs), podman logs %.2fs, ratio %.2f (<= 1 wanted); "
                "client memory growth %.2f x log size (<= 2 wanted)\n",
                median(client_s), median(client_cpu), median(podman_s), median(client_s) / median(podman_s), mem_ratio);
    std::printf("logs 200 MB through the engine's API: client %.2fs, curl to /dev/null %.2fs, client / curl %.2f\n",
                median(api_s), median(curl_s), median(api_s) / median(curl_s));
    (*api)->RemoveContainers({"bench-logs"});
  }
  if (part == "tail") {
    // ---- A failed container with 1 GB on each stream, lines of 1000 bytes.
    const size_t half = 1'000'000'000;
    const size_t limit = 4u << 20;  // what the inference and NIM failure reports read
    auto id = (*api)->StartContainer(
        {.Image = base,
         .Cmd = {"-c", "yes \"$(printf '%0999d' 0)\" | head -c " + std::to_string(half) +
                           "; yes \"$(printf '%0999d' 1)\" | head -c " + std::to_string(half) + " >&2; exit 3"},
         .Name = "bench-tail",
         .Network = "none",
         .Entrypoint = {"/bin/sh"}});
    if (!id) die(id.error().message());
    for (;;) {
      auto c = (*api)->GetContainerExitCode(*id);
      if (!c) die(c.error().message());
      if (c->Exited) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* route : {"1", "0"}) {
      auto r = proc::run({.argv = {self, "--tail-child", e.url(), route, *id, std::to_string(limit)},
                          .env = e.Environment(),
                          .timeout = std::chrono::minutes(20)});
      if (!r || !r->success()) die("tail child failed: " + (r ? r->err : r.error().message()));
      long before = 0, peak = 0;
      size_t out = 0, err = 0;
      double secs = 0, cpu = 0;
      if (std::sscanf(r->out.c_str(), "%ld %ld %zu %zu %lf %lf", &before, &peak, &out, &err, &secs, &cpu) != 6) {
        die("tail child said: " + r->out);
      }
      if (out != limit || err != limit) die("the tail is not the last 4 MiB of each stream");
      std::printf("tail of a failed container's 2 GB log (%s): peak memory %.1f MB (%.1f MB before the read; goal < 100 MB), "
                  "%.1fs, CPU %.1fs\n",
                  route[0] == '1' ? "Podman's log file" : "engine API", peak / 1024.0, before / 1024.0, secs, cpu);
    }
    (*api)->RemoveContainers({"bench-tail"});
    return 0;
  }
  if (!part.empty() && part != "pull") return 0;

  // ---- Pull: 5 layers of 20 MB.
  const std::string local = "localhost/bench/layers:1";
  if (auto s = testing::BuildLayeredImage(e, local, base, 5, 20u << 20); !s) die(s.error().message());
  const std::string remote = e.registry() + "/bench/layers:1";
  if (auto s = e.PodmanOK({"push", "-q", local, remote}, {}, std::chrono::minutes(10)); !s) die(s.error().message());
  // The base goes too: every pull starts from an empty store.
  auto empty_store = [&] {
    if (auto s = e.PodmanOK({"rmi", "-a", "-f"}); !s) die(s.error().message());
  };
  std::vector<double> cp, pp;
  for (int i = 0; i < runs; ++i) {
    empty_store();
    auto t = Clock::now();
    if (auto s = (*api)->PullImageWithRetry(remote, std::chrono::seconds(120), 1); !s) die(s.error().message());
    cp.push_back(seconds_since(t));
    empty_store();
    t = Clock::now();
    if (auto s = e.PodmanOK({"pull", "-q", remote}, {}, std::chrono::minutes(10)); !s) die(s.error().message());
    pp.push_back(seconds_since(t));
  }
  std::printf("pull 5 x 20 MB: client %.2fs, podman pull %.2fs, ratio %.2f (<= 1.1 wanted)\n", median(cp), median(pp),
              median(cp) / median(pp));
  return 0;
}
