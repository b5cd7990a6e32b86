// GenAI-Perf result directory names: any text gives a configuration or an
// error, never a crash; a parsed name has a model, a use case without "_"
// and figures that are not negative.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchmark/dgx/llama_inference.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto c = dgx::parseDirName(name);
  if (!c) return 0;
  if (c->Model.empty() || c->UseCase.empty() || c->Timestamp.empty()) __builtin_trap();
  if (c->UseCase.find('_') != std::string::npos) __builtin_trap();
  if (c->NumGPUs < 0 || c->Concurrency < 0 || c->InputTokens < 0 || c->OutputTokens < 0) __builtin_trap();
  if (!name.starts_with(c->Model) || !name.ends_with(c->Timestamp)) __builtin_trap();
  return 0;
}
