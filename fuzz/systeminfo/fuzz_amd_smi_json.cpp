// amd-smi's JSON in any shape: the readers and the field mapping must take
// any text (warnings, truncation, wrong types) without crashing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/amd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::systeminfo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::models::GPUInfo g;
  for (const auto& r : parseAMDSMIStatics(text)) applyAMDStatic(r, 0, g);
  for (const auto& r : parseAMDSMIMetrics(text)) {
    applyAMDMetric(r, g);
    (void)parseAMDSMIWatts(r);
    (void)parseAMDClockMHz(r);
    (void)convertPCISpeed(r);
    (void)parseIntFromRawMessage(r);
  }
  for (const auto& r : parseAMDSMIEntries(text)) {
    (void)amdVBIOSVersion(r);
    (void)amdFirmwareVersion(r);
    (void)amdBadPageCount(r);
  }
  (void)parseAMDSMIList(text);
  (void)parseROCmVersion(text);
  (void)parseHIPVersion(text);
  (void)extractAMDDriverVersion(text);
  (void)agent::Json(g);
  return 0;
}
