// cuda_memtest's output as the audit reads it: the JSON report, the text
// rules, the version and the live progress. Any input gives a pass result with
// sound counts and a sound verdict (errors fail; only ten finished tests and
// status 0 pass), never a crash; a JSON report is taken exactly as it decodes.
// The output read as it streams in (in pieces of any size, or line by line as
// the run's reader hands it over) gives exactly the whole output's result,
// and its version is that of the plain whole-output rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/strings.h"
#include "benchmark/vettrix/memtest_parse.h"
#include "benchmark/vettrix/tests/memtest_reference.h"

namespace {

using namespace agent;
using namespace agent::vettrix;

const TestDurations kDurations = {{"Test3", 1.0}};

VettrixBenchmarkResult finish(CudaMemtestOutputParser& parser, const MemtestRunEnd& end) {
  return parser.finish(4096, "GPU", 1, 2.5, kDurations, end);
}

// Piece sizes from the text itself (so every input has its own cuts): 1 to
// 64 bytes, now and then a long piece.
VettrixBenchmarkResult inPieces(std::string_view text, const MemtestRunEnd& end) {
  CudaMemtestOutputParser parser;
  uint32_t state = 2166136261u;
  for (unsigned char c : text) state = (state ^ c) * 16777619u;
  for (size_t at = 0; at < text.size();) {
    state = state * 1103515245u + 12345u;
    size_t size = (state >> 16) % 16 == 0 ? 1 + (state >> 8) % 4096 : 1 + (state >> 16) % 64;
    parser.feed(text.substr(at, size));
    at += size;
  }
  return finish(parser, end);
}

VettrixBenchmarkResult lineByLine(std::string_view text, const MemtestRunEnd& end) {
  CudaMemtestOutputParser parser;
  std::vector<std::string_view> lines = strings::split(text, "\n");
  if (text.ends_with('\n')) lines.pop_back();
  for (std::string_view line : lines) parser.feedLine(line);
  return finish(parser, end);
}

std::string dump(const VettrixBenchmarkResult& r) { return json::dump(Json(r)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The exit status from the input itself: 0, 255 or a CUDA error number.
  const MemtestRunEnd end{size == 0 ? 0 : (data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 255 : data[0] % 64), ""};
  auto r = parseCudaMemtestOutput(text, 1000, 4096, "GPU", 1, 2.5, kDurations, end);
  auto report = tryParseCudaMemtestJSON(text);
  if (report) {
    if (r.Summary.ErrorCount != report->TotalErrors || r.Modules.Memory.TestDetails.size() != report->TestResults.size()) {
      std::abort();
    }
  } else {
    if (r.Modules.Memory.TestDetails.size() != memTestTable().size()) std::abort();
    if (r.Summary.ErrorCount < 0) std::abort();
    // Errors fail, and nothing passes that the tester did not finish cleanly.
    if ((r.Summary.ErrorCount > 0) != (r.Summary.TestStatus == "FAIL")) std::abort();
    if (r.Summary.TestStatus == "PASS") {
      if (end.exit_code != 0) std::abort();
      for (const auto& d : r.Modules.Memory.TestDetails) {
        if (d.Status != "PASS") std::abort();
      }
    }
    if ((r.Summary.TestStatus == "PASS") != r.Summary.FailureReasons.empty()) std::abort();
    if (r.Modules.Memory.CudaMemtestVersion != reference::cudaMemtestVersion(text)) std::abort();
  }
  const std::string whole = dump(r);
  if (dump(inPieces(text, end)) != whole || dump(lineByLine(text, end)) != whole) std::abort();
  if (extractCudaMemtestVersion(text) != reference::cudaMemtestVersion(text)) std::abort();
  TestProgress progress(nullptr);
  progress.setProgressContext("Memory Test Pass 1");
  progress.parseTestProgress(text);
  (void)progress.runningTestHeartbeatMessage();
  (void)progress.stuckState();
  return 0;
}
