// amd-smi's value reader on every value of any JSON document: numbers, texts,
// value/unit objects of any type and size, "N/A" and out-of-range numbers give
// a value or nothing, never an exception.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quiet_log.h"
#include "systeminfo/amd.h"
#include "util/json.h"

namespace {

void visit(const agent::Json& v, int depth) {
  using namespace agent::systeminfo;
  (void)parseAMDSMIValueFromRawMessage(v);
  (void)parseIntFromRawMessage(v);
  if (auto n = positiveNumber(v); n && !(*n > 0)) __builtin_trap();
  (void)parseAMDSMIWatts(v);
  (void)parseAMDClockMHz(v);
  if (depth > 64 || !v.is_structured()) return;
  for (const auto& member : v) visit(member, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = agent::json::parse(agent::systeminfo::cleanAMDSMIOutput(text));
  if (doc) visit(*doc, 0);
  return 0;
}
