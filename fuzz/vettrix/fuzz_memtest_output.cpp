// cuda_memtest's output as the audit reads it: the JSON report, the text
// rules and the live progress. Any input gives a pass result with sound
// counts, never a crash; a JSON report is taken exactly as it decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"
#include "vettrix/memtest_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  using namespace agent::vettrix;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parseCudaMemtestOutput(text, 1000, 4096, "GPU", 1, 2.5, {{"Test3", 1.0}});
  auto report = tryParseCudaMemtestJSON(text);
  if (report) {
    if (r.Summary.ErrorCount != report->TotalErrors || r.Modules.Memory.TestDetails.size() != report->TestResults.size()) {
      std::abort();
    }
  } else {
    if (r.Modules.Memory.TestDetails.size() != memTestTable().size()) std::abort();
    if (r.Summary.ErrorCount < 0) std::abort();
    if ((r.Summary.ErrorCount != 0) != (r.Summary.TestStatus == "FAIL")) std::abort();
  }
  (void)json::dump(Json(r));
  (void)extractCudaMemtestVersion(text);
  TestProgress progress(nullptr);
  progress.setProgressContext("Memory Test Pass 1");
  progress.parseTestProgress(text);
  (void)progress.runningTestHeartbeatMessage();
  (void)progress.stuckState();
  return 0;
}
