// Small texts read from the host: /etc/os-release, the CUDA toolkit's version
// file (text or JSON) and `nvcc --version`. Any text gives values or empty
// ones, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/host_os.h"
#include "systeminfo/nvidia.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::systeminfo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string id, version;
  parseOSRelease(text, id, version);
  (void)parseCUDAVersionFile(text);
  (void)parseNvccRelease(text);
  return 0;
}
