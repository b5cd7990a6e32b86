#pragma once
// NVIDIA GPU inventory: one nvidia-smi query, an NVML probe of the driver's
// CUDA version and a machine-wide probe of the CUDA software stack, whose
// results go into every GPU's record.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/system_info.h"
#include "systeminfo/numbers.h"
#include "util/error.h"

namespace agent::systeminfo {

// The 24 query fields, in order.
extern const std::vector<std::string> kNvidiaQueryFields;

// The CUDA software stack, probed once per collection. Every entry is a text,
// empty when unknown.
struct NvidiaStack {
  std::string MultiprocessorCount;
  std::string CUDARuntimeVersion;
  std::string CUDAToolkitVersion;
  std::string CUBLASVersion;
  std::string CUDNNVersion;
  std::string NCCLVersion;
  std::string CUTLASSVersion;
  std::map<std::string, std::string> LibVersions;  // libcudart, libcuda, libcublas, libcudnn, libnccl
  std::string TorchVersion;
  std::string TorchCUDAVersion;
  std::string TorchBuildConfig;
};

Result<std::vector<models::GPUInfo>> getGPUInfos();
// nvidia-smi's CSV rows (no header, no units) of each GPU's index, volatile
// uncorrected ECC errors and remapped-row state (pending, uncorrectable, failure).
Result<std::string> queryMemoryHealth();
// Probes the CUDA version and the stack, then decodes the query output.
Result<std::vector<models::GPUInfo>> parseGPUInfos(std::string_view output);
// The pure part: query output lines into records, with the probes' results given.
Result<std::vector<models::GPUInfo>> parseGPULines(std::string_view output, const std::string& cuda_version,
                                                   const NvidiaStack& stack);

// Field rules of the query output.
std::string fieldAt(const std::vector<std::string>& fields, size_t index);
std::string rawFieldAt(const std::vector<std::string>& fields, size_t index);

// The driver's CUDA version through NVML ("12.4"), run with the agent's interpreter.
Result<std::string> GetCudaVersion();

NvidiaStack collectNvidiaExtraTelemetry();
std::string collectCUDAToolkitVersion();
// Parsers of `nvcc --version` and of /usr/local/cuda/version.{txt,json}; empty when absent.
std::string parseNvccRelease(std::string_view output);
std::string parseCUDAVersionFile(std::string_view text);

// Library file versions found on disk, by key.
struct LibSearch {
  std::vector<std::string> dirs;  // searched in order
  std::string home;               // the agent's own virtual environment lives below it; empty: skip
};
LibSearch defaultNvidiaLibSearch();
std::map<std::string, std::string> collectLibVersions(const LibSearch& search);

// Three texts: PyTorch's version, its CUDA version and its build configuration.
std::vector<std::string> collectTorchInfo();

}  // namespace agent::systeminfo
