// A task summary from the controller, decoded and rendered as the results page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/results.h"
#include "ui/term/width.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = agent::ui::MapToView(text);
  if (!view) return 0;
  std::string page = agent::ui::RenderBenchmarkResults(*view, "https://portal.example");
  // Nothing from the summary reaches the terminal as a control character:
  // only the page's own colour sequences start with ESC.
  for (size_t i = 0; i < page.size(); ++i) {
    auto c = static_cast<unsigned char>(page[i]);
    if (c == 0x1b) {
      if (i + 1 >= page.size() || page[i + 1] != '[') __builtin_trap();
      continue;
    }
    if (c < 0x20 && c != '\n') __builtin_trap();
  }
  return 0;
}
