// dcgmi's JSON report as the DCGM module reads it: any input gives a report
// or an error value, never a crash; what comes out is already free of
// repeats and of blank texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "util/strings.h"
#include "benchmark/vettrix/dcgm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  using namespace agent::vettrix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = parseDCGMJSON(text);
  if (!report) {
    if (report.error().message().empty()) std::abort();
    return 0;
  }
  if (dedupeTests(report->tests).size() != report->tests.size()) std::abort();
  if (dedupeStrings(report->warnings) != report->warnings) std::abort();
  std::set<int64_t> codes(report->failure_codes.begin(), report->failure_codes.end());
  if (codes.size() != report->failure_codes.size()) std::abort();
  for (const auto& t : report->tests) {
    if (strings::trim(t.Status).empty() || t.Status != strings::trim(t.Status)) std::abort();
  }
  (void)isOnlyPCIELinkWidthFailure(report->tests, report->warnings, text);
  return 0;
}
