#pragma once
// Accelerator backends: what the GPU vendor's tools say about the machine's
// GPUs, and which container image and serving script a workload should use.
//
// The backends keep no state: every call runs the vendor tools again, so they
// may be used from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::gpu {

// The detection record (not the inventory's record of the same name).
struct GPUInfo {
  std::string GPUName;
  std::string GPUFamily;
  std::string Arch;
  std::string HostLibPath;
  std::string HostRuntimeVersion;       // omitted from JSON when empty
  std::string ContainerRuntimeVersion;  // omitted from JSON when empty; filled by callers
  int64_t TotalMemoryMiB = 0;           // not serialised
  int64_t GPUCount = 0;                 // not serialised
  // GPUs the vendor tool lists, whatever CUDA_VISIBLE_DEVICES hides (its
  // entries name these); not serialised.
  int64_t PhysicalGPUCount = 0;
};
void to_json(Json& j, const GPUInfo& info);

class Accelerator {
 public:
  virtual ~Accelerator() = default;
  // File name of the vLLM serving script for this vendor.
  virtual std::string BenchmarkScriptName() const = 0;
  virtual Result<GPUInfo> Detect() const = 0;
  virtual Result<std::string> VLLMImage(const GPUInfo& info) const = 0;
};

// Number of GPUs of the process-wide vendor (settings().GPUEnv), as its tool
// lists them; never an error (0, logged, when the tool fails).
int getGPUCount();
// The NVIDIA GPUs nvidia-smi names (one a line), or why it could not run.
Result<int> countNvidiaGPUs();

// The backend for the process-wide vendor (settings().GPUEnv).
Result<std::unique_ptr<Accelerator>> NewAccelerator();
Result<std::unique_ptr<Accelerator>> NewAccelerator(config::GPUEnvType env);

// A backend that only carries an error; kept by benchmarks whose backend could
// not be chosen, so the error surfaces at first use instead of at start-up.
class errorBackend : public Accelerator {
 public:
  explicit errorBackend(Error err) : err_(std::move(err)) {}
  std::string BenchmarkScriptName() const override { return {}; }
  Result<GPUInfo> Detect() const override { return std::unexpected(err_); }
  Result<std::string> VLLMImage(const GPUInfo&) const override { return std::unexpected(err_); }

 private:
  Error err_;
};

// ---- NVIDIA ----

class NvidiaBackend : public Accelerator {
 public:
  std::string BenchmarkScriptName() const override { return "vllm_serve_nvidia.sh"; }
  Result<GPUInfo> Detect() const override;
  Result<std::string> VLLMImage(const GPUInfo& info) const override;
};

// First line of `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`.
struct NvidiaNameMemory {
  std::string name;
  int64_t memory_mib = 0;
  int64_t lines = 0;  // GPUs listed
};
Result<NvidiaNameMemory> parseNvidiaNameMemory(std::string_view output);

// V visible-device entries against L listed GPUs: V when 0 < V < L, else L.
int64_t nvidiaGPUCount(int64_t visible_entries, int64_t listed);

// Candidate paths of libcuda.so.1, in search order, each directory once.
std::vector<std::string> cudaLibCandidates(std::string_view arch, std::string_view ld_library_path);

struct CUDAHostLib {
  std::string dir;
  std::string file;
};
// The first candidate that exists as a non-directory.
Result<CUDAHostLib> resolveCUDAHostLibPath(std::string_view arch, std::string_view ld_library_path);

Result<std::string> hostCUDADriverVersion();
std::string nvidiaGPUFamily(std::string_view name);

// CUDA_VISIBLE_DEVICES (or another variable) as trimmed, non-empty entries.
std::vector<std::string> visibleDeviceEntriesFromEnv(const char* variable);
Result<std::vector<int>> resolveGPUIndicesWithEntries(std::optional<int> requested, int count,
                                                      const std::vector<std::string>& entries);
// The GPU indices to test: the requested one, the visible-device entries, or
// all. `count` is the number of physical GPUs (nvidia-smi's list), which the
// indices of CUDA_VISIBLE_DEVICES and a requested index name.
Result<std::vector<int>> ResolveNvidiaGPUIndices(std::optional<int> requested, int count);

// True when the path exists and is not a directory.
bool fileExists(const std::string& path);

// ---- AMD ----

class AMDBackend : public Accelerator {
 public:
  std::string BenchmarkScriptName() const override { return "vllm_serve_amd.sh"; }
  Result<GPUInfo> Detect() const override;
  Result<std::string> VLLMImage(const GPUInfo& info) const override;
};

// Runs amd-smi (again through `sg video` when the tool complains about the
// video group) and returns its output from the first line that opens JSON.
Result<std::string> runAMDSMICmd(const std::vector<std::string>& args);
// The text from the first '[' or '{' that starts a line; the whole text if none.
std::string_view stripAMDSMINoise(std::string_view text);

// The readers below take amd-smi's documents with or without the {"gpu_data": [...]}
// wrapper (it depends on the release and the subcommand).
// The market name, else the product name, else "AMD GPU" (from `static --gpu 0 --json`).
std::string amdNameFromStatic(std::string_view static_json);
// Total VRAM in MiB from `metric --gpu 0 --json`; 0 when not reported.
int64_t amdMemoryFromMetric(std::string_view metric_json);
// Number of GPUs in `list --json`.
Result<int64_t> amdGPUCountFromList(std::string_view list_json);

// The host's ROCm release as its installation's .info/version reads
// ("6.4.4-129"), else as `amd-smi version --json` reports it.
Result<std::string> hostROCmVersion();
// Same, reading the version file from `version_file` (tests).
Result<std::string> hostROCmVersion(const std::string& version_file);
// "rocm_version" of `amd-smi version --json`.
Result<std::string> rocmVersionFromJson(std::string_view version_json);
std::string amdGPUFamily(std::string_view name);

// The full image reference of a public repository on the configured registry host.
std::string imageRef(std::string_view repository, std::string_view tag);

}  // namespace agent::gpu
