#include "systeminfo/host_collectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "systeminfo/errors.h"
#include "systeminfo/host_os.h"
#include "systeminfo/speedtest.h"
#include "ui/steps.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/format.h"
#include "util/json.h"
#include "util/json_decode.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::systeminfo {
namespace {

using models::DiskInfo;
constexpr auto kCommandTimeout = std::chrono::seconds(60);

}  // namespace

// ---------------------------------------------------------------------------
// Hardware dump.

Result<models::HostInfo> collectHostInfo(const DumpOptions& options) {
  auto outcome = readHostInfo(options);
  if (auto err = joinErrors(outcome.failures)) return std::unexpected(std::move(*err));
  return std::move(outcome.info);
}

// ---------------------------------------------------------------------------
// CPU.

Status collectCPUInfo(models::CPUInfo& cpu, const InventoryOptions& options) {
  log::TuiInfo("Collecting CPU Info", ui::InventoryStep());
  sysfs::View v(options.root);
  std::vector<Error> failures;

  if (auto facts = readHostFacts(v)) {
    cpu.OS = facts->Platform + " " + facts->PlatformVersion;
    cpu.Arch = facts->KernelArch;
    cpu.Virtualization = facts->VirtualizationRole;
  } else {
    failures.push_back(wrap("host info", facts.error()));
  }

  if (auto processors = readCPU(v)) {
    cpu.CPUCount = std::to_string(processors->TotalCores);
    if (!processors->Processors.empty()) cpu.ProcessorBrand = processors->Processors.front().Model;
  } else {
    failures.push_back(wrap("cpu info", processors.error()));
  }

  auto product = readProduct(v);
  cpu.HardwareVendor = product.Vendor;
  cpu.HardwareModel = product.Name;
  auto chassis = readChassis(v);
  cpu.Chassis = chassis.Vendor + " " + chassis.TypeDescription + " " + chassis.Version;
  return joined(failures);
}

// ---------------------------------------------------------------------------
// RAM.

namespace {

// Online memory blocks times the block size, in decimal GB.
constexpr const char* kPhysicalMemoryCommand =
    "bs=$((16#$(cat /sys/devices/system/memory/block_size_bytes))) || exit 1; total=0; "
    "for m in /sys/devices/system/memory/memory*; do "
    "s=; { read -r s < \"$m/online\"; } 2>/dev/null; "
    "if [ \"$s\" = 1 ]; then total=$((total + bs)); fi; "
    "done; echo $((total / 1000 / 1000 / 1000))";
constexpr const char* kFreeMemoryCommand = "free -g | grep Mem: | awk '{ print $4 }'";
constexpr const char* kTotalMemoryCommand = "free -g | grep Mem: | awk '{ print $2 }'";

std::string gigabytes(const Result<std::string>& out) {
  std::string_view v = out ? strings::trim(*out) : std::string_view();
  return v.empty() ? "-1 GB" : std::string(v) + " GB";
}

}  // namespace

Status collectRAMInfo(models::RAMInfo& ram, const models::hw::Memory& dump_memory) {
  log::TuiInfo("Collecting RAM Info", ui::InventoryStep());
  log::Debug("Collecting RAM information");
  std::vector<Error> failures;

  auto physical = vendortools::runShell(kPhysicalMemoryCommand, kCommandTimeout);
  ram.PhysicalMemory = gigabytes(physical);
  if (!physical) failures.push_back(wrap("physical memory command failed", physical.error()));
  auto free_mem = vendortools::runShell(kFreeMemoryCommand, kCommandTimeout);
  ram.FreeMemory = gigabytes(free_mem);
  if (!free_mem) failures.push_back(wrap("free memory command failed", free_mem.error()));
  auto total = vendortools::runShell(kTotalMemoryCommand, kCommandTimeout);
  ram.TotalMemory = gigabytes(total);
  if (!total) failures.push_back(wrap("total memory command failed", total.error()));

  if (!dump_memory.Modules.empty()) {
    const auto& first = dump_memory.Modules.front();
    ram.MemoryModuleCount = static_cast<int64_t>(dump_memory.Modules.size());
    if (!first.Vendor.empty()) ram.MemoryModuleType = first.Vendor;
    if (first.SizeBytes > 0) ram.MemoryModuleSpeed = std::to_string(first.SizeBytes);
  }
  log::Debug(fmt::format("Data collected: RAM details = {}", models::describe(ram)));
  auto err = joinErrors(failures);
  if (err) {
    log::CLI(log::DebugLvl, fmt::format("RAM information collection encountered errors: {}", err->message()));
    return std::unexpected(std::move(*err));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Disks.

namespace {

constexpr int kMaxTreeDepth = 64;

Result<DiskInfo> decodeNode(const Json& node, int depth) {
  if (auto st = json::decode::notObject(node, "BlockDevice"); !st) return std::unexpected(st.error());
  if (depth > kMaxTreeDepth) return fail("block device tree nested deeper than {} levels", kMaxTreeDepth);
  DiskInfo d;
  auto st = json::decode::Members(node, "BlockDevice")
                .read("name", d.Name)
                .read("model", d.Model)
                .read("type", d.Type)
                .read("mountpoints", d.MountPoints)
                .status();
  if (!st) return std::unexpected(st.error());
  d.Model = std::string(strings::trim(d.Model));
  if (auto it = node.find("size"); it != node.end()) {
    // `lsblk -b` prints sizes as numbers; keep them as their decimal text.
    if (auto bytes = json::decode::toUint64(*it)) d.Size = std::to_string(*bytes);
    else if (auto s = json::decode::field(*it, "BlockDevice", "size", d.Size); !s) return std::unexpected(s.error());
  }
  if (auto it = node.find("rota"); it != node.end()) {
    if (it->is_boolean()) d.Rota = it->get<bool>();
    else if (it->is_string()) d.Rota = it->get<std::string>();
    else if (it->is_number()) d.Rota = it->dump();  // kept as printed
  }
  if (auto it = node.find("children"); it != node.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(json::decode::typeError(*it, "BlockDevice", "children", "[]BlockDevice"));
    for (const auto& c : *it) {
      auto child = decodeNode(c, depth + 1);
      if (!child) return std::unexpected(child.error());
      d.Children.push_back(std::move(*child));
    }
  }
  return d;
}

void sizesOf(std::vector<DiskInfo>& nodes) {
  for (auto& n : nodes) {
    n.Size = convertToGB(n.Size);
    sizesOf(n.Children);
  }
}

}  // namespace

Result<std::vector<DiskInfo>> parseLsblk(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (auto st = json::decode::notObject(*doc, "lsblkOutput"); !st) return std::unexpected(st.error());
  std::vector<DiskInfo> out;
  auto it = doc->find("blockdevices");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) {
    return std::unexpected(json::decode::typeError(*it, "lsblkOutput", "blockdevices", "[]BlockDevice"));
  }
  for (const auto& node : *it) {
    auto d = decodeNode(node, 1);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

void processBlockDeviceSizes(std::vector<DiskInfo>& nodes) { sizesOf(nodes); }

std::string convertToGB(std::string_view size) {
  // First run of digits and dots, then an optional unit letter.
  size_t start = size.find_first_of("0123456789.");
  if (start == std::string_view::npos) return std::string(size);
  size_t end = size.find_first_not_of("0123456789.", start);
  if (end == std::string_view::npos) end = size.size();
  std::string number(size.substr(start, end - start));
  char unit = end < size.size() ? size[end] : '\0';

  auto parsed = strings::parse_double(number);
  if (!parsed) return std::string(size);
  double v = *parsed;

  switch (unit) {
    case 'K': v /= 1024.0 * 1024.0; break;
    case 'M': v /= 1024.0; break;
    case 'G': break;
    case 'T': v *= 1024.0; break;
    case 'P': v *= 1024.0 * 1024.0; break;
    case 'E': v *= 1024.0 * 1024.0 * 1024.0; break;
    default: v /= 1024.0 * 1024.0 * 1024.0; break;  // bytes
  }
  // Rounded to the nearest integer, halves to even.
  return fmt::format("{:.0f} GB", std::nearbyint(v));
}

void pruneUnusedDisks(std::vector<DiskInfo>& nodes) {
  std::vector<DiskInfo> kept;
  for (auto& n : nodes) {
    pruneUnusedDisks(n.Children);
    bool mounted = !n.MountPoints.empty() && !n.MountPoints.front().empty();
    if ((!n.Children.empty() || mounted) && n.Size != "0 GB") kept.push_back(std::move(n));
  }
  nodes = std::move(kept);
}

// ---------------------------------------------------------------------------
// Direct-I/O disk test.

namespace {

constexpr size_t kBlockSize = 4096;

struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) {
    void* p = nullptr;
    if (::posix_memalign(&p, kBlockSize, size) == 0) {
      std::memset(p, 0, size);
      data.reset(static_cast<char*>(p));
    }
  }
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data;
};

std::string errnoText(int e) { return std::strerror(e); }

// The test file of one node: created under a fresh name with exclusive
// creation and no link following, and unlinked at once (while the name is
// still the file we created), so the test runs on a file without a name and
// nothing stays behind even when the agent is killed mid-test.
class TestFile {
 public:
  static Result<TestFile> create(const std::string& dir) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path = fmt::format("{}/testfile_direct.{}.{:08x}.dat", dir == "/" ? "" : dir, ::getpid(), rd());
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_DIRECT, 0600);
      if (fd >= 0) {
        struct stat ours {}, there {};
        bool same = ::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
                    ours.st_ino == there.st_ino;
        if (same && ::unlink(path.c_str()) == 0) return TestFile(fd);
        int e = errno;
        ::close(fd);
        return fail("unlink {}: {}", path, same ? errnoText(e) : "replaced by another file");
      }
      if (errno != EEXIST) return fail("open {}: {}", path, errnoText(errno));
    }
    return fail("could not create a unique test file in {}", dir);
  }
  TestFile(TestFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;
  TestFile& operator=(TestFile&&) = delete;
  ~TestFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  explicit TestFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How much of a file system the test may use.
struct TestSize {
  int64_t blocks = 0;  // 0: skip the file system
  std::string skip;    // why it is skipped (a normal condition, not a failure)
  std::string error;   // why it could not even be inspected
};

TestSize testSize(const std::string& dir, const DiskTestOptions& options) {
  auto space = fs::free_space(dir);
  if (!space) return {0, {}, fmt::format("cannot inspect {}: {}", dir, space.error().message())};
  if (space->read_only) return {0, fmt::format("{} is on a read-only file system", dir), {}};
  uint64_t avail = space->available_bytes;
  int64_t blocks = diskTestBlocks(avail, options);
  if (blocks == 0) {
    return {0,
            fmt::format("{} has {} MiB free, too little for a test file of {} MiB", dir, avail >> 20,
                        (static_cast<uint64_t>(options.min_blocks) * kBlockSize) >> 20),
            {}};
  }
  return {blocks, {}, {}};
}

void testNode(DiskInfo& node, const DiskTestOptions& options, std::vector<Error>& failures) {
  std::vector<Error> ignored;  // children's failures are not reported
  for (auto& c : node.Children) testNode(c, options, ignored);

  if (node.MountPoints.empty() || node.MountPoints.front().empty()) return;
  const std::string& mount = node.MountPoints.front();
  std::string dir = mount;
  if (mount == "/") dir = options.work_dir.empty() ? "." : options.work_dir;

  TestSize size = testSize(dir, options);
  if (!size.error.empty()) {
    failures.push_back(Error(fmt::format("skipped disk test on {}: {}", node.Name, size.error)));
    return;
  }
  if (size.blocks == 0) {
    // Small or read-only file systems (a UEFI partition, a read-only image)
    // are normal: no speeds for them, and nothing to report.
    log::CLI(log::DebugLvl, fmt::format("skipped disk test on {}: {}", node.Name, size.skip));
    return;
  }
  auto file = TestFile::create(dir);
  if (!file) {
    failures.push_back(wrapf(file.error(), "failed to create test file on disk {}: {}", node.Name, file.error().message()));
    return;
  }
  auto w = writeDirect(file->fd(), size.blocks);
  if (!w) {
    failures.push_back(wrapf(w.error(), "failed to write to disk {}: {}", node.Name, w.error().message()));
    return;
  }
  node.WriteSpeed = fmt::format("{:.2f} MB/s", *w);
  if (::lseek(file->fd(), 0, SEEK_SET) != 0) {
    failures.push_back(Error(fmt::format("failed to read from disk {}: seek: {}", node.Name, errnoText(errno))));
    return;
  }
  auto r = readDirect(file->fd(), size.blocks);
  if (!r) {
    failures.push_back(wrapf(r.error(), "failed to read from disk {}: {}", node.Name, r.error().message()));
    return;
  }
  node.ReadSpeed = fmt::format("{:.2f} MB/s", *r);
}

double mbPerSecond(int64_t blocks, std::chrono::steady_clock::duration elapsed) {
  double s = std::chrono::duration<double>(elapsed).count();
  if (s <= 0) s = 1e-9;
  return static_cast<double>(blocks) * kBlockSize / 1048576.0 / s;
}

}  // namespace

int64_t diskTestBlocks(uint64_t available_bytes, const DiskTestOptions& options) {
  uint64_t share = options.max_share == 0 ? 1 : options.max_share;
  int64_t fits = static_cast<int64_t>(std::min<uint64_t>(available_bytes / share / kBlockSize, INT64_MAX));
  int64_t blocks = std::min(options.blocks, fits);
  if (blocks <= 0 || blocks < std::min(options.min_blocks, options.blocks)) return 0;
  return blocks;
}

Result<double> writeDirect(int fd, int64_t blocks) {
  AlignedBuffer buf(kBlockSize);
  if (!buf.data) return fail("cannot allocate an aligned buffer");
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < blocks; ++i) {
    ssize_t n;
    do n = ::write(fd, buf.data.get(), kBlockSize);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("write error at block {}: write: {}", i, errnoText(errno));
    if (static_cast<size_t>(n) != kBlockSize) return fail("partial write at block {}", i);
  }
  return mbPerSecond(blocks, std::chrono::steady_clock::now() - start);
}

Result<double> readDirect(int fd, int64_t blocks) {
  AlignedBuffer buf(kBlockSize);
  if (!buf.data) return fail("cannot allocate an aligned buffer");
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < blocks; ++i) {
    ssize_t n;
    do n = ::read(fd, buf.data.get(), kBlockSize);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail("read error at block {}: read: {}", i, errnoText(errno));
    if (static_cast<size_t>(n) != kBlockSize) return fail("partial read at block {}", i);
  }
  return mbPerSecond(blocks, std::chrono::steady_clock::now() - start);
}

Status testDiskPerf(std::vector<DiskInfo>& nodes, const DiskTestOptions& options) {
  std::vector<Error> failures;
  for (auto& n : nodes) testNode(n, options, failures);
  if (failures.empty()) {
    std::vector<std::string> texts;
    for (const auto& n : nodes) texts.push_back(models::describe(n));
    log::Sentry(log::InfoLvl, fmt::format("[systeminfo.testDiskPerf] diskInfo= {}", fmtx::list(texts)));
  }
  return joined(failures);
}

Status collectDiskInfo(models::SystemInfo& info, const InventoryOptions& options) {
  log::TuiInfo("Collecting Disk Info", ui::InventoryStep());
  auto out = proc::run_checked(
      proc::Options::tool({"lsblk", "-o", "NAME,MODEL,ROTA,TYPE,SIZE,MOUNTPOINTS", "-J"}, kCommandTimeout));
  if (!out) return std::unexpected(wrap("lsblk command failed", out.error()));
  auto tree = parseLsblk(out->out);
  if (!tree) return std::unexpected(wrap("failed to parse json to blockdevices struct", tree.error()));
  processBlockDeviceSizes(*tree);
  pruneUnusedDisks(*tree);
  Status perf;
  if (!options.skip_disk_test) {
    perf = testDiskPerf(*tree, DiskTestOptions{options.work_dir, options.disk_test_blocks});
  }
  info.Disks = std::move(*tree);
  if (!perf) return std::unexpected(wrap("failed to capture disk performance info", perf.error()));
  return {};
}

// ---------------------------------------------------------------------------
// Location.

Status collectLocationInfo(models::SystemInfo& info, const std::string& base_url) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!strings::starts_with(base, "http://") && !strings::starts_with(base, "https://")) {
    return fail("location request creation error: unsupported address {}", fmtx::quote(base_url));
  }
  constexpr size_t kMaxBody = 64 * 1024;
  std::string body;
  bool too_large = false;
  http::Request req;
  req.url = base + "/country";
  req.timeout = std::chrono::seconds(30);
  req.on_data = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxBody) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  http::Client client;
  auto resp = client.perform(req);
  if (too_large) return fail("location response read error: response larger than {} bytes", kMaxBody);
  if (!resp) return std::unexpected(wrap("location request network error", resp.error()));
  if (resp->status != 200) return fail("location request failed with status: {}", resp->status);
  info.Location = std::string(strings::trim(body));
  log::Info(fmt::format("Collected location info: {}", info.Location));
  return {};
}

// ---------------------------------------------------------------------------
// Network.

int64_t parseOpenPorts(std::string_view output) {
  int64_t count = 0;
  for (std::string_view line : strings::split(output, "\n")) {
    if (strings::starts_with(line, "tcp") || strings::starts_with(line, "udp")) ++count;
  }
  return count;
}

Result<int64_t> getOpenPorts() {
  auto out = proc::output({"ss", "-tunl"}, kCommandTimeout);
  if (!out) out = proc::output({"netstat", "-tunl"}, kCommandTimeout);
  if (!out) return std::unexpected(wrap("listing open ports failed", out.error()));
  return parseOpenPorts(*out);
}

Result<std::string> GetMachineIP() {
  auto out = proc::output({"hostname", "-I"}, kCommandTimeout);
  if (!out) return std::unexpected(wrap("failed to get machine IP", out.error()));
  auto f = strings::fields(*out);
  if (f.empty()) return fail("no IP addresses found");
  return std::string(f.front());
}

Status collectNetworkInfo(models::NetworkInfo& net, const InventoryOptions& options) {
  log::TuiInfo("Collecting network info", ui::InventoryStep());
  std::vector<Error> failures;

  net.DownloadSpeedMbps = "-1";
  net.UploadSpeedMbps = "-1";
  if (!options.skip_speed_test) {
    http::Client client;
    speedtest::Options so;
    so.base_url = options.speedtest_url.empty() ? std::string(config::build().speedtest_url) : options.speedtest_url;
    auto m = speedtest::run(client, so);
    if (m) {
      net.DownloadSpeedMbps = std::to_string(static_cast<int64_t>(m->download_bytes_per_s / 125000));
      net.UploadSpeedMbps = std::to_string(static_cast<int64_t>(m->upload_bytes_per_s / 125000));
    } else {
      failures.push_back(wrap("network speed test error", m.error()));
    }
  }

  if (auto ports = getOpenPorts()) {
    net.OpenPorts = std::to_string(*ports);
  } else {
    net.OpenPorts = "-1";
    failures.push_back(wrap("get open ports error", ports.error()));
  }

  if (auto ip = GetMachineIP()) net.MachineIP = *ip;
  else failures.push_back(wrap("failed to get machine IP", ip.error()));
  return joined(failures);
}

}  // namespace agent::systeminfo
