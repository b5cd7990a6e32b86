// lsblk's JSON: decoding, size conversion and pruning on any input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/host_collectors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::systeminfo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parseLsblk(text);
  if (!tree) return 0;
  processBlockDeviceSizes(*tree);
  pruneUnusedDisks(*tree);
  for (const auto& d : *tree) {
    if (d.Size == "0 GB") __builtin_trap();  // pruned
    (void)agent::Json(d);
  }
  return 0;
}
