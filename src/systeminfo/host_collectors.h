#pragma once
// The host-side collectors of the inventory. Each fills part of the record
// and returns the failures it met (several joined into one error).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/system_info.h"
#include "systeminfo/host_hardware.h"
#include "systeminfo/systeminfo.h"
#include "util/error.h"

namespace agent::systeminfo {

// The hardware dump; any failed part fails the whole (all failures joined).
Result<models::HostInfo> collectHostInfo(const DumpOptions& options);

// CPU facts from the host facts, the dump's processors, product and chassis.
Status collectCPUInfo(models::CPUInfo& cpu, const InventoryOptions& options);
// Memory from the three shell commands and the dump's modules.
Status collectRAMInfo(models::RAMInfo& ram, const models::hw::Memory& dump_memory);

// Disks: lsblk, sizes in GB, pruning and the direct-I/O test.
Status collectDiskInfo(models::SystemInfo& info, const InventoryOptions& options);
// Decodes `lsblk -J` output (rota as boolean or text, null mount points).
Result<std::vector<models::DiskInfo>> parseLsblk(std::string_view json);
void processBlockDeviceSizes(std::vector<models::DiskInfo>& nodes);
// "931.5G" -> "932 GB": powers of 1024, rounded half to even.
std::string convertToGB(std::string_view size);
void pruneUnusedDisks(std::vector<models::DiskInfo>& nodes);

struct DiskTestOptions {
  // Where the file system mounted at "/" is tested; empty: the working directory.
  std::string work_dir;
  int64_t blocks = 65536;  // of 4096 bytes, at most
  // The test file takes at most 1/max_share of the free space, so that small
  // partitions (a 512 MB /boot/efi) are tested with a smaller file instead of
  // skipped, and never filled.
  uint64_t max_share = 4;
  // Below this many blocks the file system is skipped (logged at debug level,
  // not a failure).
  int64_t min_blocks = 256;
};
// The number of blocks the test writes on a file system with that much free
// space; 0 when it is too small for the test.
int64_t diskTestBlocks(uint64_t available_bytes, const DiskTestOptions& options);
// Writes and reads a test file on every mounted node (children first) and
// stores the speeds; the nodes' own failures are joined.
Status testDiskPerf(std::vector<models::DiskInfo>& nodes, const DiskTestOptions& options);
// Direct-I/O transfers of `blocks` aligned 4096-byte blocks on an open file;
// the speed in MB/s.
Result<double> writeDirect(int fd, int64_t blocks);
Result<double> readDirect(int fd, int64_t blocks);

// Country code from the IP-geolocation service at `base_url` ("<base>/country").
Status collectLocationInfo(models::SystemInfo& info, const std::string& base_url);

// Speed test, open ports and machine address.
Status collectNetworkInfo(models::NetworkInfo& net, const InventoryOptions& options);
Result<int64_t> getOpenPorts();
int64_t parseOpenPorts(std::string_view output);
Result<std::string> GetMachineIP();

}  // namespace agent::systeminfo
