// What a benchmark container leaves behind: the serving client's result file
// and the standard output carrying the phase markers. Any bytes give figures
// or an error; scanning the output poll by poll (each poll ending on a line
// end) finds the same lines and phases as one scan of the whole, and so does
// feeding it in pieces cut anywhere.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/inference/results.h"

using namespace agent;
using namespace agent::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = parseResultText(text)) {
    Json j = Json(*r);
    for (const auto& [k, v] : j.items()) {
      if (v.is_number_float() && !std::isfinite(v.get<double>())) __builtin_trap();
    }
  }

  WaitResult full;
  parsePhaseMarkers(text, full, Clock::time_point{} + std::chrono::seconds(1));
  // Polls that each end on a line end. (A poll that sees half a line may take
  // it for a marker that the finished line is not, as any reader of a growing
  // log would: that is not something to compare.)
  WaitResult polled;
  size_t step = size == 0 ? 1 : 1 + data[0] % 64;
  for (size_t cut = 0; cut < size; cut += step) {
    size_t nl = text.find('\n', cut);
    if (nl == std::string_view::npos) break;
    cut = nl + 1;
    parsePhaseMarkers(text.substr(0, cut), polled, Clock::time_point{} + std::chrono::seconds(1));
  }
  parsePhaseMarkers(text, polled, Clock::time_point{} + std::chrono::seconds(1));
  if (polled.LogLines != full.LogLines || polled.CurrentPhase != full.CurrentPhase) __builtin_trap();
  if (polled.Phases.size() != full.Phases.size()) __builtin_trap();

  // The same output given in pieces cut anywhere, as a watch reading only
  // what is new receives it: the same lines, and every phase of the whole.
  WaitResult fed;
  for (size_t at = 0; at < size; at += step) {
    feedPhaseMarkers(text.substr(at, step), fed, Clock::time_point{} + std::chrono::seconds(1));
  }
  if (size == 0) feedPhaseMarkers(text, fed, Clock::time_point{} + std::chrono::seconds(1));
  if (fed.LogLines != full.LogLines) __builtin_trap();
  for (const auto& [name, p] : full.Phases) {
    if (!fed.Phases.contains(name)) __builtin_trap();
  }
  return 0;
}
