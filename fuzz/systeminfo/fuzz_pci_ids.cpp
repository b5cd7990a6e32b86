// The PCI ID database reader on any text, and lookups in what it built.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "systeminfo/pci_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto db = agent::systeminfo::PCIDatabase::parse(text);
  for (const char* v : {"10de", "1002", "8086", "0000", "ffff"}) {
    if (const auto* e = db.vendor(v)) {
      if (!e->products) __builtin_trap();
      for (const auto& p : *e->products) {
        if (p.VendorID != v || p.ID.size() != 4) __builtin_trap();
        (void)db.product(v, p.ID);
      }
    }
  }
  for (const char* c : {"00", "03", "06", "12", "ff"}) (void)db.device_class(c);
  return 0;
}
