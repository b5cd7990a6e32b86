// The whole inventory on this very machine, checked against the system's own
// tools and validated against the published JSON Schema; and the record's
// JSON form.
#include <gtest/gtest.h>

#include <set>

#include "agent/testing/schema.h"
#include "systeminfo/sysfs.h"
#include "systeminfo/systeminfo.h"
#include "systeminfo/tests/test_support.h"
#include "util/process.h"

namespace agent::systeminfo {
namespace {

using testing::LogCapture;

std::string schemaErrors(const Json& doc) { return agent::testing::schemaErrors(doc, "system_info.schema.json"); }

InventoryOptions offlineOptions(const std::string& work_dir) {
  InventoryOptions o;
  o.speedtest_url = "http://127.0.0.1:1";  // nothing listens: as without network
  o.geolocation_url = "http://127.0.0.1:1";
  o.work_dir = work_dir;
  o.disk_test_blocks = 256;
  return o;
}

std::string trimmed(const Result<std::string>& r) { return r ? std::string(strings::trim(*r)) : std::string("?"); }

TEST(Inventory, ThisMachineAgainstItsOwnTools) {
  LogCapture logs;
  fs::TempDir work = *fs::TempDir::create("inventory-");
  auto info = CollectSystemInfo(config::GPUEnvType::NoGPU, "6a1c6d3e-0000-5000-8000-000000000001", offlineOptions(work.path()));
  Json j = Json(info);

  std::string errors = schemaErrors(j);
  EXPECT_TRUE(errors.empty()) << errors;

  EXPECT_EQ(j["machine_uuid"], "6a1c6d3e-0000-5000-8000-000000000001");
  EXPECT_EQ(j["gpu_vendor"], "unknown");
  EXPECT_EQ(j["gpu_info"], Json::array());
  EXPECT_EQ(j["gpu_count"], 0);
  EXPECT_FALSE(j.contains("location"));

  // CPU: every logical processor the system knows, the model text of /proc/cpuinfo.
  const auto& cpu = info.Host.CPU;
  EXPECT_EQ(std::to_string(cpu.TotalHardwareThreads), trimmed(proc::output({"nproc", "--all"})));
  EXPECT_EQ(info.CPU.CPUCount, std::to_string(cpu.TotalCores));
  EXPECT_EQ(info.CPU.ProcessorBrand,
            trimmed(proc::output({"bash", "-c", "grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2-"})));

  // Memory: the free -g total, and the kernel's usable bytes.
  EXPECT_EQ(info.RAM.TotalMemory, trimmed(proc::output({"bash", "-c", "free -g | awk '/^Mem:/ {print $2}'"})) + " GB");
  EXPECT_EQ(std::to_string(info.Host.Memory.TotalUsableBytes / 1024),
            trimmed(proc::output({"bash", "-c", "awk '/^MemTotal:/ {print $2}' /proc/meminfo"})));

  // Disks: the tree is lsblk's, pruned; the dump lists the same disks.
  auto lsblk = proc::output({"lsblk", "-J", "-o", "NAME,SIZE,MOUNTPOINTS"});
  ASSERT_TRUE(lsblk.has_value());
  auto lj = *json::parse(*lsblk);
  std::set<std::string> kept, all;
  for (const auto& d : lj["blockdevices"]) {
    all.insert(d["name"].get<std::string>());
    bool mounted = d.contains("mountpoints") && !d["mountpoints"].empty() && d["mountpoints"][0].is_string();
    bool children = d.contains("children") && !d["children"].empty();
    if ((mounted || children) && d["size"] != "0B") kept.insert(d["name"].get<std::string>());
  }
  ASSERT_TRUE(info.Disks.has_value());
  std::set<std::string> tree;
  for (const auto& d : *info.Disks) tree.insert(d.Name);
  EXPECT_EQ(tree, kept);
  std::set<std::string> dumped;
  for (const auto& d : info.Host.Block.Disks) dumped.insert(d.Name);
  EXPECT_EQ(dumped, all);
  for (const auto& d : *info.Disks) {
    if (!d.MountPoints.empty() && !d.MountPoints.front().empty()) {
      EXPECT_FALSE(d.WriteSpeed.empty()) << d.Name;
      EXPECT_FALSE(d.ReadSpeed.empty()) << d.Name;
    }
  }

  // PCI: exactly the kernel's device list.
  std::vector<std::string> kernel = *sysfs::View("/").list("/sys/bus/pci/devices");
  std::vector<std::string> listed;
  for (const auto& d : info.Host.PCI.Devices) listed.push_back(d.Address);
  EXPECT_EQ(listed, kernel);
  for (const auto& d : info.Host.PCI.Devices) EXPECT_NE(d.Class.Name, "unknown") << d.Address;

  // No network: speeds -1, the inventory still completes with a partial-data line.
  EXPECT_EQ(info.Network.DownloadSpeedMbps, "-1");
  EXPECT_EQ(info.Network.UploadSpeedMbps, "-1");
  EXPECT_TRUE(logs.hasMessage("INFO", "No GPU found in inventory"));
  EXPECT_TRUE(logs.hasMessage("INFO", "Inventory completed"));
  EXPECT_TRUE(logs.hasMessage("ERROR", "Unable to gather complete network information."));
  EXPECT_TRUE(logs.hasMessage("ERROR", "Unable to gather complete location information. Proceeding with partial data collection."));
  EXPECT_TRUE(logs.hasMessage("DEBUG", "System information collection completed with partial data. Failed collections: "
                                       "location collection: location request network error: "));
  EXPECT_TRUE(logs.hasMessage("DEBUG", "network collection: network speed test error: failed to fetch user info: "));
  EXPECT_FALSE(logs.hasMessage("INFO", "Collected complete system information"));
  EXPECT_TRUE(sysfs::View("/").list(work.path())->empty());
}

TEST(Inventory, OneFailingDumpPartEmptiesHostInfo) {
  LogCapture logs;
  testing::Tree t;
  t.file("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
  t.file("/proc/meminfo", "MemTotal: 1048576 kB\n");
  t.file("/sys/firmware/dmi/entries/17-0/raw", "");  // no module (would have been counted)
  t.file("/sys/bus/pci/devices", "not a directory");
  t.file("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  InventoryOptions o = offlineOptions("");
  o.root = t.root();
  o.skip_disk_test = true;
  auto info = CollectSystemInfo(config::GPUEnvType::NoGPU, "id", o);
  Json j = Json(info);
  EXPECT_EQ(j["host_info"], Json(models::HostInfo{}));
  EXPECT_FALSE(j["ram_info"].contains("memory_module_count"));
  // Other collectors still read the same tree.
  EXPECT_EQ(info.CPU.ProcessorBrand, "Test CPU");
  EXPECT_EQ(info.CPU.CPUCount, "1");
  EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to collect host information"));
  std::string errors = schemaErrors(j);
  EXPECT_TRUE(errors.empty()) << errors;
}

TEST(Inventory, FailedGPUCollectionGivesNullGPUInfo) {
  LogCapture logs;
  testing::FakeGPUTools fake("amd-mi300x");  // no nvidia-smi
  InventoryOptions o = offlineOptions("");
  o.skip_disk_test = true;
  auto info = CollectSystemInfo(config::GPUEnvType::Nvidia, "id", o);
  Json j = Json(info);
  EXPECT_TRUE(j["gpu_info"].is_null());
  EXPECT_EQ(j["gpu_vendor"], "Nvidia");
  EXPECT_EQ(j["gpu_count"], 0);
  EXPECT_TRUE(logs.hasMessage("ERROR", "Unable to gather complete GPU information. Proceeding with partial data collection."));
  EXPECT_TRUE(logs.trackerHas("GPU collection failed: exit status 127"));
}

TEST(SystemInfoJSON, MemberOrderAndOmissions) {
  models::SystemInfo info;
  info.MachineUUID = "m";
  info.ConfigID = "c";
  info.CPU.Virtualization = "";
  info.Disks = std::nullopt;
  Json j = Json(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_uuid", "config_id", "gpu_count", "gpu_info", "cpu_info", "ram_info",
                                            "disk_info", "network_info", "host_info"}));
  EXPECT_TRUE(j["disk_info"].is_null());
  EXPECT_EQ(j["cpu_info"].dump(),
            R"({"cpu_count":"Unknown","arch":"Unknown","os":"linux","chassis":"Unknown","hardware_vendor":"Unknown",)"
            R"("hardware_model":"Unknown","processor_brand":"Unknown"})");
  EXPECT_EQ(j["ram_info"].dump(), R"({"total_memory":""})");
  EXPECT_EQ(j["network_info"].dump(), R"({"download_speed_mbps":"","upload_speed_mbps":"","open_ports":"","machine_ip":""})");

  info.Location = "NO";
  info.GPUVendor = "Nvidia";
  models::GPUInfo g;
  g.GPUName = "n";
  g.MIGDevices = 0;
  info.GPUs = std::vector<models::GPUInfo>{g};
  j = Json(info);
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys[2], "location");
  EXPECT_EQ(keys[3], "gpu_vendor");
  EXPECT_EQ(j["gpu_info"][0].dump(), R"({"name":"n","driver_version":"","pci_info":{}})");
}

}  // namespace
}  // namespace agent::systeminfo
