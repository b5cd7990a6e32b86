#pragma once
// The hardware dump (HostInfo), read from the kernel's own views: /proc,
// /sys (CPU topology, memory, block devices, NUMA nodes, network devices, PCI,
// DRM cards, DMI), /dev/disk links, ethtool ioctls and the PCI ID database.
//
// A fact the machine does not expose (no DMI tables, no NUMA directory, no
// udev database) reads "unknown" or stays empty; only a view that exists but
// cannot be read makes its part fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/system_info.h"
#include "systeminfo/pci_ids.h"
#include "systeminfo/sysfs.h"
#include "util/error.h"

namespace agent::systeminfo {

struct DumpOptions {
  std::string root = "/";
  // Empty: the first database found below root; a database that cannot be
  // found leaves PCI names "unknown".
  std::string pci_ids_path;
  // Ask network drivers through ethtool ioctls (only meaningful for root "/").
  bool ethtool = true;
};

// Every part in order (cpu, memory, block, topology, network, pci, gpu,
// accelerator, chassis, bios, baseboard, product). Successful parts are filled
// in; each failure is "<kind>: <cause>".
struct DumpOutcome {
  models::HostInfo info;
  std::vector<Error> failures;
};
DumpOutcome readHostInfo(const DumpOptions& options);

// The parts, each from a view of the file system.
Result<models::hw::CPU> readCPU(const sysfs::View& v);
Result<models::hw::Memory> readMemory(const sysfs::View& v);
Result<models::hw::Block> readBlock(const sysfs::View& v);
// `memory`: the machine's memory when already read (else it is read here).
Result<models::hw::Topology> readTopology(const sysfs::View& v, const models::hw::Memory* memory = nullptr);
Result<models::hw::Net> readNet(const sysfs::View& v, bool ethtool);
Result<models::hw::PCI> readPCI(const sysfs::View& v, const PCIDatabase* db);
Result<models::hw::GPU> readGPU(const sysfs::View& v, const models::hw::PCI& pci);
Result<models::hw::Accelerator> readAccelerator(const models::hw::PCI& pci);
models::hw::Chassis readChassis(const sysfs::View& v);
models::hw::BIOS readBIOS(const sysfs::View& v);
models::hw::Baseboard readBaseboard(const sysfs::View& v);
models::hw::Product readProduct(const sysfs::View& v);

// What sysfs says of one PCI function, before the database names it.
struct PCIFunction {
  std::string Address;
  std::string ParentAddress;
  std::string VendorID, ProductID, SubsystemVendorID, SubsystemID;  // 4 hex digits
  std::string ClassCode;                                            // 6 hex digits
  std::string Revision;
  std::optional<int64_t> NodeID;
  std::string Driver, IOMMUGroup;
  std::optional<std::string> VendorText;  // the vendor file as read (trimmed)
};
// Every function on the bus, each read once; empty when there is no bus.
Result<std::vector<PCIFunction>> readPCIFunctions(const sysfs::View& v);
models::hw::PCIDevice namePCIFunction(const PCIFunction& f, const PCIDatabase* db);
models::hw::PCI namePCI(const std::vector<PCIFunction>& functions, const PCIDatabase* db);

// The CPU and topology parts from one reading of the processors (the same
// error for both when they cannot be read).
struct CPUAndTopology {
  Result<models::hw::CPU> cpu = models::hw::CPU{};
  Result<models::hw::Topology> topology = models::hw::Topology{};
};
CPUAndTopology readCPUAndTopology(const sysfs::View& v, const models::hw::Memory* memory);

// One PCI device by its address ("0000:00:02.0"); nullopt when absent.
std::optional<models::hw::PCIDevice> readPCIDevice(const sysfs::View& v, const PCIDatabase* db,
                                                   const std::string& address);

// One SMBIOS memory device structure (type 17) as a module; nullopt for an
// empty slot or a structure that is too short.
std::optional<models::hw::MemoryModule> parseSMBIOSMemoryDevice(std::string_view raw);

// The SMBIOS chassis type description ("Rack Mount Chassis") for a type number.
std::string chassisTypeDescription(int type);

}  // namespace agent::systeminfo
