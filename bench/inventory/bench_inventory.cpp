// Inventory costs beside a peer measured in the same run:
//   dump N  — the hardware dump (read, JSON, text) against `lshw -json`,
//             median of N interleaved runs each, and the PCI devices each
//             reports; ours both in a fresh process per dump (as the agent
//             makes it, once per inventory) and repeated in this process;
//   scale N — the dump on synthetic roots of 16 to 256 CPUs, then of 4 to 64
//             PCI functions, built from this machine's own sysfs and procfs
//             files, N interleaved rounds: the CPU time each added CPU or
//             function brings stays flat when the dump is linear;
//   disk N  — the direct-I/O disk test (65,536 blocks of 4096 bytes) against
//             dd with the same pattern, writing then reading, N rounds.
#include <fcntl.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "systeminfo/host_collectors.h"
#include "systeminfo/host_hardware.h"
#include "systeminfo/pci_ids.h"
#include "systeminfo/sysfs.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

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

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One dump (read, JSON, text) in this fresh process, as the agent makes it
// once per inventory: prints its CPU seconds, the PCI devices and the bytes.
int dumpOnce(const std::string& root, const std::string& pci_ids) {
  double c0 = processCpuSeconds();
  auto out = systeminfo::readHostInfo(systeminfo::DumpOptions{root, pci_ids, root == "/"});
  std::string text = models::encode(out.info);
  double cpu = processCpuSeconds() - c0;
  if (!out.failures.empty()) std::fprintf(stderr, "dump part failed: %s\n", out.failures.front().message().c_str());
  std::printf("%.6f %zu %zu\n", cpu, out.info.PCI.Devices.size(), text.size());
  return text.empty() ? 1 : 0;
}

struct Once {
  double cpu = 0;
  size_t devices = 0, bytes = 0;
};
std::optional<Once> dumpInChild(const std::string& root, const std::string& pci_ids) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Symbols bound at start-up: in the agent the inventory comes after start-up
  // and its checks have used the same library functions (and a release build
  // links most of them in), so the one-time lazy binding is not the dump's.
  auto r = proc::run(proc::Options{.argv = {self, "dump-once", root, pci_ids}, .env = {{"LD_BIND_NOW", "1"}}});
  Once o;
  if (!r || !r->success() || std::sscanf(r->out.c_str(), "%lf %zu %zu", &o.cpu, &o.devices, &o.bytes) != 3) {
    return std::nullopt;
  }
  return o;
}

int benchDump(int runs) {
  std::vector<double> ours, lshw, ours_cpu, lshw_cpu, collect, fresh_cpu;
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

    auto once = dumpInChild("/", "");
    if (!once) {
      std::fprintf(stderr, "the dump child failed\n");
      return 1;
    }
    fresh_cpu.push_back(once->cpu);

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
  double fc = median(fresh_cpu);
  std::printf("dump:  cpu:  ours %.1f ms in a fresh process (as the agent makes it), %.1f ms repeated in one process; "
              "lshw -json %.1f ms\n",
              fc * 1000, ac * 1000, bc * 1000);
  std::printf("dump:  lshw/ours %.1fx fresh (goal >= 10x), %.1fx repeated; PCI devices ours %zu, lshw %zu\n", bc / fc,
              bc / ac, our_devices, lshw_devices);
  return 0;
}

// A synthetic root with `cpus` logical processors (two packages, two threads
// per core, per-core L1/L2 and a per-package L3, two NUMA nodes), `functions`
// PCI functions (alternately copies of this machine's first Intel and first
// virtio function) and 64 memory blocks. The file contents are this machine's
// own: the first processor's /proc/cpuinfo block, its cache attributes, the
// PCI functions' attribute files and /proc/meminfo.
struct Synthetic {
  fs::TempDir dir;
  std::string root() const { return dir.path(); }
};

std::string realText(const std::string& path, const std::string& fallback) {
  auto t = fs::read_file(path);
  return t ? *t : fallback;
}

bool put(const std::string& root, const std::string& abs, const std::string& content) {
  std::string full = root + abs;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  return fs::write_file(full, content).has_value();
}

std::optional<Synthetic> makeRoot(int cpus, int functions) {
  auto dir = fs::TempDir::create("bench-hostroot-");
  if (!dir) return std::nullopt;
  Synthetic s{std::move(*dir)};
  const std::string r = s.root();
  // The first processor block of the real /proc/cpuinfo, renumbered.
  std::string info = realText("/proc/cpuinfo", "processor\t: 0\n");
  std::string block = info.substr(0, info.find("\n\n"));
  auto field = [&](const std::string& text, const std::string& key, const std::string& value) {
    std::string out;
    for (auto line : strings::split(text, "\n")) {
      std::string l(line);
      if (strings::starts_with(l, key + "\t") || strings::starts_with(l, key + " ")) l = l.substr(0, l.find(':') + 1) + " " + value;
      out += l + "\n";
    }
    return out;
  };
  const int per_package = cpus / 2;
  std::string cpuinfo;
  const std::string real_cache = "/sys/devices/system/cpu/cpu0/cache/";
  for (int c = 0; c < cpus; ++c) {
    int package = c / per_package, core = (c % per_package) / 2;
    std::string b = field(field(field(block, "processor", std::to_string(c)), "physical id", std::to_string(package)),
                          "core id", std::to_string(core));
    cpuinfo += b + "\n";
    std::string cpu = fmt::format("/sys/devices/system/cpu/cpu{}/", c);
    put(r, cpu + "topology/physical_package_id", std::to_string(package) + "\n");
    put(r, cpu + "topology/core_id", std::to_string(core) + "\n");
    int first = c - c % 2;
    for (int i = 0; i < 4; ++i) {
      std::string idx = fmt::format("{}cache/index{}/", cpu, i);
      std::string real = fmt::format("{}index{}/", real_cache, i);
      put(r, idx + "level", realText(real + "level", i < 2 ? "1\n" : i == 2 ? "2\n" : "3\n"));
      put(r, idx + "type", realText(real + "type", i == 1 ? "Instruction\n" : i == 0 ? "Data\n" : "Unified\n"));
      put(r, idx + "size", realText(real + "size", "32K\n"));
      std::string shared = i < 3 ? fmt::format("{}-{}\n", first, first + 1)
                                 : fmt::format("{}-{}\n", package * per_package, package * per_package + per_package - 1);
      put(r, idx + "shared_cpu_list", shared);
    }
  }
  put(r, "/proc/cpuinfo", cpuinfo);
  put(r, "/proc/meminfo", realText("/proc/meminfo", "MemTotal: 1024 kB\n"));
  for (int n = 0; n < 2; ++n) {
    std::string node = fmt::format("/sys/devices/system/node/node{}/", n);
    put(r, node + "cpulist", fmt::format("{}-{}\n", n * per_package, n * per_package + per_package - 1));
    put(r, node + "distance", n == 0 ? "10 21\n" : "21 10\n");
    put(r, node + "meminfo", fmt::format("Node {} MemTotal:       32768000 kB\n", n));
  }
  put(r, "/sys/devices/system/memory/block_size_bytes", realText("/sys/devices/system/memory/block_size_bytes", "8000000\n"));
  for (int b = 0; b < 64; ++b) put(r, fmt::format("/sys/devices/system/memory/memory{}/online", b), "1\n");

  // PCI: the first Intel and the first virtio function of this machine, copied.
  std::vector<std::string> models;
  if (auto addresses = systeminfo::sysfs::View("/").list("/sys/bus/pci/devices")) {
    for (const char* vendor : {"0x8086", "0x1af4"}) {
      for (const auto& a : *addresses) {
        if (strings::trim(realText("/sys/bus/pci/devices/" + a + "/vendor", "")) == vendor) {
          models.push_back("/sys/bus/pci/devices/" + a);
          break;
        }
      }
    }
  }
  if (models.empty()) return std::nullopt;
  for (int f = 0; f < functions; ++f) {
    const std::string& model = models[f % models.size()];
    std::string address = fmt::format("0000:{:02x}:{:02x}.0", 1 + f / 32, f % 32);
    std::string dev = "/sys/devices/pci0000:00/" + address;
    for (const char* attr : {"vendor", "device", "class", "subsystem_vendor", "subsystem_device", "revision", "numa_node"}) {
      put(r, dev + "/" + attr, realText(model + "/" + attr, "0x0000\n"));
    }
    std::filesystem::create_directories(r + "/sys/bus/pci/devices");
    (void)::symlink(("../../../devices/pci0000:00/" + address).c_str(), (r + "/sys/bus/pci/devices/" + address).c_str());
  }
  return s;
}

// One series of synthetic roots: CPUs and PCI functions per point.
struct Point {
  int cpus, functions;
};

int benchSeries(const char* what, const std::vector<Point>& points, int step_of(const Point&), int rounds) {
  std::vector<Synthetic> roots;
  for (const auto& p : points) {
    auto s = makeRoot(p.cpus, p.functions);
    if (!s) {
      std::fprintf(stderr, "cannot build a synthetic root\n");
      return 1;
    }
    roots.push_back(std::move(*s));
  }
  auto db = systeminfo::PCIDatabase::find("/");
  std::vector<std::vector<double>> cpu(points.size());
  std::vector<size_t> bytes(points.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < points.size(); ++i) {
      // A fresh process per dump, as the agent makes it: a warm allocator
      // would hide the cost of the output's pages below its reuse threshold.
      auto once = dumpInChild(roots[i].root(), db.value_or(""));
      if (!once) {
        std::fprintf(stderr, "the dump child failed\n");
        return 1;
      }
      cpu[i].push_back(once->cpu);
      bytes[i] = once->bytes;
    }
  }
  std::printf("scale, %s: dump (read, JSON, text) on synthetic roots, CPU time in a fresh process each, median of %d "
              "interleaved rounds\n",
              what,
              rounds);
  std::printf("  %6s %8s %10s %10s\n", "CPUs", "PCI fns", "CPU ms", "JSON MB");
  for (size_t i = 0; i < points.size(); ++i) {
    std::printf("  %6d %8d %10.2f %10.1f\n", points[i].cpus, points[i].functions, median(cpu[i]) * 1000, bytes[i] / 1e6);
  }
  // The cost each added unit brings, from one point to the next: flat when linear.
  std::printf("  added CPU time per added %s:", what);
  std::vector<double> slopes;
  for (size_t i = 1; i < points.size(); ++i) {
    double slope = (median(cpu[i]) - median(cpu[i - 1])) * 1e6 / (step_of(points[i]) - step_of(points[i - 1]));
    slopes.push_back(slope);
    std::printf(" %d->%d %.1f us;", step_of(points[i - 1]), step_of(points[i]), slope);
  }
  std::printf("\n  last step over first step: %.2fx (linear: about 1x)\n", slopes.back() / slopes.front());
  return 0;
}

int benchScale(int rounds) {
  // CPUs 16 to 256 with four PCI functions; then PCI functions 4 to 64 (half of
  // them Intel, each carrying Intel's whole product list) on 16 CPUs.
  int status = benchSeries("CPU", {{16, 4}, {32, 4}, {64, 4}, {128, 4}, {256, 4}}, [](const Point& p) { return p.cpus; },
                           rounds);
  if (status != 0) return status;
  return benchSeries("PCI function", {{16, 4}, {16, 8}, {16, 16}, {16, 32}, {16, 64}},
                     [](const Point& p) { return p.functions; }, rounds);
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
  if (what == "scale") return benchScale(n);
  if (what == "dump-once" && argc == 4) return dumpOnce(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_inventory dump|scale|disk [runs]\n");
  return 2;
}
