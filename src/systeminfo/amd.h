#pragma once
// AMD GPU inventory from amd-smi's JSON output, whose shape changed between
// releases (a bare list, a list wrapped in "gpu_data", or a single object;
// numbers, texts or value/unit objects), and a machine-wide probe of the ROCm
// software stack.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/system_info.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::systeminfo {

struct AMDStack {
  std::string TorchHIPVersion;
  std::string HIPToolkitVersion;
  std::string MIOpenVersion;
  std::string RCCLVersion;
  std::string ROCBLASVersion;
  std::string ComposableKernelVersion;
  std::map<std::string, std::string> LibVersions;  // libamdhip64, libamdgpu_drm, librocblas, libMIOpen, librccl, libck
  std::string TorchVersion;
  std::string TorchBuildConfig;
};

Result<std::vector<models::GPUInfo>> getAMDGPUInfos();
models::GPUInfo getAMDGPUInfo(int index, const std::string& uuid, const std::string& rocm_version, const AMDStack& stack);

// Readers (all clean the output first).
std::string cleanAMDSMIOutput(std::string_view output);
std::vector<Json> parseAMDSMIStatics(std::string_view output);
std::vector<Json> parseAMDSMIMetrics(std::string_view output);
std::vector<Json> parseAMDSMIEntries(std::string_view output);
// The GPU list ("list --json"): index, BDF and UUID per GPU.
struct AMDListEntry {
  int64_t gpu = 0;
  std::string bdf;
  std::string uuid;
};
Result<std::vector<AMDListEntry>> parseAMDSMIList(std::string_view output);

std::optional<int64_t> parseIntFromRawMessage(const Json& v);
struct AMDValue {
  Json value;
  std::string unit;
};
std::optional<AMDValue> parseAMDSMIValueFromRawMessage(const Json& v);
// A value object holding a number greater than 0.
std::optional<double> positiveNumber(const Json& v);
std::string parseAMDSMIWatts(const Json& v);
std::string parseAMDClockMHz(const Json& v);
std::string convertPCISpeed(const Json& v);
std::string extractAMDDriverVersion(std::string_view version);

// Fills the fields of the static and metric records into a GPU record.
void applyAMDStatic(const Json& st, int index, models::GPUInfo& g);
void applyAMDMetric(const Json& metric, models::GPUInfo& g);
// Readers of the single-purpose commands' first records.
std::string amdVBIOSVersion(const Json& record);
std::string amdFirmwareVersion(const Json& record);
// The power cap in force and the default cap, in watts (0 when not reported).
std::pair<int64_t, int64_t> amdPowerLimits(const Json& record);
int64_t amdBadPageCount(const Json& record);

// "ROCm version: 6.3.3 | ..." -> "6.3.3"; error when the marker is missing.
Result<std::string> parseROCmVersion(std::string_view output);
Result<std::string> GetROCmVersion();

AMDStack collectAMDExtraMachine();
std::string parseHIPVersion(std::string_view hipcc_output);
std::string collectHIPToolkitVersion();
std::string collectROCBLASVersion(const std::map<std::string, std::string>& libs);
std::string collectComposableKernelVersion(const std::map<std::string, std::string>& libs);
std::vector<std::string> collectTorchInfoAMD();
// Library file versions below `dirs` (default: the ROCm and system library
// directories), then the version of the /opt/rocm link's target.
std::map<std::string, std::string> collectAMDLibVersions(const std::vector<std::string>& dirs,
                                                         const std::string& rocm_link = "/opt/rocm");
std::vector<std::string> defaultAMDLibDirs();

}  // namespace agent::systeminfo
