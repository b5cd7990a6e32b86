// nvidia-smi's query output: any text gives records or "no GPU information
// parsed", never a crash; every record keeps the always-present members.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/nvidia.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::systeminfo::NvidiaStack stack;
  stack.MultiprocessorCount = std::string(text.substr(0, 24));
  auto gpus = agent::systeminfo::parseGPULines(text, "12.4", stack);
  if (gpus) {
    for (const auto& g : *gpus) {
      auto j = agent::Json(g);
      if (!j.contains("name") || !j.contains("driver_version") || !j.contains("pci_info")) __builtin_trap();
      if (g.TotalMemory.size() < 4 || g.TotalMemory.substr(g.TotalMemory.size() - 3) != " GB") __builtin_trap();
    }
  }
  (void)agent::systeminfo::convertToInt(text);
  return 0;
}
