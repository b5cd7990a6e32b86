// The tester's output: live progress, the text and JSON reports, the version.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"
#include "vettrix/tests/memtest_reference.h"
#include "vettrix/memtest_parse.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string fixture(const std::string& name) {
  return agent::testing::readFixture("gpu-tools/cuda_memtest/" + name);
}

VettrixBenchmarkResult parseText(std::string_view output, const TestDurations& durations = {}) {
  return parseCudaMemtestOutput(output, 1000, 4096, "NVIDIA H100 80GB HBM3", 2, 12.5, durations);
}

// The output handed to a parser in pieces of `size` bytes, or line by line
// without the "\n"s as the run's reader hands it over (size 0).
VettrixBenchmarkResult parseInPieces(std::string_view output, size_t size, const TestDurations& durations = {}) {
  CudaMemtestOutputParser parser;
  if (size == 0) {
    std::vector<std::string_view> lines = strings::split(output, "\n");
    if (output.ends_with('\n')) lines.pop_back();  // no line after the last "\n"
    for (std::string_view line : lines) parser.feedLine(line);
  } else {
    for (size_t at = 0; at < output.size(); at += size) parser.feed(output.substr(at, size));
  }
  return parser.finish(4096, "NVIDIA H100 80GB HBM3", 2, 12.5, durations);
}

std::string dump(const VettrixBenchmarkResult& r) { return json::dump(Json(r)); }

std::vector<std::string> failed(const VettrixBenchmarkResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Modules.Memory.TestDetails) {
    if (d.Status != "PASS") out.push_back(d.TestName.substr(0, d.TestName.find(' ')) + ":" + d.Status);
  }
  return out;
}

TEST(HasDelimitedTestKey, NamesATestOnlyWithADelimiterAfterItsNumber) {
  struct Case {
    std::string line;
    std::string key;
    bool names;
  };
  const std::vector<Case> cases = {
      {"test 10 failed", "test10", true},
      {"test 10 failed", "test1", false},  // the number goes on: test 10, not test 1
      {"test 1 failed", "test1", true},
      {"test 1", "test1", true},           // end of line
      {"test:1 failed", "test1", true},
      {"test:10 failed", "test1", false},
      {"test:1x failed", "test1", false},
      {"test[1] failed", "test1", true},
      {"test[10] failed", "test1", false},
      {"test 1] failed", "test1", true},
      {"test1: failed", "test1", true},
      {"test1 failed", "test1", true},
      {"test1[x] failed", "test1", true},
      {"test10: failed", "test1", false},
      {"gpu test4 failed", "test4", true},
      {"gpu test40 failed", "test4", false},
      {"gpu test4", "test4", true},
      {"test 2 failed, test 1 ok", "test1", true},  // every occurrence is looked at
      {"latest 1 failed", "test1", true},          // no delimiter is asked for before "test"
      {"[0]:test4 failed", "test4", false},        // only the forms above name a test
  };
  for (const auto& c : cases) EXPECT_EQ(hasDelimitedTestKey(c.line, c.key), c.names) << c.line << " / " << c.key;
}

TEST(TextReport, FailuresTotalsAndDefaults) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> failed;
    int64_t errors;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"clean run", "Test0 [Walking 1 bit]\nTest0 finished in 1.4 seconds\n", {}, 0, "PASS"},
      {"test 10 fails alone", "Test 10 FAILED\n", {"Test10:FAIL"}, 1, "FAIL"},
      {"test 4 named with FAILED", "Test 4 FAILED (3 errors)\n", {"Test4:FAIL"}, 1, "FAIL"},
      {"total alone", "Total errors: 7\n", {}, 7, "FAIL"},
      {"total beside a failed test", "Test 4 FAILED\nTotal errors: 7\n", {"Test4:FAIL"}, 7, "FAIL"},
      {"later total wins", "Total errors: 7\ntotal ERRORS : 3\n", {}, 3, "FAIL"},
      {"negative total ignored", "Test 4 FAILED\nTest 6 FAILED\nTotal errors: -2\n", {"Test4:FAIL", "Test6:FAIL"}, 2,
       "FAIL"},
      {"zero total wins over failed lines", "Test 4 FAILED\nTotal errors: 0\n", {"Test4:FAIL"}, 0, "PASS"},
      {"total not a number", "Total errors: many\n", {}, 0, "PASS"},
      {"ERROR names a test", "ERROR in test:7 block 3\n", {"Test7:FAIL"}, 1, "FAIL"},
      {"lower-case error alone is no failure", "test 7 had an error\n", {}, 0, "PASS"},
      {"fail in any case", "Test 8 Fail\n", {"Test8:FAIL"}, 1, "FAIL"},
      {"test 9 does not exist", "Test 9 FAILED\n", {}, 0, "PASS"},
      {"no newline at the end", "Test 3 FAILED", {"Test3:FAIL"}, 1, "FAIL"},
      {"carriage returns", "Test 3 FAILED\r\nTotal errors: 5\r\n", {"Test3:FAIL"}, 5, "FAIL"},
      {"CUDA error without a test", fixture("cuda-error-initialization__gpu07-1.2.3.txt"), {}, 0, "PASS"},
      {"empty", "", {}, 0, "PASS"},
  };
  for (const auto& c : cases) {
    auto r = parseText(c.output);
    EXPECT_EQ(failed(r), c.failed) << c.name;
    EXPECT_EQ(r.Summary.ErrorCount, c.errors) << c.name;
    EXPECT_EQ(r.Summary.TestStatus, c.status) << c.name;
    EXPECT_EQ(r.Modules.Memory.TestDetails.size(), 10u) << c.name;
  }
}

TEST(TextReport, DefaultTableCarriesMeasuredDurationsAndTheRun) {
  auto r = parseText(fixture("stress-1.2.3-rtx3070ti-driver515.txt"), {{"Test10", 29.8}, {"Test0", 1.5}});
  ASSERT_EQ(r.Modules.Memory.TestDetails.size(), 10u);
  EXPECT_EQ(r.Modules.Memory.TestDetails[0].TestName, "Test0 - Walking 1 bit");
  EXPECT_EQ(r.Modules.Memory.TestDetails[0].DurationSec, 1.5);
  EXPECT_EQ(r.Modules.Memory.TestDetails[9].TestName, "Test10 - Memory stress test");
  EXPECT_EQ(r.Modules.Memory.TestDetails[9].DurationSec, 29.8);
  EXPECT_EQ(r.Modules.Memory.TestDetails[5].DurationSec, 0);
  EXPECT_EQ(r.Modules.Memory.CudaMemtestVersion, "1.2.3");
  EXPECT_EQ(r.Modules.Memory.TotalMemoryMB, 4096);
  EXPECT_EQ(r.Summary.TestDurationSec, 12.5);
  EXPECT_EQ(r.GPUIndex, 2);
  EXPECT_EQ(r.GPUModel, "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(r.Summary.TestStatus, "PASS");
  ASSERT_TRUE(r.Modules.Events.AbnormalEvents && r.Modules.Events.WarningEvents);
  EXPECT_THAT(*r.Modules.Events.AbnormalEvents, IsEmpty());
}

TEST(TextReport, LargeAndGarbledOutputNeverBreaksTheParser) {
  // 100 MB of a clean run with one failure at the very end.
  std::string run = fixture("stress-1.2.3-rtx3070ti-driver515.txt");
  std::string big;
  big.reserve(100u << 20);
  while (big.size() < (100u << 20)) big += run;
  big += "Test 6 FAILED";  // no newline
  auto r = parseText(big);
  EXPECT_EQ(failed(r), std::vector<std::string>{"Test6:FAIL"});

  // Binary garbage with NULs, lone high bytes and "fail"/"rror" fragments cut at every place.
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < (1 << 20); ++i) noise.push_back(static_cast<char>(rng() & 0xff));
  using namespace std::string_view_literals;
  noise += "\xff\xfe" "FAIL\0ED rror test\0 1 ERRO"sv;
  for (size_t cut = 0; cut < 40; ++cut) {
    auto g = parseText(std::string_view(noise).substr(noise.size() - cut));
    EXPECT_EQ(g.Modules.Memory.TestDetails.size(), 10u);
  }
  auto g = parseText(noise);
  EXPECT_EQ(g.Modules.Memory.TestDetails.size(), 10u);
  EXPECT_GE(g.Summary.ErrorCount, 0);
}

TEST(JSONReport, UsedUnchangedWhenItHasTheReportsShape) {
  const std::string doc = R"({"test_results": [{"test_name": "Walking ones", "status": "passed", "errors": 0, "duration": 1.25},
      {"test_name": "Stress", "status": "bad", "errors": 3, "duration": 2}],
      "summary": {"total_errors": 3, "total_duration": 3.25, "overall_status": "Degraded"},
      "memory": {"tested_mb": 1000, "total_mb": 81559}, "version": "2.0.0"})";
  auto r = parseText(doc);
  EXPECT_EQ(r.Summary.TestStatus, "Degraded");
  EXPECT_EQ(r.Summary.ErrorCount, 3);
  EXPECT_EQ(r.Summary.TestDurationSec, 3.25);
  EXPECT_EQ(r.Modules.Memory.TotalMemoryMB, 81559);
  EXPECT_EQ(r.Modules.Memory.CudaMemtestVersion, "2.0.0");
  ASSERT_EQ(r.Modules.Memory.TestDetails.size(), 2u);
  EXPECT_EQ(r.Modules.Memory.TestDetails[1].TestName, "Stress");
  EXPECT_EQ(r.Modules.Memory.TestDetails[1].Status, "bad");
  EXPECT_EQ(r.Modules.Memory.TestDetails[1].ErrorCount, 3);
  EXPECT_EQ(r.GPUIndex, 2);
}

TEST(JSONReport, WrongShapesFallBackToTheTextRules) {
  const std::vector<std::string> docs = {
      R"({})",                                                    // no summary
      R"({"summary": {"total_errors": 1}})",                      // no status
      R"({"summary": {"overall_status": 5}})",                    // status of another type
      R"({"summary": {"overall_status": "PASS", "total_errors": "x"}})",
      R"({"summary": {"overall_status": "PASS", "total_errors": 1.5}})",
      R"({"summary": {"overall_status": "PASS"}, "test_results": {"a": 1}})",
      R"({"summary": {"overall_status": "PASS"}, "test_results": [1, 2]})",
      R"({"summary": {"overall_status": "PASS"}, "memory": [1]})",
      R"({"summary": {"overall_status": "PASS"}, "version": 3})",
      R"([{"summary": {"overall_status": "PASS"}}])",
      R"({"summary": {"overall_status": "PASS"})",  // cut short
  };
  for (const auto& doc : docs) {
    auto r = parseText(doc + "\nTest 4 FAILED\n");
    EXPECT_EQ(failed(r), std::vector<std::string>{"Test4:FAIL"}) << doc;
    EXPECT_EQ(r.Modules.Memory.TestDetails.size(), 10u) << doc;
    auto alone = parseText(doc);
    EXPECT_EQ(alone.Summary.TestStatus, "PASS") << doc;
    EXPECT_EQ(alone.Modules.Memory.TotalMemoryMB, 4096) << doc;
  }
}

TEST(Version, FromTheBannerOrANumberNearCudaAndMem) {
  struct Case {
    std::string output;
    std::string version;
  };
  const std::vector<Case> cases = {
      {fixture("pass-FRAGMENT__gtx1050ti-device1-no-nvml-460.32.03-1.2.3.txt"), "1.2.3"},
      {fixture("cuda-error-busy-FRAGMENT__hemera-k80-1.2.3.txt"), ""},
      {"cuda_memtest v1.4.0-rc1", "1.4.0-rc1"},
      {"CUDA Memory Test version 2.1", "2.1"},
      {"cuda_memtest: unrecognized option '--version'", ""},
      {"no tester here 1.2.3", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractCudaMemtestVersion(c.output), c.version) << c.output;
}

TEST(Version, LineByLineAsOverTheWholeOutput) {
  // A banner may go on over line ends only where it has spaces.
  struct Case {
    std::string name;
    std::string output;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"the real banner is none: the first number", fixture("stress-1.2.3-rtx3070ti-driver515.txt"), "1.2.3"},
      {"v, then the number on the next line", "cuda_memtest v\n2.0\n", "2.0"},
      {"memory and test on two lines", "0.1 CUDA memory\ntest 3.1", "3.1"},
      {"every word on its own line, blank lines between", "0.1 cuda\n\n  \n\t\r\nmemory\r\n\r\ntest\nversion\n\n4.0.1\n",
       "4.0.1"},
      {"_memtest, v and the number on three lines", "0.1 x cuda_memtest\nv\n5.5", "5.5"},
      {"a start that goes nowhere, then a banner", "0.1 cuda memory\nfoo 1.0\ncuda_memtest 6.0\n", "6.0"},
      {"a held banner before a later one", "cuda_memtest\n v2.0 cuda_memtest 3.0", "2.0"},
      {"the second cuda of a line", "0.1 cuda cuda_memtest 1.1", "1.1"},
      {"a held cuda, then a banner's line", "0.1 cuda\ncuda_memtest 8.0", "8.0"},
      {"CRLF line ends", "0.1 cuda memory test\r\n9.2\r\n", "9.2"},
      {"held to the end: the first number", "1.0 mem\ncuda memory test\n\n", "1.0"},
      {"a word parted by a line end", "0.5 cuda_mem\ntest 7.0\n", "0.5"},
      {"version parted by a line end", "3.3 cuda memory test ver\nsion 2.5", "3.3"},
      {"a folded letter in the banner", "0.1 cuda memory te\xC5\xBFt\n3.3", "3.3"},
      {"the number needs cuda", "mem 1.5\n", ""},
      {"cuda and mem on other lines than the number", "version 0.9\ncuda\nmem", "0.9"},
      {"no number at all", "cuda_memtest version\n", ""},
      {"a banner's number with letters", "CUDA_MEMTEST V10rc-1+x", "10rc-1+x"},
      {"starts like JSON, is text", "{ cuda_memtest\nv 3.4", "3.4"},
      {"empty", "", ""},
      {"blank lines", "\n \n\r\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference::cudaMemtestVersion(c.output), c.version) << c.name;
    EXPECT_EQ(extractCudaMemtestVersion(c.output), c.version) << c.name;
    for (size_t size : {0, 1, 3, 1000}) {
      EXPECT_EQ(parseInPieces(c.output, size).Modules.Memory.CudaMemtestVersion, c.version) << c.name << " / " << size;
    }
  }
}

TEST(LineByLine, AnyPiecesGiveTheWholeOutputsResult) {
  struct Case {
    std::string name;
    std::string output;
    std::string status;
    int64_t errors;
  };
  const std::string report = R"({"summary": {"overall_status": "Degraded", "total_errors": 2},
 "test_results": [{"test_name": "Stress", "status": "bad", "errors": 2, "duration": 1}]})";
  const std::vector<Case> cases = {
      {"a clean run", fixture("pass-FRAGMENT__rtx-pro-6000-blackwell-open-kmod-570.124.06-1.2.3.txt"), "PASS", 0},
      {"a CUDA error", fixture("cuda-error-initialization__gpu07-1.2.3.txt"), "PASS", 0},
      {"CRLF, a total", "Test 4 FAILED\r\nTotal errors: 7\r\n", "FAIL", 7},
      {"no newline at the end", "Test 10 FAILED\nTest 6 fail\nTotal errors: -2", "FAIL", 2},
      {"a JSON report after blank lines", "\n \n  " + report + "\n", "Degraded", 2},
      {"a JSON report without a newline", report, "Degraded", 2},
      {"a report followed by text is text", report + "\nTest 3 FAILED\n", "FAIL", 1},
      {"text before a report", "x\n" + report, "PASS", 0},
      {"starts like JSON, is text", "{ not json\nTest 3 FAILED\nTotal errors: 5\ncuda_memtest v\n2.0\n", "FAIL", 5},
      {"blank lines only", "\n\n \n", "PASS", 0},
      {"empty", "", "PASS", 0},
  };
  const TestDurations durations = {{"Test3", 1.25}};
  for (const auto& c : cases) {
    const auto whole = parseText(c.output, durations);
    EXPECT_EQ(whole.Summary.TestStatus, c.status) << c.name;
    EXPECT_EQ(whole.Summary.ErrorCount, c.errors) << c.name;
    for (size_t size : {0, 1, 2, 5, 64, 4096}) {
      EXPECT_EQ(dump(parseInPieces(c.output, size, durations)), dump(whole)) << c.name << " / " << size;
    }
    if (c.status == "Degraded") continue;  // the rest holds for text reports
    const auto ref = reference::textReport(c.output);
    EXPECT_EQ(whole.Summary.ErrorCount, ref.total && *ref.total >= 0 ? *ref.total : int64_t(failed(whole).size()))
        << c.name;
    auto expected = ref.details;
    applyRecordedDurations(expected, durations);
    EXPECT_EQ(json::dump(Json(whole.Modules.Memory.TestDetails)), json::dump(Json(expected))) << c.name;
  }
}

// A clock the test moves by hand.
struct ManualClock {
  TestProgress::Clock::time_point now{};
  std::function<TestProgress::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(Progress, StartsEndsAndTimesTests) {
  ManualClock clock;
  std::vector<std::string> lines;
  TestProgress p([&](const std::string& l) { lines.push_back(l); }, clock.fn());
  p.setProgressContext("Memory Test Pass 1");
  p.parseTestProgress("[09/19/2022 17:58:30][rapture][0]:Test6 [Moving inversions, 32 bit pattern]");
  clock.now += 30s;
  p.parseTestProgress("[09/19/2022 17:58:30][rapture][0]:Test6 running");  // restarts the timer, no line
  clock.now += 65s;
  EXPECT_EQ(p.runningTestHeartbeatMessage(), "Still running Memory Test Pass 1:Test6 (elapsed 1m5s)");
  EXPECT_EQ(p.stuckState(), "stuck in Test 6 after 1 min");
  p.parseTestProgress("Test6 finished in 95.0 seconds\nTest 5 took 12s");
  p.parseTestProgress("Test 4 FAILED");
  p.parseTestProgress("Test 9 [no such test]\nTest 09 running\n\n");
  EXPECT_THAT(lines, ElementsAre("Running Test 6 - Moving inversions, 32 bit pattern - Memory Test Pass 1",
                                 "Note: Test 6 (Moving inversions, 32 bit pattern) typically takes longer than other tests.",
                                 "Test 6 - Moving inversions, 32 bit pattern - Memory Test Pass 1 - Completed (took 1m 5s)",
                                 "Test 5 - Block move, 64 moves - Memory Test Pass 1 - Completed",
                                 "Test 4 - Moving inversions, random pattern - Memory Test Pass 1 - Failed"));
  EXPECT_EQ(p.recordedTestDurations(), (TestDurations{{"Test6", 65.0}}));
  EXPECT_EQ(p.runningTestHeartbeatMessage(), "");
  EXPECT_EQ(p.stuckState(), "stuck after Test 4 completed");

  p.setProgressContext("");
  EXPECT_EQ(p.stuckState(), "stuck before the first test");
  p.parseTestProgress("Test0 [Walking 1 bit]");
  clock.now += 1500ms;
  EXPECT_EQ(p.stuckState(), "stuck in Test 0 after 2s");
  p.parseTestProgress("Test0 finished in 1.5 seconds");
  EXPECT_EQ(lines.back(), "Test 0 - Walking 1 bit - Completed (took 1.5s)");
  EXPECT_EQ(p.recordedTestDurations(), (TestDurations{{"Test0", 1.5}}));
}

TEST(Progress, DurationTexts) {
  EXPECT_EQ(formatDurationLabel(12300ms), " (took 12.3s)");
  EXPECT_EQ(formatDurationLabel(60s), " (took 1m 0s)");
  EXPECT_EQ(formatDurationLabel(3725s), " (took 62m 5s)");
  EXPECT_EQ(formatWholeSeconds(45400ms), "45s");
  EXPECT_EQ(formatWholeSeconds(3903s), "1h5m3s");
  EXPECT_EQ(formatWholeSeconds(0s), "0s");
}

}  // namespace
}  // namespace agent::vettrix
