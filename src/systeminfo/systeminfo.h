#pragma once
// The machine inventory: host facts, disks, network, GPUs, the hardware dump
// and the configuration id, gathered into one SystemInfo record.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"
#include "models/system_info.h"
#include "util/error.h"

namespace agent::systeminfo {

// Where the collectors look. The defaults are the real machine; tests point
// them at prepared trees and loopback services.
struct InventoryOptions {
  // Root of the file-system views the hardware dump reads (/proc, /sys, /dev, /run).
  std::string root = "/";
  // The PCI ID database; empty searches the usual places under `root`.
  std::string pci_ids_path;
  // Base addresses of the outside services; empty means the build settings.
  std::string speedtest_url;
  std::string geolocation_url;
  // Directory in which the root file system is tested; empty means the working directory.
  std::string work_dir;
  // Blocks of 4096 bytes written and read per file system by the disk test.
  int64_t disk_test_blocks = 65536;
  // Skip the disk test and the speed test (the dump benchmark does).
  bool skip_disk_test = false;
  bool skip_speed_test = false;
};

// The whole inventory for a GPU environment and a machine id (given by the
// caller). Never fails: every collector is best-effort and reports its failures.
models::SystemInfo CollectSystemInfo(config::GPUEnvType env, const std::string& machine_id);
models::SystemInfo CollectSystemInfo(config::GPUEnvType env, const std::string& machine_id,
                                     const InventoryOptions& options);

// One record per GPU, in GPU index order. Nvidia -> nvidia-smi, AMD -> amd-smi;
// any other environment is the error "unknown GPU environment: <text form>".
Result<std::vector<models::GPUInfo>> CollectGPUInfo(config::GPUEnvType env);
Result<std::vector<models::GPUInfo>> CollectNvidiaGPUInfo();

// The GPU model names of the inventory in GPU index order (empty on failure,
// which is logged as "Failed to get GPU models for QX score: ...").
std::vector<std::string> GPUModelNames(config::GPUEnvType env);

}  // namespace agent::systeminfo
