#pragma once
// Reading cuda_memtest's output: the live progress of its tests while it runs,
// and the report at its end (its JSON form, or the text form line by line).
// Nothing here starts a process; the parsers never fail.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/vettrix/result.h"

namespace agent::vettrix {

// One row of the tester's test table.
struct MemTestInfo {
  std::string_view number;       // as the tester prints it: "0" ... "8", "10"
  std::string_view key;          // "Test0"
  std::string_view description;  // "Walking 1 bit"
};
// The ten tests, in table order (there is no test 9).
const std::vector<MemTestInfo>& memTestTable();
// The row for a printed test number ("7"), or nullptr ("9", "07").
const MemTestInfo* findMemTest(std::string_view number);

// The JSON report some tester builds print.
struct CudaMemtestTestResult {
  std::string TestName;    // "test_name"
  std::string Status;      // "status"
  int64_t Errors = 0;      // "errors"
  double Duration = 0;     // "duration", seconds
};
struct CudaMemtestOutput {
  std::vector<CudaMemtestTestResult> TestResults;  // "test_results"
  int64_t TotalErrors = 0;                         // "summary"."total_errors"
  double TotalDuration = 0;                        // "summary"."total_duration"
  std::string OverallStatus;                       // "summary"."overall_status"
  int64_t TestedMB = 0;                            // "memory"."tested_mb"
  int64_t TotalMB = 0;                             // "memory"."total_mb"
  std::string Version;                             // "version"
};

// The whole output as the tester's JSON report: an object whose members, where
// present, have the report's types, and which carries "summary" with a text
// "overall_status" (an object without one is not a report). Anything else is
// nullopt and the caller reads the output as text.
std::optional<CudaMemtestOutput> tryParseCudaMemtestJSON(std::string_view output);
VettrixBenchmarkResult convertCudaOutputToResult(const CudaMemtestOutput& out, const std::string& gpu_name,
                                                 int gpu_index);

// Test key -> seconds the test took, as measured while the tester ran.
using TestDurations = std::map<std::string, double, std::less<>>;

// How a tester run ended, as the caller saw it.
struct MemtestRunEnd {
  int exit_code = 0;     // the exit status of a run that ended by itself
  // Set when the run did not end by itself (a signal, the time limit): what
  // ended it. The exit status then means nothing.
  std::string abnormal;
};

// The text after a line's "[date][host][device]:" prefix (or
// "[date][host][device][NN C]:"); a line without one as it is.
std::string_view memtestLineBody(std::string_view line);

// The pass result from the tester's output and how the run ended. The JSON
// report is used as it is; the text is read as cuda_memtest prints it:
//   "TestN [description]"            test N starts
//   "TestN finished in X seconds"    test N ends (the only way it passes)
//   "ERROR: (KERNEL) E errors found in block B"
//                                    E bad words, counted to the test running
//                                    when the line came (the one whose start
//                                    comes next, when none runs)
//   "ERROR: CUDA error: TEXT, line N, file F"     a failing CUDA call
//   "ERROR: Some GPU threads are not progressing ..."
//   "Allocated N MB"                 what the tester really tests
// Each test is PASS (finished, no errors), FAIL (errors), ERROR (started,
// cut short) or NOT_RUN. The pass is FAIL when memory errors were found, PASS
// when every test finished clean and the tester exited 0, and ERROR (the
// memory could not be tested) otherwise: a CUDA error, status 255 without an
// error report, an empty output, a test that never finished, an abnormal end.
// The pass's status is also its memory module's status, its reason the
// summary's failure reason. The same as feeding the whole output to a
// CudaMemtestOutputParser.
VettrixBenchmarkResult parseCudaMemtestOutput(std::string_view output, int64_t test_mb, int64_t total_mib,
                                              const std::string& gpu_name, int gpu_index, double duration_s,
                                              const TestDurations& durations, const MemtestRunEnd& end = {});

// The ten tests, not yet seen: "TestN - description", NOT_RUN.
std::vector<MemTestDetail> newDefaultTextTestDetails();
void applyRecordedDurations(std::vector<MemTestDetail>& details, const TestDurations& durations);

// The tester's version, found line by line: the first banner ("CUDA memory
// test version 2.1", "cuda_memtest v1.4.0"; spaces and line ends may part its
// words), else, when "cuda" and "mem" occur somewhere (any case), the first
// version-like number ("1.2.3") of the output, else empty. A banner that may
// go on in the next line is held (a few short lines at most) until it can not.
class CudaMemtestVersionScanner {
 public:
  // One line, without its "\n".
  void feedLine(std::string_view line);
  // Whether a banner was found: later lines change nothing.
  bool settled() const { return banner_.has_value(); }
  // Whether lines without "cuda" still matter (to find "mem" or the first
  // number, or to go on with a held banner).
  bool wantsEveryLine() const { return !banner_ && (!held_.empty() || !mem_ || !number_); }
  // The version the lines so far show.
  std::string version() const;

 private:
  void scanBanners(std::string_view text, size_t first_cuda);

  std::optional<std::string> banner_;  // the banner's version
  std::optional<std::string> number_;  // the first version-like number
  bool cuda_ = false;
  bool mem_ = false;
  std::string held_;  // from a "cuda" whose banner may go on, to the last line's "\n"
};
// The version over a whole output, as the scanner finds it line by line.
std::string extractCudaMemtestVersion(std::string_view output);

// Reads the tester's output as it arrives and gives the pass result at its
// end: the result parseCudaMemtestOutput gives for the same text. A text
// report leaves only its findings here; an output whose first non-blank byte
// is "{" (a JSON report, which is small) is also kept whole until the end.
// Not synchronized: feed it from one thread at a time, and call finish once,
// after the last line.
class CudaMemtestOutputParser {
 public:
  CudaMemtestOutputParser();
  // One line, without its "\n".
  void feedLine(std::string_view line);
  // Any piece of the output: its complete lines go to feedLine, an unfinished
  // last line waits for the next piece (or for finish).
  void feed(std::string_view piece);
  VettrixBenchmarkResult finish(int64_t total_mib, const std::string& gpu_name, int gpu_index, double duration_s,
                                const TestDurations& durations, const MemtestRunEnd& end = {});

 private:
  struct Seen {
    bool started = false;
    bool finished = false;
    int64_t errors = 0;
    double tester_s = -1;  // the tester's own "finished in X seconds"
  };
  void textLine(std::string_view body);
  void addErrors(int64_t n);

  enum class Start { Blank, Json, Text };
  Start start_ = Start::Blank;
  std::string json_;     // the output from its first non-blank line, when that starts with "{"
  std::string partial_;  // feed's unfinished last line
  std::vector<Seen> tests_;       // by the test table's order
  int running_ = -1;              // the test started and not finished
  int last_started_ = -1;
  int64_t unattributed_ = 0;      // errors that came while no test ran
  std::string cuda_error_;        // the first "CUDA error:" text
  int cuda_error_test_ = -1;      // the test running when it came
  bool not_progressing_ = false;
  std::optional<int64_t> allocated_mb_;
  CudaMemtestVersionScanner version_;
};

// "1h5m3s", "2m0s", "45s": a duration to the nearest whole second.
std::string formatWholeSeconds(std::chrono::nanoseconds d);
// " (took 2m 5s)" or " (took 12.3s)".
std::string formatDurationLabel(std::chrono::nanoseconds d);

// The live view of one tester run: which test runs, since when, how long each
// took. All operations are safe from several threads (the output readers, the
// heartbeat, the time limit's report).
class TestProgress {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives every progress line meant for the user.
  using Sink = std::function<void(const std::string&)>;

  explicit TestProgress(Sink sink, std::function<Clock::time_point()> now = Clock::now)
      : sink_(std::move(sink)), now_(std::move(now)) {}

  // A new run: the label ("Memory Test Pass 1") and empty state.
  void setProgressContext(const std::string& label);
  // One chunk of output (may hold several "\n"-separated lines): test
  // starts and ends, and bad blocks, as the tester prints them.
  void parseTestProgress(std::string_view text);
  // "Still running <event key> (elapsed 2m0s)" for the test running longest,
  // or empty when none runs.
  std::string runningTestHeartbeatMessage();
  // Where a run stands, for the report of a run killed by its time limit:
  // "stuck in Test 7 after 41 min", "stuck after Test 5 completed",
  // "stuck before the first test".
  std::string stuckState();
  TestDurations recordedTestDurations();

 private:
  void logTerminalTestEventLocked(const std::string& event_key, const std::string& test_key,
                                  const std::string& display_name, const std::string& state);

  Sink sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::string label_;
  std::map<std::string, Clock::time_point> starts_;  // event key -> last start
  TestDurations durations_;                           // test key -> seconds
  std::map<std::string, std::string> seen_;          // event key -> RUNNING/COMPLETED/FAILED
  std::string last_finished_;                         // display number of the last finished test
  int running_test_ = -1;                             // table position of the test running now
  bool failed_before_start_ = false;                  // a bad block came while no test ran
};

}  // namespace agent::vettrix
