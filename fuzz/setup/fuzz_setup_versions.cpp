// Version texts from nvidia-smi, rocminfo, rocm_version.h and id: no input may
// crash, and a lane file name may only ever be built from digits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "setup/install.h"
#include "setup/validations/gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace v = agent::validations;
  if (auto version = v::parseCUDAVersion(text)) {
    auto lane = v::cudaLane(*version);
    if (lane && (*lane < 120 || *lane > 130)) __builtin_trap();
  }
  (void)v::hasDriverInfo(text);
  (void)v::missingGroups(text);
  (void)v::rocmVersionFromHeader(text);
  (void)v::rocmVersionFromRocminfo(text);
  if (auto name = agent::setup::amdRequirementsFilename(std::string(text))) {
    std::string_view n = *name;
    constexpr std::string_view kPrefix = "requirements.amd", kSuffix = ".txt";
    if (!n.starts_with(kPrefix) || !n.ends_with(kSuffix)) __builtin_trap();
    n = n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size());
    if (!n.empty() && n.front() == '-') n.remove_prefix(1);
    if (n.empty()) __builtin_trap();
    for (char c : n) {
      if (c < '0' || c > '9') __builtin_trap();
    }
  }
  return 0;
}
