// parseRequirements and ParseRuntimeVersion on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> table;
  agent::config::parseRequirements(text, table);
  for (const auto& [key, line] : table) {
    // Every stored line is non-empty and trimmed; every key is lower case.
    if (line.empty() || line.front() == ' ' || line.back() == ' ') __builtin_trap();
    for (char c : key) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
  auto v = agent::config::ParseRuntimeVersion(text);
  if (v && text.find('.') == std::string_view::npos) __builtin_trap();
  return 0;
}
