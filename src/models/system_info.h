#pragma once
// The machine inventory record sent to the controller, and the hardware dump
// inside it.
//
// Member order is the order of the JSON form; the to_json functions below are
// the one place that decides which members are left out when empty.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace agent::models {

// ---------------------------------------------------------------------------
// Hardware dump (host_info). Texts that the machine does not expose read
// "unknown"; numbers are 0.
namespace hw {

inline constexpr const char* kUnknown = "unknown";

struct Core {
  int64_t ID = 0;
  int64_t TotalHardwareThreads = 0;
  int64_t TotalThreads = 0;
  std::vector<int64_t> LogicalProcessors;
};

struct Processor {
  int64_t ID = 0;
  int64_t TotalCores = 0;
  int64_t TotalHardwareThreads = 0;
  int64_t TotalThreads = 0;
  std::string Vendor;
  std::string Model;
  std::vector<std::string> Capabilities;
  std::vector<Core> Cores;
};

struct CPU {
  int64_t TotalCores = 0;
  int64_t TotalHardwareThreads = 0;
  int64_t TotalThreads = 0;
  std::vector<Processor> Processors;
};

struct MemoryModule {
  std::string Label;
  std::string Location;
  std::string SerialNumber;
  int64_t SizeBytes = 0;
  std::string Vendor;
};

struct HugePageAmounts {
  int64_t Total = 0;
  int64_t Free = 0;
  int64_t Surplus = 0;
  int64_t Reserved = 0;
};

struct Memory {
  int64_t TotalPhysicalBytes = 0;
  int64_t TotalUsableBytes = 0;
  std::vector<uint64_t> SupportedPageSizes;
  uint64_t DefaultHugePageSize = 0;
  int64_t TotalHugePageBytes = 0;
  std::map<uint64_t, HugePageAmounts> HugePageAmountsBySize;  // keyed by page size in bytes
  std::vector<MemoryModule> Modules;
};

struct Partition {
  std::string Name;
  std::string Label;
  std::string MountPoint;
  uint64_t SizeBytes = 0;
  std::string Type;
  bool ReadOnly = false;
  std::string UUID;
  std::string FilesystemLabel;
};

struct Disk {
  std::string Name;
  uint64_t SizeBytes = 0;
  uint64_t PhysicalBlockSizeBytes = 0;
  std::string DriveType = kUnknown;          // unknown, hdd, fdd, odd, ssd, virtual
  bool Removable = false;
  std::string StorageController = kUnknown;  // unknown, ide, scsi, nvme, virtio, mmc, loop
  std::string BusPath = kUnknown;
  std::string Vendor = kUnknown;
  std::string Model = kUnknown;
  std::string SerialNumber = kUnknown;
  std::string WWN = kUnknown;
  std::string WWNNoExtension = kUnknown;
  std::vector<Partition> Partitions;
};

struct Block {
  uint64_t TotalSizeBytes = 0;
  std::vector<Disk> Disks;
};

struct Cache {
  int64_t Level = 0;
  std::string Type;  // unified, instruction, data
  uint64_t SizeBytes = 0;
  std::vector<int64_t> LogicalProcessors;
};

struct Node {
  int64_t ID = 0;
  std::vector<Core> Cores;
  std::vector<Cache> Caches;
  std::vector<int64_t> Distances;
  Memory NodeMemory;
};

struct Topology {
  std::string Architecture = "smp";  // smp or numa
  std::vector<Node> Nodes;
};

struct NICCapability {
  std::string Name;
  bool IsEnabled = false;
  bool CanEnable = false;
};

struct NIC {
  std::string Name;
  std::string MACAddress;
  bool IsVirtual = false;
  std::vector<NICCapability> Capabilities;
  std::optional<std::string> PCIAddress;
  std::string Speed;
  std::string Duplex;
  std::vector<std::string> SupportedLinkModes;
  std::vector<std::string> SupportedPorts;
  std::vector<std::string> SupportedFECModes;
  std::vector<std::string> AdvertisedLinkModes;
  std::vector<std::string> AdvertisedFECModes;
};

struct Net {
  std::vector<NIC> NICs;
};

// Entries of the PCI ID database.
struct PCIProduct {
  std::string VendorID;
  std::string ID;
  std::string Name;
  std::vector<PCIProduct> Subsystems;
};

struct PCIVendor {
  std::string ID;
  std::string Name;
  // The vendor's whole product list from the database, shared between the
  // devices of one vendor (it is large for the big vendors); null means none.
  std::shared_ptr<const std::vector<PCIProduct>> Products;
};

struct PCIProgrammingInterface {
  std::string ID;
  std::string Name;
};

struct PCISubclass {
  std::string ID;
  std::string Name;
  std::vector<PCIProgrammingInterface> ProgrammingInterfaces;
};

struct PCIClass {
  std::string ID;
  std::string Name;
  std::vector<PCISubclass> Subclasses;
};

struct PCIDevice {
  std::string Address;
  std::string ParentAddress;
  PCIVendor Vendor;
  PCIProduct Product;
  std::string Revision;
  PCIProduct Subsystem;
  PCIClass Class;
  PCISubclass Subclass;
  PCIProgrammingInterface ProgrammingInterface;
  std::optional<int64_t> NodeID;  // NUMA node; absent on single-node machines
  std::string Driver;
  std::string IOMMUGroup;
};

struct PCI {
  std::vector<PCIDevice> Devices;
};

struct GraphicsCard {
  std::string Address;
  int64_t Index = 0;
  std::optional<PCIDevice> DeviceInfo;
  std::optional<int64_t> NodeID;
};

struct GPU {
  std::vector<GraphicsCard> GraphicsCards;
};

struct AcceleratorDevice {
  std::string Address;
  std::optional<PCIDevice> Device;  // "pci_device"
};

struct Accelerator {
  std::vector<AcceleratorDevice> Devices;
};

struct Chassis {
  std::string AssetTag;
  std::string SerialNumber;
  std::string Type;
  std::string TypeDescription;
  std::string Vendor;
  std::string Version;
};

struct BIOS {
  std::string Vendor;
  std::string Version;
  std::string Date;
};

struct Baseboard {
  std::string AssetTag;
  std::string SerialNumber;
  std::string Vendor;
  std::string Version;
  std::string Product;
};

struct Product {
  std::string Family;
  std::string Name;
  std::string Vendor;
  std::string SerialNumber;
  std::string UUID;
  std::string SKU;
  std::string Version;
};

}  // namespace hw

// The whole dump; every member is always present (all zero when the dump failed).
struct HostInfo {
  hw::CPU CPU;
  hw::Memory Memory;
  hw::Block Block;
  hw::Topology Topology;
  hw::Net Network;
  hw::PCI PCI;
  hw::GPU GPU;
  hw::Accelerator Accelerator;
  hw::Chassis Chassis;
  hw::BIOS BIOS;
  hw::Baseboard Baseboard;
  hw::Product Product;
};

// ---------------------------------------------------------------------------
// Inventory records.

struct CPUInfo {
  std::string CPUCount = "Unknown";
  std::string Arch = "Unknown";
  std::string OS = "linux";
  std::string Virtualization = "Unknown";
  std::string Chassis = "Unknown";
  std::string HardwareVendor = "Unknown";
  std::string HardwareModel = "Unknown";
  std::string ProcessorBrand = "Unknown";
};

struct RAMInfo {
  std::string TotalMemory;
  std::string PhysicalMemory;
  std::string FreeMemory;
  int64_t MemoryModuleCount = 0;
  std::string MemoryModuleType;
  std::string MemoryModuleSpeed;
};

// The rotational flag exactly as lsblk printed it: a boolean (util-linux 2.33
// and later) or a text ("1"/"0" from older releases); monostate when absent.
using RotaFlag = std::variant<std::monostate, bool, std::string>;

// A node of the block-device tree.
struct DiskInfo {
  std::string Name;
  std::string Model;
  RotaFlag Rota;
  std::string Size;
  std::string Type;
  std::vector<std::string> MountPoints;  // a null mount point is kept as ""
  std::vector<DiskInfo> Children;
  std::string ReadSpeed;
  std::string WriteSpeed;
};

struct NetworkInfo {
  std::string DownloadSpeedMbps;
  std::string UploadSpeedMbps;
  std::string OpenPorts;
  std::string MachineIP;
};

struct GPUPCIInfo {
  std::string GenerationMax;
  std::string GenerationCurrent;
  std::string LinkWidthMax;
  std::string LinkWidthCurrent;
};

// The inventory record of one GPU.
struct GPUInfo {
  std::string GPUID;
  std::string FreeMemory;
  std::string GPUName;
  std::string TotalMemory;
  std::string Temperature;
  std::string DriverVersion;
  GPUPCIInfo PCIInfo;
  std::string AcceleratorRuntimeVersion;
  std::string AcceleratorComputeRuntimeVersion;
  std::string AcceleratorToolkitVersion;
  std::string MIGEnabled;
  int64_t MIGDevices = 0;
  int64_t AcceleratorComputeUnitCount = 0;
  std::string VBIOSVersion;
  std::string FirmwareVersion;
  int64_t PowerDrawW = 0;
  int64_t PowerLimitW = 0;
  int64_t DefaultPowerLimitW = 0;
  std::string ECCCurrent;
  std::string ECCPending;
  int64_t RetiredPagesSBE = 0;
  int64_t RetiredPagesDBE = 0;
  int64_t BadPagesCount = 0;
  std::string HWThermalSlowdown;
  std::string SWThermalSlowdown;
  std::string ReliabilityVoltage;
  int64_t ClocksSMMHz = 0;
  int64_t ClocksMemMHz = 0;
  int64_t ClocksDefaultSMMHz = 0;
  int64_t ClocksDefaultMemMHz = 0;
  std::string ComputeMode;
  std::string AcceleratorBLASVersion;
  std::string AcceleratorDNNVersion;
  std::string NCCLVersion;
  std::string CUTLASSVersion;
  std::string AcceleratorComposableKernelVer;
  std::string LibComputeRuntimeVersion;
  std::string LibDriverVersion;
  std::string LibBLASVersion;
  std::string LibDNNVersion;
  std::string LibCollVersion;
  std::string TorchVersion;
  std::string TorchComputeVersion;
  std::string TorchBuildConfig;
};

struct SystemInfo {
  std::string MachineUUID;
  std::string ConfigID;
  std::string Location;
  std::string GPUVendor;
  int64_t GPUCount = 0;
  // Empty list without a GPU environment; nullopt (JSON null) when GPU collection failed.
  std::optional<std::vector<GPUInfo>> GPUs = std::vector<GPUInfo>{};
  CPUInfo CPU;
  RAMInfo RAM;
  // nullopt (JSON null) when the block-device listing failed.
  std::optional<std::vector<DiskInfo>> Disks;
  NetworkInfo Network;
  HostInfo Host;
};

// The hardware dump's JSON text, written without building a value tree.
std::string encode(const HostInfo& v);
std::string encode(const hw::PCIDevice& v);

// JSON forms, in the controller's member order with its omission rules.
namespace hw {
void to_json(Json& j, const PCIDevice& v);
}  // namespace hw
void to_json(Json& j, const HostInfo& v);
void to_json(Json& j, const CPUInfo& v);
void to_json(Json& j, const RAMInfo& v);
void to_json(Json& j, const DiskInfo& v);
void to_json(Json& j, const NetworkInfo& v);
void to_json(Json& j, const GPUInfo& v);
void to_json(Json& j, const SystemInfo& v);

// The "%+v" text of a record, as debug lines print it ("{Name:value ...}").
std::string describe(const GPUInfo& v);
std::string describe(const RAMInfo& v);
std::string describe(const DiskInfo& v);

}  // namespace agent::models
