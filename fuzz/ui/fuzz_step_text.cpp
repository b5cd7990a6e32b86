// Step labels and log lines of any bytes, drawn by the step view.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/model.h"
#include "ui/term/width.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  agent::ui::Model m("Quellix  \u2014  Benchmarking Agent", text);
  m.Apply(agent::ui::AppendStepMsg{1, text});
  m.Apply(agent::ui::StepLogMsg{1, text});
  m.Apply(agent::ui::StepLogErrorMsg{1, text});
  m.Apply(agent::ui::StepLogDebugMsg{1, text});
  std::string view = m.View();
  for (size_t i = 0; i < view.size(); ++i) {
    auto c = static_cast<unsigned char>(view[i]);
    if (c == 0x1b && (i + 1 >= view.size() || view[i + 1] != '[')) __builtin_trap();
    if (c < 0x20 && c != '\n' && c != 0x1b) __builtin_trap();
  }
  // Log blocks never get wider than their 75 columns.
  std::string plain = agent::ui::term::strip_ansi(m.steps()[0].logs[0].rendered);
  for (auto line : agent::strings::split(plain, "\n"))
    if (agent::ui::term::display_width(line) > 75) __builtin_trap();
  // Cutting a line to a width never exceeds it.
  for (int w : {1, 7, 40})
    if (agent::ui::term::display_width(agent::ui::term::truncate(view, w)) > w) __builtin_trap();
  return 0;
}
