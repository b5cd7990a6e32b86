// Disks (lsblk decoding, sizes, pruning, the direct-I/O test), location,
// network and the CPU and RAM collectors.
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "systeminfo/host_collectors.h"
#include "systeminfo/sysfs.h"
#include "systeminfo/tests/test_support.h"
#include "util/process.h"

namespace agent::systeminfo {
namespace {

using models::DiskInfo;
using testing::LogCapture;

TEST(ConvertToGB, UnitsArePowersOf1024AndHalvesRoundToEven) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"931.5G", "932 GB"}, {"512M", "0 GB"},  {"1536M", "2 GB"},     {"2560M", "2 GB"},   {"1.8T", "1843 GB"},
      {"256G", "256 GB"},   {"0B", "0 GB"},    {"274877906944", "256 GB"}, {"1048576K", "1 GB"}, {"1P", "1048576 GB"},
      {"1E", "1073741824 GB"}, {"  12G ", "12 GB"}, {"none", "none"},     {"", ""},            {"1.2.3G", "1.2.3G"},
      {"G", "G"},
  };
  for (const auto& c : cases) EXPECT_EQ(convertToGB(c.in), c.out) << c.in;
}

TEST(Lsblk, DecodesTheRealOutputsOfBothEras) {
  // util-linux 2.38: booleans, null models, [null] mount points.
  auto tree = parseLsblk(testing::readFixture("formats/lsblk/virtio_zram_util-linux-2.38.1.json"));
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].Name, "zram0");
  EXPECT_EQ(std::get<bool>((*tree)[0].Rota), false);
  EXPECT_EQ((*tree)[0].MountPoints, std::vector<std::string>{""});
  EXPECT_EQ((*tree)[1].MountPoints, (std::vector<std::string>{"/var/lib/containers/storage/overlay", "/run/netns", "/"}));
  EXPECT_EQ(Json((*tree)[1]).dump(),
            R"({"name":"vda","rota":true,"size":"256G","type":"disk","mountpoints":["/var/lib/containers/storage/overlay","/run/netns","/"]})");

  // Old util-linux: every value a text; the flag is kept as text, the padded model trimmed.
  auto old = parseLsblk(testing::readFixture("formats/lsblk/ubuntu18.04_wsl_old_string_types.json"));
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(std::get<std::string>((*old)[0].Rota), "1");
  EXPECT_EQ((*old)[0].Model, "Virtual Disk");
  EXPECT_EQ(Json((*old)[0])["rota"], "1");

  // Sizes as numbers (lsblk -b) are read as bytes.
  auto bytes = parseLsblk(testing::readFixture("formats/lsblk/virtio_zram_util-linux-2.38.1_bytes.json"));
  ASSERT_TRUE(bytes.has_value());
  processBlockDeviceSizes(*bytes);
  EXPECT_EQ((*bytes)[1].Size, "256 GB");
}

TEST(Lsblk, MalformedOutputIsAnErrorNeverACrash) {
  for (const char* bad : {"", "{", "[]", R"({"blockdevices": 5})", R"({"blockdevices": [{"name": 7}]})", R"({"blockdevices": [{"rota": true, "type": false}]})",
                          R"({"blockdevices": [{"name": "a", "mountpoints": "/"}]})",
                          R"({"blockdevices": [{"name": "a", "children": {}}]})", R"({"blockdevices": [3]})"}) {
    EXPECT_FALSE(parseLsblk(bad).has_value()) << bad;
  }
  std::string deep = R"({"blockdevices":[)";
  for (int i = 0; i < 200; ++i) deep += R"({"name":"x","children":[)";
  for (int i = 0; i < 200; ++i) deep += "]}";
  deep += "]}";
  EXPECT_FALSE(parseLsblk(deep).has_value());
  auto empty = parseLsblk(R"({"blockdevices": null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

DiskInfo node(std::string name, std::string size, std::vector<std::string> mounts, std::vector<DiskInfo> children = {}) {
  DiskInfo d;
  d.Name = std::move(name);
  d.Size = std::move(size);
  d.MountPoints = std::move(mounts);
  d.Children = std::move(children);
  return d;
}

TEST(PruneUnusedDisks, KeepsMountedNodesAndTheirParents) {
  std::vector<DiskInfo> tree = {
      node("sda", "932 GB", {""}, {node("sda1", "932 GB", {""})}),          // only partition unmounted: pruned
      node("zram0", "0 GB", {"[SWAP]"}),                                     // 0 GB even though mounted: pruned
      node("nvme0n1", "1843 GB", {}, {node("nvme0n1p1", "1 GB", {"/boot/efi"}), node("nvme0n1p2", "1842 GB", {"/"}),
                                      node("nvme0n1p3", "0 GB", {"/x"})}),
      node("vda", "256 GB", {"/run/netns", "/"}),
      node("sdb", "2 GB", {"", "/mnt"}),  // only the first mount point counts
  };
  pruneUnusedDisks(tree);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].Name, "nvme0n1");
  ASSERT_EQ(tree[0].Children.size(), 2u);
  EXPECT_EQ(tree[0].Children[1].Name, "nvme0n1p2");
  EXPECT_EQ(tree[1].Name, "vda");
}

class DiskTest : public ::testing::Test {
 protected:
  LogCapture logs;
  fs::TempDir dir = *fs::TempDir::create("disktest-");
  DiskTestOptions opts{dir.path(), 64};

  std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    auto l = sysfs::View("/").list(d);
    if (l) out = *l;
    return out;
  }
};

TEST_F(DiskTest, MeasuresEveryMountedNodeAndLeavesNothingBehind) {
  fs::TempDir other = *fs::TempDir::create("disktest-mnt-");
  std::vector<DiskInfo> tree = {node("vda", "256 GB", {"/"}, {node("vda1", "1 GB", {other.path()})}),
                                node("vdb", "1 GB", {""})};
  ASSERT_TRUE(testDiskPerf(tree, opts).has_value());
  for (const DiskInfo* n : {&tree[0], &tree[0].Children[0]}) {
    EXPECT_TRUE(RE2::FullMatch(n->WriteSpeed, R"(\d+\.\d\d MB/s)")) << n->WriteSpeed;
    EXPECT_TRUE(RE2::FullMatch(n->ReadSpeed, R"(\d+\.\d\d MB/s)")) << n->ReadSpeed;
  }
  EXPECT_TRUE(tree[1].WriteSpeed.empty());
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_TRUE(entries(other.path()).empty());
  EXPECT_TRUE(logs.trackerHas("[systeminfo.testDiskPerf] diskInfo= "));
}

TEST_F(DiskTest, RootFileSystemIsTestedInTheWorkingDirectoryNotAtSlash) {
  std::vector<DiskInfo> tree = {node("vda", "256 GB", {"/"})};
  DiskTestOptions missing = opts;
  missing.work_dir = dir.path() + "/not-there";
  auto r = testDiskPerf(tree, missing);
  ASSERT_FALSE(r.has_value());
  // The failure names the working directory, so "/" itself was never touched.
  EXPECT_TRUE(strings::starts_with(r.error().message(), "skipped disk test on vda: cannot inspect " + missing.work_dir))
      << r.error().message();
  EXPECT_TRUE(tree[0].WriteSpeed.empty());
}

TEST_F(DiskTest, NeverTouchesAFileOfTheSpecName) {
  // A file (or a planted link) named as the test file used to be belongs to someone else.
  ASSERT_TRUE(fs::write_file(dir.path() + "/testfile_direct.dat", "precious").has_value());
  ASSERT_EQ(::symlink("/etc/passwd", (dir.path() + "/testfile_direct.dat.link").c_str()), 0);
  std::vector<DiskInfo> tree = {node("vda", "256 GB", {dir.path()})};
  ASSERT_TRUE(testDiskPerf(tree, opts).has_value());
  EXPECT_EQ(*fs::read_file(dir.path() + "/testfile_direct.dat"), "precious");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"testfile_direct.dat", "testfile_direct.dat.link"}));
}

TEST_F(DiskTest, AKilledTestLeavesNoFile) {
  std::vector<DiskInfo> tree = {node("vda", "256 GB", {dir.path()})};
  DiskTestOptions big = opts;
  big.blocks = 65536;
  // The test file is open while the test writes and reads it: it must have no
  // name by then, so a SIGKILL leaves nothing. A run that ends before it is
  // seen is run again.
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(testDiskPerf(tree, big).has_value() ? 0 : 1);
    ASSERT_GT(pid, 0);
    const std::string fds = fmt::format("/proc/{}/fd", pid);
    for (int poll = 0; poll < 20000 && !seen; ++poll) {
      auto list = sysfs::View("/").list(fds);
      if (!list) break;  // the child is gone
      for (const auto& fd : *list) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fds + "/" + fd, ec).string();
        // Between its creation and its unlinking the file has a name for a
        // moment; the test is seen once it runs on the unnamed file.
        if (!target.starts_with(dir.path() + "/testfile_direct.") || !target.ends_with(" (deleted)")) continue;
        seen = true;
        EXPECT_TRUE(entries(dir.path()).empty());
      }
      if (!seen) ::usleep(500);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(seen) << "the test file was never seen open";
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(DiskTest, TooSmallFileSystemIsSkippedQuietly) {
  std::vector<DiskInfo> tree = {node("vda", "256 GB", {dir.path()})};
  DiskTestOptions huge = opts;
  huge.blocks = huge.min_blocks = int64_t{1} << 50;
  // A skip is not a failure: no error, no report to the tracker, a debug line with the reason.
  auto r = testDiskPerf(tree, huge);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(tree[0].WriteSpeed.empty());
  bool logged = false;
  for (const auto& m : logs.messages("DEBUG")) {
    logged = logged || RE2::FullMatch(m, "skipped disk test on vda: .* has \\d+ MiB free, too little for a test file of "
                                         "\\d+ MiB");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(logs.trackerHas("skipped disk test"));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(DiskTestSize, CappedToAShareOfTheFreeSpace) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t free_bytes;
    int64_t blocks;  // written
  } cases[] = {
      {100ull * 1024 * MiB, 65536},  // a large file system takes the full 256 MiB
      {1024 * MiB, 65536},           // exactly four times the test size
      {500 * MiB, 32000},            // a 512 MB /boot/efi: a quarter of its free space
      {4 * MiB, 256},                // the smallest test
      {4 * MiB - 1, 0},              // below it: skipped
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(diskTestBlocks(c.free_bytes, DiskTestOptions{}), c.blocks) << c.free_bytes;
  // A configured test smaller than the minimum runs as configured.
  EXPECT_EQ(diskTestBlocks(1 * MiB, DiskTestOptions{"", 16}), 16);
}

// Runs `body` in a child with a private mount namespace and returns its exit status.
int inMountNamespace(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DiskTest, ReadOnlyFileSystemIsSkippedQuietly) {
  std::string mnt = dir.path();
  int rc = inMountNamespace([&]() {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) return 92;
    std::vector<DiskInfo> tree = {node("ro0", "1 GB", {mnt})};
    auto r = testDiskPerf(tree, DiskTestOptions{"", 16});
    if (!r.has_value()) return 1;
    if (!tree[0].WriteSpeed.empty()) return 2;
    for (const auto& m : logs.messages("DEBUG")) {
      if (m == "skipped disk test on ro0: " + mnt + " is on a read-only file system") return 0;
    }
    return 3;
  });
  if (rc == 90 || rc == 91 || rc == 92) GTEST_SKIP() << "no private mount namespace here (" << rc << ")";
  EXPECT_EQ(rc, 0);
}

TEST(DirectIO, TransfersAlignedBlocksAndReportsShortFiles) {
  fs::TempDir dir = *fs::TempDir::create("directio-");
  std::string path = dir.path() + "/f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto w = writeDirect(fd, 8);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_GT(*w, 0);
  struct stat st {};
  ::fstat(fd, &st);
  EXPECT_EQ(st.st_size, 8 * 4096);
  ::lseek(fd, 0, SEEK_SET);
  auto r = readDirect(fd, 9);  // one block more than written
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "partial read at block 8");
  ::close(fd);
  auto bad = writeDirect(-1, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "write error at block 0: write: Bad file descriptor");
}

TEST(Network, ParseOpenPortsCountsTcpAndUdpLines) {
  EXPECT_EQ(parseOpenPorts("Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n"
                           "tcp   LISTEN 0      128          0.0.0.0:2024      0.0.0.0:*\n"
                           "udp   UNCONN 0      0            0.0.0.0:68        0.0.0.0:*\n"
                           " tcp indented does not count\n"
                           "tcp6       0      0 :::22                   :::*                    LISTEN\n"),
            3);
  EXPECT_EQ(parseOpenPorts(""), 0);
}

TEST(Network, WithoutNetworkSpeedsAreMinusOneAndTheRestIsFilled) {
  LogCapture logs;
  models::NetworkInfo net;
  InventoryOptions o;
  o.speedtest_url = "http://127.0.0.1:1";  // nothing listens there
  // Open ports and the address come from this machine's own tools. Other
  // programs (tests running beside this one) open and close ports meanwhile,
  // even between two readings that agree: a collection counts as compared when
  // it gives what `ss` saw just before and just after it, and the test fails
  // only when no collection of many does.
  auto listening = [] {
    auto ss = proc::output({"ss", "-tunl"});
    return ss ? parseOpenPorts(*ss) : int64_t{-1};
  };
  bool compared = false;
  std::vector<std::string> seen;
  for (int attempt = 0; attempt < 40 && !compared; ++attempt) {
    net = {};
    const int64_t before = listening();
    auto r = collectNetworkInfo(net, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(strings::starts_with(r.error().message(), "network speed test error: failed to fetch user info: "))
        << r.error().message();
    const int64_t after = listening();
    if (before < 0 || after != before) continue;
    compared = net.OpenPorts == std::to_string(before);
    if (!compared) seen.push_back(net.OpenPorts + " while ss saw " + std::to_string(before));
  }
  EXPECT_TRUE(compared) << "no collection matched the machine's listening ports: " << strings::join(seen, "; ");
  EXPECT_EQ(net.DownloadSpeedMbps, "-1");
  EXPECT_EQ(net.UploadSpeedMbps, "-1");
  auto host = proc::output({"hostname", "-I"});
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(net.MachineIP, std::string(strings::fields(*host).front()));
  EXPECT_TRUE(logs.hasMessage("INFO", "Collecting network info"));
}

TEST(Location, FailuresAreReportedAsTheirKind) {
  models::SystemInfo info;
  auto refused = collectLocationInfo(info, "http://127.0.0.1:1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(strings::starts_with(refused.error().message(), "location request network error: "));
  auto bad = collectLocationInfo(info, "ftp://example");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(strings::starts_with(bad.error().message(), "location request creation error: "));
  EXPECT_TRUE(info.Location.empty());
}

TEST(CPUInfo, FactsFromThisMachine) {
  LogCapture logs;
  models::CPUInfo cpu;
  auto r = collectCPUInfo(cpu, InventoryOptions{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto nproc = proc::output({"nproc", "--all"});
  ASSERT_TRUE(nproc.has_value());
  // One thread per core on these machines; a count of cores never exceeds the threads.
  EXPECT_LE(std::stoi(cpu.CPUCount), std::stoi(std::string(strings::trim(*nproc))));
  EXPECT_GE(std::stoi(cpu.CPUCount), 1);
  auto arch = proc::output({"uname", "-m"});
  EXPECT_EQ(cpu.Arch, strings::trim(*arch));
  EXPECT_TRUE(strings::starts_with(cpu.OS, "debian ")) << cpu.OS;
  EXPECT_NE(cpu.ProcessorBrand, "Unknown");
  // No DMI tables here: the hardware library's "unknown", not a failure.
  if (!fs::exists("/sys/class/dmi/id")) {
    EXPECT_EQ(cpu.HardwareVendor, "unknown");
    EXPECT_EQ(cpu.Chassis, "unknown unknown unknown");
  }
}

TEST(RAMInfo, CommandsAgreeWithFreeAndModulesComeFromTheDump) {
  LogCapture logs;
  models::RAMInfo ram;
  models::hw::Memory dump;
  dump.Modules = {models::hw::MemoryModule{"DIMM 0", "P0_Node0_Channel0_Dimm0", "S1", int64_t{32} << 30, "Samsung"},
                  models::hw::MemoryModule{"DIMM 1", "P0_Node0_Channel1_Dimm0", "S2", int64_t{32} << 30, "Samsung"}};
  auto r = collectRAMInfo(ram, dump);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto free = proc::output({"bash", "-c", "free -g | grep Mem: | awk '{ print $2 }'"});
  EXPECT_EQ(ram.TotalMemory, std::string(strings::trim(*free)) + " GB");
  EXPECT_TRUE(RE2::FullMatch(ram.PhysicalMemory, R"(\d+ GB)")) << ram.PhysicalMemory;
  EXPECT_TRUE(RE2::FullMatch(ram.FreeMemory, R"(\d+ GB)")) << ram.FreeMemory;
  EXPECT_EQ(ram.MemoryModuleCount, 2);
  EXPECT_EQ(ram.MemoryModuleType, "Samsung");
  EXPECT_EQ(ram.MemoryModuleSpeed, "34359738368");
  EXPECT_TRUE(logs.hasMessage("DEBUG", "Data collected: RAM details = {TotalMemory:"));

  // Without modules in the dump those members stay empty (and leave the JSON).
  models::RAMInfo bare;
  ASSERT_TRUE(collectRAMInfo(bare, models::hw::Memory{}).has_value());
  auto j = Json(bare);
  EXPECT_FALSE(j.contains("memory_module_count"));
  EXPECT_FALSE(j.contains("memory_module_type"));
}

}  // namespace
}  // namespace agent::systeminfo
