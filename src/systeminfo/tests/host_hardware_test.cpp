// The hardware dump: the PCI ID database reader, each part on a prepared
// tree that stands in for /proc and /sys, and a failing part.
#include <gtest/gtest.h>

#include "systeminfo/host_collectors.h"
#include "systeminfo/host_hardware.h"
#include "systeminfo/pci_ids.h"
#include "systeminfo/tests/test_support.h"

namespace agent::systeminfo {
namespace {

using testing::Tree;

constexpr const char* kSmallDB =
    "# comment\n"
    "10de  NVIDIA Corporation\n"
    "\t2330  GH100 [H100 SXM5 80GB]\n"
    "\t\t10de 16c1  H100 SXM5 80GB\n"
    "\t\t10de 16c2  H100 SXM5 94GB\n"
    "\t2331  GH100 [H100 PCIe]\n"
    "\tzzzz  not an id\n"
    "\t\t\t too deep\n"
    "1af4  Red Hat, Inc.\r\n"
    "\t1000  Virtio network device\r\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n"
    "\t\t00  VGA controller\n"
    "\t02  3D controller\n"
    "C 06  Bridge\n"
    "\t04  PCI bridge\n"
    "\t\t00  Normal decode\n"
    "X 99  A list this reader does not know\n"
    "\t01  its entry\n"
    "C zz  broken class\n"
    "\t01  its entry\n";

TEST(PCIDatabase, ReadsVendorsProductsSubsystemsAndClasses) {
  auto db = PCIDatabase::parse(kSmallDB);
  EXPECT_EQ(db.vendor_count(), 2u);
  EXPECT_EQ(db.class_count(), 2u);
  const auto* nv = db.vendor("10de");
  ASSERT_NE(nv, nullptr);
  EXPECT_EQ(nv->name, "NVIDIA Corporation");
  ASSERT_EQ(nv->products->size(), 2u);
  const auto* h100 = db.product("10de", "2330");
  ASSERT_NE(h100, nullptr);
  EXPECT_EQ(h100->Name, "GH100 [H100 SXM5 80GB]");
  ASSERT_EQ(h100->Subsystems.size(), 2u);
  EXPECT_EQ(h100->Subsystems[1].VendorID, "10de");
  EXPECT_EQ(h100->Subsystems[1].ID, "16c2");
  EXPECT_EQ(db.product("1af4", "1000")->Name, "Virtio network device");  // CRLF lines
  const auto* display = db.device_class("03");
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(display->Subclasses.size(), 2u);
  EXPECT_EQ(display->Subclasses[0].ProgrammingInterfaces.front().Name, "VGA controller");
  EXPECT_EQ(db.device_class("99"), nullptr);
}

TEST(PCIDatabase, DebiansDatabase) {
  auto path = PCIDatabase::find();
  ASSERT_TRUE(path.has_value()) << "package pci.ids";
  auto db = PCIDatabase::load(*path);
  ASSERT_TRUE(db.has_value());
  EXPECT_GT(db->vendor_count(), 2000u);
  EXPECT_EQ(db->vendor("10de")->name, "NVIDIA Corporation");
  EXPECT_EQ(db->vendor("1002")->name, "Advanced Micro Devices, Inc. [AMD/ATI]");
  ASSERT_NE(db->product("10de", "2330"), nullptr);
  EXPECT_EQ(db->device_class("03")->Subclasses.size(), 4u);
  EXPECT_FALSE(PCIDatabase::load("/nonexistent/pci.ids").has_value());
}

// Every field of a product list or a class, as one text to compare.
std::string show(const std::vector<models::hw::PCIProduct>& list) {
  std::string out;
  for (const auto& p : list) out += fmt::format("[{}|{}|{}|{}]", p.VendorID, p.ID, p.Name, show(p.Subsystems));
  return out;
}
std::string show(const models::hw::PCIClass& c) {
  std::string out = c.ID + "|" + c.Name;
  for (const auto& s : c.Subclasses) {
    out += fmt::format("[{}|{}", s.ID, s.Name);
    for (const auto& p : s.ProgrammingInterfaces) out += fmt::format("({}|{})", p.ID, p.Name);
    out += "]";
  }
  return out;
}

// With a vendor filter the reader steps over what it leaves out; what it
// keeps must be exactly what the whole reading gives for those vendors.
TEST(PCIDatabase, VendorFilterKeepsExactlyWhatTheWholeReadingGives) {
  auto path = PCIDatabase::find();
  ASSERT_TRUE(path.has_value()) << "package pci.ids";
  auto whole_text = fs::read_file(*path);
  ASSERT_TRUE(whole_text);
  // The real database, and a small one with an upper-case id, a vendor line
  // without its blank and CRLF ends.
  const std::string tricky = std::string(kSmallDB) + "10DE  Upper-case id\n\tABCD  its product\n\t\t10DE 0001  sub\n" +
                             "8086Intel without a blank\n\t1234  dropped\n8086\tIntel\r\n\t1234  Kept\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> wanted;
  };
  const std::vector<Case> cases = {
      {"debian", *whole_text, {"10de", "8086", "1af4", "1002", "15b3", "0000", "ffff", "zzzz"}},
      {"debian, one vendor", *whole_text, {"8086"}},
      {"debian, no vendor", *whole_text, {}},
      {"small", tricky, {"10de", "8086", "1af4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = PCIDatabase::parse(c.text);
    auto filtered = PCIDatabase::parse(c.text, &c.wanted);
    size_t present = 0;
    for (const auto& id : c.wanted) {
      const auto* w = whole.vendor(id);
      const auto* f = filtered.vendor(id);
      ASSERT_EQ(w == nullptr, f == nullptr) << id;
      if (w == nullptr) continue;
      ++present;
      EXPECT_EQ(f->name, w->name) << id;
      ASSERT_TRUE(f->products && w->products) << id;
      EXPECT_EQ(show(*f->products), show(*w->products)) << id;
    }
    EXPECT_EQ(filtered.vendor_count(), present);
    EXPECT_EQ(filtered.class_count(), whole.class_count());
    for (int i = 0; i < 256; ++i) {
      std::string id = fmt::format("{:02x}", i);
      const auto* w = whole.device_class(id);
      const auto* f = filtered.device_class(id);
      ASSERT_EQ(w == nullptr, f == nullptr) << id;
      if (w != nullptr) {
        EXPECT_EQ(show(*f), show(*w)) << id;
      }
    }
  }
}

TEST(PCIDatabase, TruncatedAndBinaryInputNeverCrashes) {
  std::string db = kSmallDB;
  for (size_t cut = 0; cut < db.size(); cut += 7) (void)PCIDatabase::parse(std::string_view(db).substr(0, cut));
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37) & 0xff);
  (void)PCIDatabase::parse(binary);
  SUCCEED();
}

// SMBIOS type 17: size 32 GiB via the extended size, strings after the formatted area.
std::string memoryDevice(uint16_t size, uint32_t ext = 0) {
  std::string raw(0x28, '\0');
  raw[0] = 17;
  raw[1] = 0x28;
  raw[0x0C] = static_cast<char>(size & 0xff);
  raw[0x0D] = static_cast<char>(size >> 8);
  raw[0x10] = 1;  // device locator
  raw[0x11] = 2;  // bank locator
  raw[0x17] = 3;  // manufacturer
  raw[0x18] = 4;  // serial
  for (int i = 0; i < 4; ++i) raw[0x1C + i] = static_cast<char>((ext >> (8 * i)) & 0xff);
  raw += std::string("DIMM_A1") + '\0' + "P0_Node0_Channel0_Dimm0" + '\0' + "Samsung" + '\0' + "0x1234ABCD" + '\0' + '\0';
  return raw;
}

TEST(SMBIOS, MemoryDevices) {
  auto m = parseSMBIOSMemoryDevice(memoryDevice(0x7FFF, 32768));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->SizeBytes, int64_t{32} << 30);
  EXPECT_EQ(m->Label, "DIMM_A1");
  EXPECT_EQ(m->Location, "P0_Node0_Channel0_Dimm0");
  EXPECT_EQ(m->Vendor, "Samsung");
  EXPECT_EQ(m->SerialNumber, "0x1234ABCD");
  EXPECT_EQ(parseSMBIOSMemoryDevice(memoryDevice(16384))->SizeBytes, int64_t{16} << 30);
  EXPECT_EQ(parseSMBIOSMemoryDevice(memoryDevice(0x8000 | 512))->SizeBytes, 512 * 1024);  // KiB granularity
  EXPECT_FALSE(parseSMBIOSMemoryDevice(memoryDevice(0)).has_value());  // empty slot
  std::string truncated = memoryDevice(16384).substr(0, 0x12);
  EXPECT_FALSE(parseSMBIOSMemoryDevice(truncated).has_value());
  std::string no_strings = memoryDevice(16384).substr(0, 0x28);
  EXPECT_EQ(parseSMBIOSMemoryDevice(no_strings)->Vendor, "unknown");
}

// A two-socket machine with NUMA nodes, one NVMe disk, one PCI GPU behind a
// bridge, a NIC and DMI tables.
void buildMachine(Tree& t, const std::string& pci_ids) {
  std::string cpuinfo;
  for (int cpu = 0; cpu < 8; ++cpu) {
    cpuinfo += fmt::format(
        "processor\t: {}\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9654 96-Core Processor\n"
        "physical id\t: {}\ncore id\t\t: {}\nflags\t\t: fpu sse2 avx2 avx512f\n\n",
        cpu, cpu / 4, (cpu % 4) / 2);
    t.file(fmt::format("/sys/devices/system/cpu/cpu{}/topology/physical_package_id", cpu), std::to_string(cpu / 4) + "\n");
    t.file(fmt::format("/sys/devices/system/cpu/cpu{}/topology/core_id", cpu), std::to_string((cpu % 4) / 2) + "\n");
    std::string cache = fmt::format("/sys/devices/system/cpu/cpu{}/cache/", cpu);
    t.file(cache + "index0/level", "1\n").file(cache + "index0/type", "Data\n").file(cache + "index0/size", "32K\n");
    t.file(cache + "index0/shared_cpu_list", fmt::format("{}-{}\n", cpu - cpu % 2, cpu - cpu % 2 + 1));
    t.file(cache + "index1/level", "3\n").file(cache + "index1/type", "Unified\n").file(cache + "index1/size", "32768K\n");
    t.file(cache + "index1/shared_cpu_list", cpu < 4 ? "0-3\n" : "4-7\n");
  }
  t.file("/proc/cpuinfo", cpuinfo);
  t.file("/proc/meminfo",
         "MemTotal:       65536000 kB\nMemFree:        60000000 kB\nHugePages_Total:      16\n"
         "Hugepagesize:       2048 kB\nHugetlb:         1081344 kB\n");
  t.file("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "16\n")
      .file("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages", "10\n")
      .file("/sys/kernel/mm/hugepages/hugepages-2048kB/surplus_hugepages", "0\n")
      .file("/sys/kernel/mm/hugepages/hugepages-2048kB/resv_hugepages", "2\n")
      .file("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "1\n");
  t.file("/sys/firmware/dmi/entries/17-0/raw", memoryDevice(0x7FFF, 32768));
  t.file("/sys/firmware/dmi/entries/17-1/raw", memoryDevice(0x7FFF, 32768));
  t.file("/sys/firmware/dmi/entries/17-2/raw", memoryDevice(0));  // empty slot

  for (int n = 0; n < 2; ++n) {
    std::string node = fmt::format("/sys/devices/system/node/node{}/", n);
    t.file(node + "cpulist", n == 0 ? "0-3\n" : "4-7\n");
    t.file(node + "distance", n == 0 ? "10 32\n" : "32 10\n");
    t.file(node + "meminfo", fmt::format("Node {} MemTotal:       32768000 kB\nNode {} MemFree: 1 kB\n", n, n));
    t.file(node + "hugepages/hugepages-2048kB/nr_hugepages", "8\n");
    t.file(node + "hugepages/hugepages-2048kB/free_hugepages", "5\n");
  }
  t.file("/sys/devices/system/node/online", "0-1\n");

  // Block: nvme0n1 with one mounted partition; a zero-size loop device that is not listed.
  t.file("/sys/block/nvme0n1/size", "3750748848\n").file("/sys/block/nvme0n1/dev", "259:0\n");
  t.file("/sys/block/nvme0n1/queue/rotational", "0\n").file("/sys/block/nvme0n1/queue/physical_block_size", "4096\n");
  t.file("/sys/block/nvme0n1/removable", "0\n").file("/sys/block/nvme0n1/device/model", "SAMSUNG MZQL21T9HCJR-00A07   \n");
  t.file("/sys/block/nvme0n1/device/serial", "S64GNE0R500001\n");
  t.file("/sys/block/nvme0n1/nvme0n1p1/partition", "1\n").file("/sys/block/nvme0n1/nvme0n1p1/size", "1048576\n");
  t.file("/sys/block/nvme0n1/nvme0n1p1/ro", "0\n").file("/sys/block/nvme0n1/nvme0n1p1/dev", "259:1\n");
  t.file("/run/udev/data/b259:1", "S:disk/by-partuuid/1b2c\nE:ID_PART_ENTRY_UUID=1b2c-3d4e\nE:ID_FS_LABEL=boot\nE:ID_FS_TYPE=vfat\n");
  t.file("/run/udev/data/b259:0", "E:ID_WWN=eui.36344730526000010025384100000001\nE:ID_PATH=pci-0000:01:00.0-nvme-1\n");
  t.file("/proc/self/mounts", "/dev/nvme0n1p1 /boot\\040efi vfat ro,relatime 0 0\nproc /proc proc rw 0 0\n");
  t.file("/sys/block/loop0/size", "0\n");

  // PCI: a bridge and, behind it, the GPU.
  std::string bridge = "/sys/devices/pci0000:00/0000:00:01.0";
  std::string gpu = bridge + "/0000:01:00.0";
  auto dev = [&](const std::string& dir, const char* vendor, const char* device, const char* cls, const char* sv,
                 const char* sd) {
    t.file(dir + "/vendor", vendor).file(dir + "/device", device).file(dir + "/class", cls);
    t.file(dir + "/subsystem_vendor", sv).file(dir + "/subsystem_device", sd).file(dir + "/revision", "0xa1\n");
  };
  dev(bridge, "0x1022\n", "0x14ab\n", "0x060400\n", "0x1022\n", "0x14ab\n");
  dev(gpu, "0x10de\n", "0x2330\n", "0x030200\n", "0x10de\n", "0x16c1\n");
  t.file(gpu + "/numa_node", "1\n").file(bridge + "/numa_node", "-1\n");
  t.dir("/sys/bus/pci/drivers/nvidia").link(gpu + "/driver", "../../../../bus/pci/drivers/nvidia");
  t.dir("/sys/kernel/iommu_groups/17").link(gpu + "/iommu_group", "../../../../kernel/iommu_groups/17");
  t.link("/sys/bus/pci/devices/0000:00:01.0", "../../../devices/pci0000:00/0000:00:01.0");
  t.link("/sys/bus/pci/devices/0000:01:00.0", "../../../devices/pci0000:00/0000:00:01.0/0000:01:00.0");
  t.link("/sys/class/drm/card1", "../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/drm/card1");
  t.link(gpu + "/drm/card1/device", "../../../0000:01:00.0");
  t.link("/sys/class/drm/card1-DP-1", "../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/drm/card1/card1-DP-1");

  // Network: one NIC on the bus, the loopback device.
  t.file("/sys/devices/pci0000:00/0000:00:03.0/net/eth0/address", "52:54:00:12:34:56\n");
  t.file("/sys/devices/pci0000:00/0000:00:03.0/net/eth0/speed", "25000\n");
  t.file("/sys/devices/pci0000:00/0000:00:03.0/net/eth0/duplex", "full\n");
  t.link("/sys/devices/pci0000:00/0000:00:03.0/net/eth0/device", "../../../0000:00:03.0");
  t.link("/sys/class/net/eth0", "../../devices/pci0000:00/0000:00:03.0/net/eth0");
  t.file("/sys/devices/virtual/net/lo/address", "00:00:00:00:00:00\n");
  t.link("/sys/class/net/lo", "../../devices/virtual/net/lo");

  // DMI.
  t.file("/sys/class/dmi/id/chassis_type", "23\n").file("/sys/class/dmi/id/chassis_vendor", "Dell Inc.\n");
  t.file("/sys/class/dmi/id/chassis_version", "\n").file("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
  t.file("/sys/class/dmi/id/product_name", "PowerEdge XE9680\n").file("/sys/class/dmi/id/bios_vendor", "Dell Inc.\n");
  t.file("/sys/class/dmi/id/bios_version", "1.6.5\n").file("/sys/class/dmi/id/board_name", "0R4CNN\n");
  t.file("/usr/share/misc/pci.ids", pci_ids);
  t.file("/etc/os-release", "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n");
}

TEST(HostDump, EveryPartFromAPreparedMachine) {
  Tree t;
  buildMachine(t, kSmallDB);
  auto out = readHostInfo(DumpOptions{t.root(), "", false});
  for (const auto& f : out.failures) ADD_FAILURE() << f.message();
  const auto& h = out.info;

  EXPECT_EQ(h.CPU.TotalCores, 4);
  EXPECT_EQ(h.CPU.TotalHardwareThreads, 8);
  ASSERT_EQ(h.CPU.Processors.size(), 2u);
  EXPECT_EQ(h.CPU.Processors[1].Model, "AMD EPYC 9654 96-Core Processor");
  EXPECT_EQ(h.CPU.Processors[1].Cores[1].LogicalProcessors, (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(h.CPU.Processors[0].Capabilities, (std::vector<std::string>{"avx2", "avx512f", "fpu", "sse2"}));

  EXPECT_EQ(h.Memory.TotalUsableBytes, int64_t{65536000} * 1024);
  EXPECT_EQ(h.Memory.TotalPhysicalBytes, int64_t{64} << 30);  // the two modules
  EXPECT_EQ(h.Memory.SupportedPageSizes, (std::vector<uint64_t>{2097152, 1073741824}));
  EXPECT_EQ(h.Memory.DefaultHugePageSize, 2097152u);
  EXPECT_EQ(h.Memory.TotalHugePageBytes, int64_t{1081344} * 1024);
  EXPECT_EQ(h.Memory.HugePageAmountsBySize.at(2097152).Reserved, 2);
  ASSERT_EQ(h.Memory.Modules.size(), 2u);

  ASSERT_EQ(h.Block.Disks.size(), 1u);
  const auto& d = h.Block.Disks[0];
  EXPECT_EQ(d.Name, "nvme0n1");
  EXPECT_EQ(d.SizeBytes, uint64_t{3750748848} * 512);
  EXPECT_EQ(d.DriveType, "ssd");
  EXPECT_EQ(d.StorageController, "nvme");
  EXPECT_EQ(d.Model, "SAMSUNG MZQL21T9HCJR-00A07");
  EXPECT_EQ(d.WWNNoExtension, "eui.36344730526000010025384100000001");
  EXPECT_EQ(d.WWN, "unknown");
  EXPECT_EQ(d.BusPath, "pci-0000:01:00.0-nvme-1");
  EXPECT_EQ(d.Vendor, "unknown");
  ASSERT_EQ(d.Partitions.size(), 1u);
  EXPECT_EQ(d.Partitions[0].MountPoint, "/boot efi");
  EXPECT_EQ(d.Partitions[0].Type, "vfat");
  EXPECT_TRUE(d.Partitions[0].ReadOnly);
  EXPECT_EQ(d.Partitions[0].UUID, "1b2c-3d4e");
  EXPECT_EQ(d.Partitions[0].FilesystemLabel, "boot");
  EXPECT_EQ(d.Partitions[0].Label, "unknown");

  EXPECT_EQ(h.Topology.Architecture, "numa");
  ASSERT_EQ(h.Topology.Nodes.size(), 2u);
  EXPECT_EQ(h.Topology.Nodes[1].Distances, (std::vector<int64_t>{32, 10}));
  EXPECT_EQ(h.Topology.Nodes[1].Cores.size(), 2u);
  ASSERT_EQ(h.Topology.Nodes[0].Caches.size(), 3u);  // two L1d slices and the shared L3
  EXPECT_EQ(h.Topology.Nodes[0].Caches[2].Type, "unified");
  EXPECT_EQ(h.Topology.Nodes[0].Caches[2].SizeBytes, uint64_t{32} << 20);
  EXPECT_EQ(h.Topology.Nodes[0].Caches[2].LogicalProcessors, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.Topology.Nodes[0].NodeMemory.TotalUsableBytes, int64_t{32768000} * 1024);
  EXPECT_EQ(h.Topology.Nodes[0].NodeMemory.HugePageAmountsBySize.at(2097152).Free, 5);

  ASSERT_EQ(h.Network.NICs.size(), 2u);
  EXPECT_EQ(h.Network.NICs[0].Name, "eth0");
  EXPECT_EQ(h.Network.NICs[0].PCIAddress, "0000:00:03.0");
  EXPECT_FALSE(h.Network.NICs[0].IsVirtual);
  EXPECT_EQ(h.Network.NICs[0].Speed, "25000Mb/s");
  EXPECT_EQ(h.Network.NICs[0].Duplex, "Full");
  EXPECT_TRUE(h.Network.NICs[1].IsVirtual);
  EXPECT_FALSE(h.Network.NICs[1].PCIAddress.has_value());

  ASSERT_EQ(h.PCI.Devices.size(), 2u);
  const auto& g = h.PCI.Devices[1];
  EXPECT_EQ(g.Address, "0000:01:00.0");
  EXPECT_EQ(g.ParentAddress, "0000:00:01.0");
  EXPECT_EQ(g.Vendor.Name, "NVIDIA Corporation");
  ASSERT_TRUE(g.Vendor.Products);
  EXPECT_EQ(g.Vendor.Products->size(), 2u);
  EXPECT_EQ(g.Product.Name, "GH100 [H100 SXM5 80GB]");
  EXPECT_EQ(g.Subsystem.Name, "H100 SXM5 80GB");
  EXPECT_EQ(g.Class.Name, "Display controller");
  EXPECT_EQ(g.Subclass.Name, "3D controller");
  EXPECT_EQ(g.ProgrammingInterface.Name, "unknown");
  EXPECT_EQ(g.NodeID, 1);
  EXPECT_EQ(g.Driver, "nvidia");
  EXPECT_EQ(g.IOMMUGroup, "17");
  const auto& b = h.PCI.Devices[0];
  EXPECT_EQ(b.Vendor.Name, "unknown");  // 1022 is not in the small database
  EXPECT_EQ(b.Subclass.Name, "PCI bridge");
  EXPECT_EQ(b.ProgrammingInterface.Name, "Normal decode");
  EXPECT_FALSE(b.NodeID.has_value());
  EXPECT_EQ(b.Driver, "");

  ASSERT_EQ(h.GPU.GraphicsCards.size(), 1u);
  EXPECT_EQ(h.GPU.GraphicsCards[0].Index, 1);
  EXPECT_EQ(h.GPU.GraphicsCards[0].Address, "0000:01:00.0");
  ASSERT_TRUE(h.GPU.GraphicsCards[0].DeviceInfo.has_value());
  ASSERT_EQ(h.Accelerator.Devices.size(), 1u);  // the 3D controller
  EXPECT_EQ(h.Accelerator.Devices[0].Address, "0000:01:00.0");

  EXPECT_EQ(h.Chassis.Type, "23");
  EXPECT_EQ(h.Chassis.TypeDescription, "Rack mount chassis");
  EXPECT_EQ(h.Chassis.Version, "unknown");
  EXPECT_EQ(h.Product.Name, "PowerEdge XE9680");
  EXPECT_EQ(h.Product.SerialNumber, "unknown");  // root-only file, absent here
  EXPECT_EQ(h.Baseboard.Product, "0R4CNN");

  // The JSON form: pci_info's capital "Devices", node left out when absent.
  auto j = Json(h);
  EXPECT_TRUE(j["pci_info"].contains("Devices"));
  EXPECT_EQ(j["pci_info"]["Devices"][1]["node"], 1);
  EXPECT_FALSE(j["pci_info"]["Devices"][0].contains("node"));
  EXPECT_EQ(j["pci_info"]["Devices"][1]["vendor"]["products"][0]["subsystems"][0]["name"], "H100 SXM5 80GB");
  EXPECT_EQ(j["memory_info"]["huge_page_amounts_by_size"]["2097152"]["total"], 16);
  EXPECT_FALSE(j["network_info"]["nics"][1].contains("pci_address"));
  EXPECT_FALSE(j["network_info"]["nics"][1].contains("supported_link_modes"));

  // A vendor's list is written once and copied for its other devices: each
  // copy is whole, and the text round-trips through the library.
  models::HostInfo more = h;
  more.PCI.Devices.push_back(h.PCI.Devices[1]);
  more.PCI.Devices.back().Address = "0000:02:00.0";
  more.PCI.Devices.push_back(h.PCI.Devices[0]);
  std::string text = models::encode(more);
  auto again = json::parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::dump(*again), text);
  const auto& devices = (*again)["pci_info"]["Devices"];
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[2]["vendor"]["products"], devices[1]["vendor"]["products"]);
  EXPECT_EQ(devices[2]["address"], "0000:02:00.0");
  EXPECT_EQ(devices[3]["vendor"]["products"], Json::array());
  EXPECT_EQ((*again)["gpu_info"]["cards"][0]["pci"]["vendor"]["products"], devices[1]["vendor"]["products"]);
}

// The whole dump of the prepared machine, with a memory hot-plug view and a
// second function of the GPU's vendor, encoded byte for byte as the inventory
// has always sent it (golden/prepared_machine.json, written by the reader
// before its file access was reworked; change it only with the format).
TEST(HostDump, EncodedDumpOfAPreparedMachineIsUnchanged) {
  Tree t;
  buildMachine(t, kSmallDB);
  t.file("/sys/devices/system/memory/block_size_bytes", "8000000\n");
  for (int b = 0; b < 12; ++b) {
    t.file(fmt::format("/sys/devices/system/memory/memory{}/online", b), b == 5 ? "0\n" : "1\n");
  }
  t.file("/sys/devices/system/memory/auto_online_blocks", "online\n");
  std::string audio = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.1";
  t.file(audio + "/vendor", "0x10de\n").file(audio + "/device", "0x2331\n").file(audio + "/class", "0x030000\n");
  t.file(audio + "/subsystem_vendor", "0x10de\n").file(audio + "/subsystem_device", "0x0000\n");
  t.file(audio + "/revision", "0xa1\n").file(audio + "/numa_node", "1\n");
  t.link("/sys/bus/pci/devices/0000:01:00.1", "../../../devices/pci0000:00/0000:00:01.0/0000:01:00.1");

  auto out = readHostInfo(DumpOptions{t.root(), "", false});
  for (const auto& f : out.failures) ADD_FAILURE() << f.message();
  const std::string text = models::encode(out.info);
  const std::string golden = ::agent::testing::sourcePath("src/systeminfo/tests/golden/prepared_machine.json");
  auto want = fs::read_file(golden);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(text.size(), want->size());
  EXPECT_TRUE(text == *want) << "first difference at byte "
                             << std::distance(text.begin(), std::mismatch(text.begin(), text.end(), want->begin()).first);
}

TEST(HostDump, MachineWithoutNumaDmiOrPciIsNoFailure) {
  Tree t;
  t.file("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\n\nprocessor\t: 1\n");
  t.file("/proc/meminfo", "MemTotal: 1024 kB\n");
  auto out = readHostInfo(DumpOptions{t.root(), "/nonexistent/pci.ids", false});
  for (const auto& f : out.failures) ADD_FAILURE() << f.message();
  EXPECT_EQ(out.info.Topology.Architecture, "smp");
  ASSERT_EQ(out.info.Topology.Nodes.size(), 1u);
  EXPECT_EQ(out.info.Topology.Nodes[0].Cores.size(), 2u);
  EXPECT_EQ(out.info.CPU.Processors[0].Vendor, "GenuineIntel");
  EXPECT_EQ(out.info.CPU.Processors[0].Model, "Xeon");
  EXPECT_EQ(out.info.Chassis.Vendor, "unknown");
  EXPECT_EQ(out.info.BIOS.Date, "unknown");
  EXPECT_TRUE(out.info.PCI.Devices.empty());
}

TEST(HostDump, UnreadableViewsFailTheirParts) {
  Tree t;
  buildMachine(t, kSmallDB);
  t.file("/sys/bus/pci/devices.tmp", "");
  // The PCI view exists but is not a directory; the memory view lost its total.
  ASSERT_EQ(::rename((t.root() + "/sys/bus/pci/devices").c_str(), (t.root() + "/sys/bus/pci/devices.old").c_str()), 0);
  t.file("/sys/bus/pci/devices", "not a directory");
  t.file("/proc/meminfo", "garbage\n");
  auto out = readHostInfo(DumpOptions{t.root(), "", false});
  std::vector<std::string> kinds;
  for (const auto& f : out.failures) kinds.push_back(std::string(strings::split(f.message(), ":").front()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"memory", "topology", "pci", "gpu", "accelerator"}));
  EXPECT_TRUE(strings::starts_with(out.failures[2].message(), "pci: open ")) << out.failures[2].message();

  auto joined = collectHostInfo(DumpOptions{t.root(), "", false});
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(strings::split(joined.error().message(), "\n").size(), 5u);
}

}  // namespace
}  // namespace agent::systeminfo
