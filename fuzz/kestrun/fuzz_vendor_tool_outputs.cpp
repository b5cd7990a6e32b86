// Outputs of nvidia-smi and amd-smi as the accelerator backends read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gpu/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace agent::gpu;
  (void)parseNvidiaNameMemory(text);
  std::string_view json = stripAMDSMINoise(text);
  (void)amdGPUCountFromList(json);
  (void)amdNameFromStatic(json);
  (void)amdMemoryFromMetric(json);
  (void)cudaLibCandidates("x86_64", text);
  std::vector<std::string> entries;
  for (size_t i = 0, start = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      entries.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)resolveGPUIndicesWithEntries(std::nullopt, 8, entries);
  return 0;
}
