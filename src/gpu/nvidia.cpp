// NVIDIA backend: nvidia-smi queries, the host's libcuda.so.1 and GPU index
// resolution from CUDA_VISIBLE_DEVICES.

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "gpu/accelerator.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::gpu {
namespace {

constexpr auto kNvidiaToolTimeout = std::chrono::minutes(2);

std::string hostArch() {
  auto out = proc::output({"uname", "-m"}, kNvidiaToolTimeout);
  if (!out) return "x86_64";
  return std::string(strings::trim(*out));
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<NvidiaNameMemory> parseNvidiaNameMemory(std::string_view output) {
  auto lines = strings::split(strings::trim(output), "\n");
  if (lines.empty() || lines.front().empty()) return fail("could not detect GPU name");
  std::string_view first = lines.front();
  std::string_view name_part = first;
  std::string_view mem_part;
  bool has_mem = false;
  if (auto comma = first.find(','); comma != std::string_view::npos) {
    name_part = first.substr(0, comma);
    mem_part = first.substr(comma + 1);
    has_mem = true;
  }
  NvidiaNameMemory r;
  r.name = std::string(strings::trim(name_part));
  if (r.name.empty()) return fail("could not detect GPU name");
  if (has_mem) r.memory_mib = strings::parse_int(strings::trim(mem_part)).value_or(0);
  r.lines = static_cast<int64_t>(lines.size());
  return r;
}

int64_t nvidiaGPUCount(int64_t visible_entries, int64_t listed) {
  if (visible_entries > 0 && visible_entries < listed) return visible_entries;
  return listed;
}

std::vector<std::string> cudaLibCandidates(std::string_view arch, std::string_view ld_library_path) {
  std::vector<std::string> dirs;
  for (std::string_view entry : strings::split(ld_library_path, ":")) {
    entry = strings::trim(entry);
    if (!entry.empty()) dirs.emplace_back(entry);
  }
  if (arch == "aarch64" || arch == "arm64") {
    dirs.insert(dirs.end(), {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"});
  } else {
    dirs.insert(dirs.end(),
                {"/usr/lib64", "/lib64", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/usr/lib/wsl/lib"});
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    if (!seen.insert(dir).second) continue;
    out.push_back(fs::join(dir, "libcuda.so.1"));
  }
  return out;
}

Result<CUDAHostLib> resolveCUDAHostLibPath(std::string_view arch, std::string_view ld_library_path) {
  auto candidates = cudaLibCandidates(arch, ld_library_path);
  for (const auto& path : candidates) {
    if (fileExists(path)) return CUDAHostLib{fs::dir_name(path), path};
  }
  return fail("CUDA driver library not found; checked: {}", strings::join(candidates, ", "));
}

Result<std::string> hostCUDADriverVersion() {
  auto out = vendortools::runNvidiaSMI({"--query-gpu=driver_version", "--format=csv,noheader,nounits"}, kNvidiaToolTimeout);
  if (!out) return std::unexpected(wrap("nvidia-smi driver_version query failed", out.error()));
  auto lines = strings::split(strings::trim(*out), "\n");
  std::string_view first = strings::trim(lines.front());
  if (first.empty()) return fail("no output from nvidia-smi driver_version query");
  return std::string(first);
}

std::string nvidiaGPUFamily(std::string_view name) {
  for (auto [needle, family] : {std::pair{"A100", "a100"}, {"H100", "h100"}, {"H200", "h200"}, {"B200", "b200"}}) {
    if (strings::contains(name, needle)) return family;
  }
  log::Warn(fmt::format("Unknown NVIDIA GPU: {}, defaulting to a100 configuration", name));
  return "a100";
}

Result<GPUInfo> NvidiaBackend::Detect() const {
  auto out = vendortools::runNvidiaSMI({"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                                       kNvidiaToolTimeout);
  if (!out) return std::unexpected(wrap("failed to detect GPU", out.error()));
  auto parsed = parseNvidiaNameMemory(*out);
  if (!parsed) return std::unexpected(parsed.error());

  GPUInfo info;
  info.GPUName = parsed->name;
  info.TotalMemoryMiB = parsed->memory_mib;
  info.Arch = hostArch();
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  auto lib = resolveCUDAHostLibPath(info.Arch, ld != nullptr ? ld : "");
  if (!lib) return std::unexpected(lib.error());
  info.HostLibPath = lib->dir;
  if (auto version = hostCUDADriverVersion()) {
    info.HostRuntimeVersion = *version;
  } else {
    log::Warn(fmt::format("Could not detect host CUDA driver version: {}", version.error().message()));
  }
  info.GPUFamily = nvidiaGPUFamily(info.GPUName);
  auto visible = static_cast<int64_t>(visibleDeviceEntriesFromEnv("CUDA_VISIBLE_DEVICES").size());
  info.GPUCount = nvidiaGPUCount(visible, parsed->lines);
  info.PhysicalGPUCount = parsed->lines;
  return info;
}

Result<std::string> NvidiaBackend::VLLMImage(const GPUInfo& info) const {
  bool arm = info.Arch == "aarch64" || info.Arch == "arm64";
  return imageRef("vllm/vllm-openai", arm ? "latest-aarch64" : "latest-x86_64");
}

std::vector<std::string> visibleDeviceEntriesFromEnv(const char* variable) {
  const char* raw = std::getenv(variable);
  std::vector<std::string> entries;
  if (raw == nullptr) return entries;
  std::string_view value = strings::trim(raw);
  if (value.empty()) return entries;
  for (std::string_view piece : strings::split(value, ",")) {
    piece = strings::trim(piece);
    if (!piece.empty()) entries.emplace_back(piece);
  }
  return entries;
}

Result<std::vector<int>> resolveGPUIndicesWithEntries(std::optional<int> requested, int count,
                                                      const std::vector<std::string>& entries) {
  if (count <= 0) return fail("no GPUs detected");
  if (requested) {
    if (*requested < count) return std::vector<int>{*requested};
    return fail("invalid GPU index {}: detected {} GPU(s)", *requested, count);
  }
  std::vector<int> indices;
  std::set<int64_t> seen;
  for (const auto& entry : entries) {
    auto v = strings::parse_int(entry);
    if (!v || *v < 0) continue;  // GPU UUIDs and the like name no index
    if (*v >= count) return fail("invalid GPU index {} from visible-device env: detected {} GPU(s)", *v, count);
    if (seen.insert(*v).second) indices.push_back(static_cast<int>(*v));
  }
  if (!indices.empty()) return indices;
  indices.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) indices[static_cast<size_t>(i)] = i;
  return indices;
}

Result<std::vector<int>> ResolveNvidiaGPUIndices(std::optional<int> requested, int count) {
  return resolveGPUIndicesWithEntries(requested, count, visibleDeviceEntriesFromEnv("CUDA_VISIBLE_DEVICES"));
}

}  // namespace agent::gpu
