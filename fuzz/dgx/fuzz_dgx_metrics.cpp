// Training logs and the log parse script's CSV output: any text gives
// figures or an error, never a crash; a successful log has steps in the
// iteration window, and figures derived from a CSV row are finite.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/dgx/llama_finetune.h"
#include "util/json.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto log = dgx::parseTrainingLog(text);
  if (log.State == dgx::TrainingLogTiming::Status::Success) {
    if (log.Samples == 0 || log.MaxIteration != dgx::kMaxIteration) __builtin_trap();
    if (!std::isfinite(log.Mean) || !(log.Std >= 0)) __builtin_trap();
  }
  if (log.MaxIteration != -1 && (log.MaxIteration < dgx::kMinIteration || log.MaxIteration > dgx::kMaxIteration))
    __builtin_trap();

  auto csv = dgx::parseCSVOutput(text);
  if (!csv) return 0;
  if (!std::isfinite(csv->Mean) || !std::isfinite(csv->Std)) __builtin_trap();
  ResultMap config = {{"sequence_length", 4096}, {"global_batch_size", 16}};
  auto m = dgx::calculateDetailedMetrics(*csv, config);
  if (!m) __builtin_trap();
  if (csv->Mean > 0 && (m->TokensPerStep != 65536 || !(m->TokensPerSecond > 0))) __builtin_trap();
  return 0;
}
