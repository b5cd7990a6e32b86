#pragma once
// GPU vendor tools, AMD user groups, and the driver's CUDA version and the
// ROCm release that choose a requirement lane. Each tool has a thin runner
// here and a pure parser beside it.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::validations {

// `nvidia-smi` answers with its table and the table carries driver info.
Status ValidateNvidiaInstallation();
// `amd-smi list` works, directly or (after a video-group complaint) via `sg video`.
Status ValidateAMDInstallation();
// The user is in the "render" and "video" groups (`id -Gn`).
Status ValidateAMDUserGroups();

// The driver's CUDA version as a lane number in decimal text: "124", "130".
Result<std::string> DetectCUDALane();
struct CUDAVersion {
  int major = 0;
  int minor = 0;
};
Result<CUDAVersion> detectCUDAVersion();

// The installed ROCm release ("6.2.0").
Result<std::string> DetectROCmVersion();

// --- pure parsers, fed with captured tool output ---

// True when the nvidia-smi table header names the driver: "Driver Version:" up
// to the 59x drivers, "KMD Version:" from 610 on.
bool hasDriverInfo(std::string_view nvidia_smi_output);
// The CUDA version from the nvidia-smi table header ("CUDA Version: 12.4", or
// "CUDA UMD Version: 13.3" on 610 drivers).
Result<CUDAVersion> parseCUDAVersion(std::string_view nvidia_smi_output);
// The largest lane of 120..130 not above major*10+minor.
Result<int> cudaLane(CUDAVersion version);
// Required groups missing from `id -Gn` output, in the required order.
std::vector<std::string> missingGroups(std::string_view id_output);
// "ROCM_VERSION_STRING" line of rocm_version.h -> its value; empty when absent.
std::string rocmVersionFromHeader(std::string_view header_text);
// "ROCm Version:" line of rocminfo output -> its value; empty when absent.
std::string rocmVersionFromRocminfo(std::string_view output);

// ROCm detection from the installation directory (normally /opt/rocm) and the
// rocminfo runner.
Result<std::string> detectROCmVersion(const std::string& rocm_dir);

}  // namespace agent::validations
