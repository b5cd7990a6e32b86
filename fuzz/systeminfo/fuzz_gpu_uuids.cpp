// The GPU UUID lists of nvidia-smi and amd-smi, the machine identity's input:
// any text gives a list or an error, never a crash; nvidia-smi lines are never empty.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/identity.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::systeminfo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto nvidia = parseNvidiaSmiUUIDs(text)) {
    for (const auto& u : *nvidia) {
      if (u.empty()) __builtin_trap();
    }
  }
  (void)parseAMDSmiListUUIDs(text);
  return 0;
}
