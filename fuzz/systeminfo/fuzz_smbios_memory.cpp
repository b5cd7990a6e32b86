// An SMBIOS memory-device structure (type 17) as the kernel exports it: any
// bytes give a module or nothing, never a read past the structure.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quiet_log.h"
#include "systeminfo/host_hardware.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that ASan sees any read past it.
  std::string raw(reinterpret_cast<const char*>(data), size);
  auto module = agent::systeminfo::parseSMBIOSMemoryDevice(raw);
  if (!module) return 0;
  // Texts come from the structure's own string set (or are "unknown"), never from outside it.
  for (const std::string* text : {&module->Label, &module->Location, &module->Vendor, &module->SerialNumber}) {
    if (text->size() > size && *text != "unknown") __builtin_trap();
  }
  return 0;
}
