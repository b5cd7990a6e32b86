// convertToGB: any text is returned unchanged or as "<n> GB".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "systeminfo/host_collectors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = agent::systeminfo::convertToGB(text);
  bool unchanged = out == text;
  bool converted = out.size() > 3 && out.substr(out.size() - 3) == " GB";
  if (!unchanged && !converted) __builtin_trap();
  return 0;
}
