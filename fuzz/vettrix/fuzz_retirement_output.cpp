// nvidia-smi's retired-pages and remapped-rows answers: counts never go
// negative, a pending flag is 0 or 1, and a bad answer is an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "benchmark/vettrix/retirement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::vettrix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pages = parseLegacyRetiredPages(text);
  if (pages.retired < 0 || pages.pending < 0 || (pages.retired + pages.pending > 0) != pages.any_page) std::abort();
  if (auto rows = parseRemappedRows(text)) {
    if (rows->rows < 0 || (rows->pending != 0 && rows->pending != 1)) std::abort();
  }
  if (parseCSVIntField(text) < 0) std::abort();
  (void)parseCSVBoolField(text);
  (void)retirementGrade(static_cast<int64_t>(size) - 8);
  return 0;
}
