// Inventory costs beside a peer measured in the same run:
//   dump N  — the hardware dump (read, JSON, text) against `lshw -json`,
//             median of N runs each, and the PCI devices each reports;
//   disk N  — the direct-I/O disk test (65,536 blocks of 4096 bytes) against
//             dd with the same pattern, writing then reading, N rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "systeminfo/host_collectors.h"
#include "systeminfo/hostdump.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// User plus system CPU seconds of this process or of its waited-for children:
// steadier than wall time on a machine shared with other work.
double cpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int benchDump(int runs) {
  std::vector<double> ours, lshw, ours_cpu, lshw_cpu, collect;
  size_t our_devices = 0, lshw_devices = 0;
  for (int i = 0; i < runs; ++i) {
    double c0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto out = systeminfo::readHostInfo(systeminfo::DumpOptions{});
    auto tc = Clock::now();
    std::string text = models::encode(out.info);
    auto t1 = Clock::now();
    ours_cpu.push_back(cpuSeconds(RUSAGE_SELF) - c0);
    ours.push_back(seconds(t0, t1));
    collect.push_back(seconds(t0, tc));
    our_devices = out.info.PCI.Devices.size();
    if (!out.failures.empty()) std::fprintf(stderr, "dump part failed: %s\n", out.failures.front().message().c_str());
    if (text.empty()) return 1;

    double k0 = cpuSeconds(RUSAGE_CHILDREN);
    auto t2 = Clock::now();
    auto r = proc::run(proc::Options{.argv = {"lshw", "-json", "-quiet"}});
    auto t3 = Clock::now();
    lshw_cpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - k0);
    if (!r || !r->success()) {
      std::fprintf(stderr, "lshw did not run\n");
      return 1;
    }
    lshw.push_back(seconds(t2, t3));
    // Devices lshw places on the PCI bus.
    lshw_devices = 0;
    re2::StringPiece in(r->out);
    while (RE2::FindAndConsume(&in, R"re("businfo"\s*:\s*"pci@)re")) ++lshw_devices;
  }
  double a = median(ours), b = median(lshw), ac = median(ours_cpu), bc = median(lshw_cpu);
  std::printf("dump:  wall: ours %.1f ms (collection %.1f ms, the rest JSON), lshw -json %.1f ms, lshw/ours %.1fx\n",
              a * 1000, median(collect) * 1000, b * 1000, b / a);
  std::printf("dump:  cpu:  ours %.1f ms, lshw -json %.1f ms, lshw/ours %.1fx (goal >= 10x); PCI devices ours %zu, lshw %zu\n",
              ac * 1000, bc * 1000, bc / ac, our_devices, lshw_devices);
  return 0;
}

// dd's own timing line: "... copied, 1.234 s, 218 MB/s".
double ddSeconds(const std::string& out) {
  double s = 0;
  RE2::PartialMatch(out, R"(copied, ([\d.]+) s)", &s);
  return s;
}

int benchDisk(int rounds) {
  constexpr int64_t kBlocks = 65536;
  constexpr double kMiB = kBlocks * 4096 / 1048576.0;
  auto dir = fs::TempDir::create("diskbench-", ".");
  if (!dir) return 1;
  std::vector<double> w_ratio, r_ratio;
  for (int i = 0; i < rounds; ++i) {
    std::string ours_path = dir->path() + "/ours.dat";
    int fd = ::open(ours_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    auto w = systeminfo::writeDirect(fd, kBlocks);
    ::lseek(fd, 0, SEEK_SET);
    auto r = systeminfo::readDirect(fd, kBlocks);
    ::close(fd);
    ::unlink(ours_path.c_str());
    if (!w || !r) return 1;

    std::string dd_path = dir->path() + "/dd.dat";
    auto dw = proc::run(proc::Options{.argv = {"dd", "if=/dev/zero", "of=" + dd_path, "bs=4096", "count=65536", "oflag=direct"},
                                      .capture = proc::Capture::Combined});
    auto dr = proc::run(proc::Options{.argv = {"dd", "if=" + dd_path, "of=/dev/null", "bs=4096", "count=65536", "iflag=direct"},
                                      .capture = proc::Capture::Combined});
    ::unlink(dd_path.c_str());
    if (!dw || !dr) return 1;
    double dd_w = kMiB / ddSeconds(dw->out), dd_r = kMiB / ddSeconds(dr->out);
    w_ratio.push_back(*w / dd_w);
    r_ratio.push_back(*r / dd_r);
    std::printf("disk round %d: write ours %.2f MB/s dd %.2f MB/s; read ours %.2f MB/s dd %.2f MB/s\n", i + 1, *w, dd_w, *r,
                dd_r);
  }
  std::printf("disk:  ours/dd write %.2f, read %.2f (goal 0.9 to 1.1)\n", median(w_ratio), median(r_ratio));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "dump";
  int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (what == "dump") return benchDump(n);
  if (what == "disk") return benchDisk(n);
  std::fprintf(stderr, "usage: bench_inventory dump|disk [runs]\n");
  return 2;
}
