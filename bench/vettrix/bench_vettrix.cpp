// The audit's reading of the memory tester's output, beside a peer measured in
// the same run:
//   parse N — an 8-GPU host whose two tester passes per GPU printed the real
//             captured run repeated to 50 MB per GPU (25 MB a pass): reading
//             every pass, parsing it and merging both passes per GPU and the
//             GPUs into the aggregate, against `grep -c "errors found in
//             block"` over the same files. Median of N runs, each in a fresh process so its peak
//             memory is its own; wall and CPU time. The agent reads each pass
//             as a run does: lines handed to the parser as they come (here
//             through one small buffer reused from read to read, as grep
//             reads), never the whole output at once.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/process.h"
#include "benchmark/vettrix/memtest_parse.h"
#include "benchmark/vettrix/vettrix.h"

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGPUs = 8;
constexpr size_t kPassBytes = 25u << 20;

double cpuSeconds(const struct rusage& ru) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU time (user + system) of the children reaped so far.
double childrenCPU() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return cpuSeconds(ru);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string passFile(const std::string& dir, int gpu, int pass) { return fmt::format("{}/gpu{}-pass{}.log", dir, gpu, pass); }

int writeFiles(const std::string& dir) {
  std::string capture;
  for (const char* name : {"pass-FRAGMENT__rtx-pro-6000-blackwell-open-kmod-570.124.06-1.2.3.txt",
                           "stress-1.2.3-rtx3070ti-driver515.txt"}) {
    auto text = fs::read_file(agent::testing::fixture(std::string("gpu-tools/cuda_memtest/") + name));
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().message().c_str());
      return 1;
    }
    capture += *text;
  }
  std::string body;
  body.reserve(kPassBytes + capture.size());
  while (body.size() < kPassBytes) body += capture;
  for (int g = 0; g < kGPUs; ++g) {
    for (int p = 1; p <= 2; ++p) {
      std::string text = body;
      // One GPU's second pass reports a bad block as the tester does (on its
      // error stream, here merged), so the failure path is walked too.
      if (g == 5 && p == 2) {
        text += "[09/19/2022 17:59:00][rapture][0]:Test4 [Moving inversions, random pattern]\n"
                "[09/19/2022 17:59:01][rapture][0]:ERROR: (move_inv_readwrite) 3 errors found in block 7\n"
                "[09/19/2022 17:59:01][rapture][0]:ERROR: the last 3 error addresses are:\t0x1000 0x1008 0x1010 \n";
      }
      if (auto ok = fs::write_file(passFile(dir, g, p), text); !ok) return 1;
    }
  }
  return 0;
}

// Feeds one file to `parser` through `buf`, one read at a time: the parser
// splits the lines and keeps an unfinished last line for the next read, as the
// lines of a run come from the tester's pipe.
bool feedFile(const std::string& path, std::vector<char>& buf, vettrix::CudaMemtestOutputParser& parser) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  while (true) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    parser.feed(std::string_view(buf.data(), static_cast<size_t>(r)));
  }
  ::close(fd);
  return ok;
}

// This process's peak resident memory in KiB (VmHWM). Not ru_maxrss: Linux
// carries that over exec from the forked copy of the parent, which holds far
// more than the parse ever does.
long peakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// One parse of every file; prints "seconds peak_kib errors cpu_seconds".
int once(const std::string& dir) {
  struct rusage at_start {};
  ::getrusage(RUSAGE_SELF, &at_start);
  const double cpu_at_start = cpuSeconds(at_start);
  auto start = Clock::now();
  std::vector<char> buf(128u << 10);
  std::vector<vettrix::VettrixBenchmarkResult> gpus;
  for (int g = 0; g < kGPUs; ++g) {
    vettrix::VettrixBenchmarkResult result;
    result.Summary.TestStatus = "PASS";
    result.GPUIndex = g;
    int64_t tested = 0;
    double duration = 0;
    for (int p = 1; p <= 2; ++p) {
      vettrix::CudaMemtestOutputParser parser;
      if (!feedFile(passFile(dir, g, p), buf, parser)) return 1;
      auto pass = parser.finish(81559, "NVIDIA H100 80GB HBM3", g, 60.0, {});
      vettrix::mergeMemoryTestResult(result, fmt::format("pass{}", p), 78000, pass, tested, duration);
      if (pass.Summary.ErrorCount > 0) result.Summary.TestStatus = "FAIL";
    }
    gpus.push_back(std::move(result));
  }
  auto agg = vettrix::aggregateAcceleratorResults(gpus);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %ld %lld %.6f\n", secs, peakKiB(), static_cast<long long>(agg.Summary.ErrorCount),
              cpuSeconds(ru) - cpu_at_start);
  return 0;
}

int parse(const char* self, int runs) {
  auto dir = fs::TempDir::create("bench-vettrix-");
  if (!dir || writeFiles(dir->path()) != 0) return 1;
  std::vector<std::string> files;
  for (int g = 0; g < kGPUs; ++g) {
    for (int p = 1; p <= 2; ++p) files.push_back(passFile(dir->path(), g, p));
  }
  std::vector<double> agent_s, grep_s, agent_cpu, grep_cpu;
  long peak = 0;
  long long errors = 0;
  for (int i = 0; i < runs; ++i) {
    proc::Options o;
    o.argv = {self, "once", dir->path()};
    auto r = proc::run(o);
    if (!r || !r->success()) {
      std::fprintf(stderr, "agent parse failed\n");
      return 1;
    }
    double secs = 0, cpu = 0;
    long rss = 0;
    std::sscanf(r->out.c_str(), "%lf %ld %lld %lf", &secs, &rss, &errors, &cpu);
    agent_s.push_back(secs);
    agent_cpu.push_back(cpu);
    peak = std::max(peak, rss);

    proc::Options g;
    g.argv = {"grep", "-c", "errors found in block"};
    g.argv.insert(g.argv.end(), files.begin(), files.end());
    const double cpu0 = childrenCPU();
    auto t0 = Clock::now();
    auto gr = proc::run(g);
    grep_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    grep_cpu.push_back(childrenCPU() - cpu0);
    if (!gr) return 1;
  }
  double a = median(agent_s), g = median(grep_s);
  std::printf("tester output: %d GPUs x 2 passes x %zu MB\n", kGPUs, kPassBytes >> 20);
  std::printf("agent parse+merge: %.3f s (median of %d), errors found %lld, peak memory %.1f MB\n", a, runs, errors,
              peak / 1024.0);
  std::printf("grep -c errors:    %.3f s (median of %d, process start included)\n", g, runs);
  std::printf("ratio agent/grep:  %.2f (target <= 3)\n", a / g);
  // CPU time says less about load from elsewhere on the machine than wall time.
  const double ac = median(agent_cpu), gc = median(grep_cpu);
  std::printf("CPU time (user+sys): agent %.3f s, grep %.3f s, ratio %.2f\n", ac, gc, gc > 0 ? ac / gc : 0.0);
  std::printf("peak memory:       %.1f MB (target < 64)\n", peak / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "once" && argc > 2) return once(argv[2]);
  if (mode == "parse") return parse(argv[0], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  std::fprintf(stderr, "usage: bench_vettrix parse [N]\n");
  return 2;
}
