// The tester's output: live progress, the text and JSON reports, the version.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"
#include "benchmark/vettrix/tests/memtest_reference.h"
#include "benchmark/vettrix/memtest_parse.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string fixture(const std::string& name) {
  return agent::testing::readFixture("gpu-tools/cuda_memtest/" + name);
}

VettrixBenchmarkResult parseText(std::string_view output, const TestDurations& durations = {},
                                 const MemtestRunEnd& end = {}) {
  return parseCudaMemtestOutput(output, 1000, 4096, "NVIDIA H100 80GB HBM3", 2, 12.5, durations, end);
}

// The output handed to a parser in pieces of `size` bytes, or line by line
// without the "\n"s as the run's reader hands it over (size 0).
VettrixBenchmarkResult parseInPieces(std::string_view output, size_t size, const TestDurations& durations = {},
                                     const MemtestRunEnd& end = {}) {
  CudaMemtestOutputParser parser;
  if (size == 0) {
    std::vector<std::string_view> lines = strings::split(output, "\n");
    if (output.ends_with('\n')) lines.pop_back();  // no line after the last "\n"
    for (std::string_view line : lines) parser.feedLine(line);
  } else {
    for (size_t at = 0; at < output.size(); at += size) parser.feed(output.substr(at, size));
  }
  return parser.finish(4096, "NVIDIA H100 80GB HBM3", 2, 12.5, durations, end);
}

std::string dump(const VettrixBenchmarkResult& r) { return json::dump(Json(r)); }

// "Test4:FAIL:3" for every test that did not pass.
std::vector<std::string> notPassed(const VettrixBenchmarkResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Modules.Memory.TestDetails) {
    if (d.Status == "PASS") continue;
    out.push_back(fmt::format("{}:{}:{}", d.TestName.substr(0, d.TestName.find(' ')), d.Status, d.ErrorCount));
  }
  return out;
}

// A tester line as cuda_memtest prints it (the prefix of the captures).
std::string line(std::string_view body, std::string_view host = "larry") {
  return fmt::format("[07/25/2025 14:49:00][{}][0]:{}\n", host, body);
}

// The descriptions the tester prints (its source's, shorter than the table's).
const std::vector<std::pair<std::string, std::string>> kTests = {
    {"0", "Walking 1 bit"}, {"1", "Own address test"}, {"2", "Moving inversions, ones&zeros"},
    {"3", "Moving inversions, 8 bit pat"}, {"4", "Moving inversions, random pattern"},
    {"5", "Block move, 64 moves"}, {"6", "Moving inversions, 32 bit pat"}, {"7", "Random number sequence"},
    {"8", "Modulo 20, random pattern"}, {"10", "Memory stress test"}};

// The header of the captured Blackwell run, then every test from `first` to
// `last` (numbers) started and finished, in the captured line forms.
std::string run(std::string_view host = "larry", int last = 10) {
  std::string out;
  const std::string capture = fixture("pass-FRAGMENT__rtx-pro-6000-blackwell-open-kmod-570.124.06-1.2.3.txt");
  for (auto l : strings::split(capture, "\n")) {
    std::string_view body = memtestLineBody(l);
    if (body.starts_with("Test")) break;
    if (!l.empty()) out += line(body, host);
  }
  for (const auto& [n, d] : kTests) {
    if (std::stoi(n) > last) break;
    out += line(fmt::format("Test{} [{}]", n, d), host);
    out += line(fmt::format("Test{} finished in 1.{} seconds", n, n), host);
  }
  return out;
}

// A bad block's report on standard error, as the tester's error_checking prints it.
std::string badBlock(int errors, std::string_view kernel = "move_inv_readwrite") {
  std::string out = line("ERROR: NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  Thu Feb 22 01:44:30 UTC 2024");
  out += line("ERROR: The unit serial number is 1652323010001");
  out += line(fmt::format("ERROR: ({}) {} errors found in block 0", kernel, errors));
  out += line("ERROR: the last 1 error addresses are:\t0x7f3a00000000 ");
  out += line("ERROR: 0th error, expected value=0x00000000, current value=0x00000400, diff=0x00000400 "
              "(second_read=0x00000400, expect=0x00000000, diff with expected value=0x00000400)");
  return out;
}

std::vector<std::string> notRunFrom(int first) {
  std::vector<std::string> out;
  for (const auto& [n, d] : kTests) {
    if (std::stoi(n) >= first) out.push_back(fmt::format("Test{}:NOT_RUN:0", n));
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

MemtestRunEnd exited(int status) { return MemtestRunEnd{status, ""}; }

TEST(TextReport, VerdictFromTheTestersLinesAndExitStatus) {
  struct Case {
    std::string name;
    std::string output;
    MemtestRunEnd end;
    std::string status;
    int64_t errors;
    std::vector<std::string> not_passed;
    std::string reason;  // part of the failure reason; empty: none
  };
  const std::string start4 = line("Test4 [Moving inversions, random pattern]");
  const std::string start6 = line("Test6 [Moving inversions, 32 bit pat]");
  const std::vector<Case> cases = {
      {"every test finished, status 0", run(), exited(0), "PASS", 0, {}, ""},
      {"bad block in Test4, --exit_on_error's status 255", run("larry", 3) + start4 + badBlock(3), exited(255), "FAIL",
       3, joined({"Test4:FAIL:3"}, notRunFrom(5)), "3 memory errors in Test4 (Moving inversions, random pattern)"},
      {"the report on standard error before Test4's start line", run("larry", 3) + badBlock(3) + start4, exited(255),
       "FAIL", 3, joined({"Test4:FAIL:3"}, notRunFrom(5)), "in Test4"},
      {"two bad blocks in one test add up", run("larry", 3) + start4 + badBlock(3) + badBlock(4), exited(255), "FAIL",
       7, joined({"Test4:FAIL:7"}, notRunFrom(5)), "7 memory errors"},
      {"errors without --exit_on_error: status 0 after errors", run("larry", 1) + line("Test2 [Moving inversions, ones&zeros]") +
       badBlock(2, "test0 on global address") + line("Test2 finished in 2.1 seconds") + line("main thread: Program exits"),
       exited(0), "FAIL", 2, joined({"Test2:FAIL:2"}, notRunFrom(3)), "2 memory errors in Test2"},
      {"CUDA error in Test6 (cudaErrorInvalidValue)",
       run("larry", 5) + start6 + line("ERROR: CUDA error: invalid argument, line 299, file /x/cuda_memtest.cu") +
           line("ERROR: CUDA error: invalid argument, line 299, file /x/cuda_memtest.cu"),
       exited(1), "ERROR", 0, joined({"Test6:ERROR:0"}, notRunFrom(7)),
       "CUDA error in Test6 (exit status 1): invalid argument, line 299"},
      {"CUDA error before the first test", fixture("cuda-error-initialization__gpu07-1.2.3.txt"), exited(3), "ERROR", 0,
       notRunFrom(0), "CUDA error before the first test (exit status 3): initialization error"},
      {"a CUDA error line without its prefix", "ERROR: CUDA error: all CUDA-capable devices are busy or unavailable, line 148\n",
       exited(46), "ERROR", 0, notRunFrom(0), "devices are busy"},
      {"unknown error at line 299 carries the hint",
       run("larry", 2) + line("Test3 [Moving inversions, 8 bit pat]") +
           line("ERROR: CUDA error: unknown error, line 299, file /x/cuda_memtest.cu"),
       exited(231), "ERROR", 0, joined({"Test3:ERROR:0"}, notRunFrom(4)), "set DEBUG_VETTRIX_DISABLE_MEMTEST=1"},
      {"empty output, status 0", "", exited(0), "ERROR", 0, notRunFrom(0), "printed nothing"},
      {"only the header, status 0", run("larry", -1), exited(0), "ERROR", 0, notRunFrom(0), "finished no test"},
      {"cut short after Test5, status 0", run("larry", 5), exited(0), "ERROR", 0, notRunFrom(6),
       "ended without finishing Test6, Test7, Test8, Test10"},
      {"threads not progressing in Test7",
       run("larry", 6) + line("Test7 [Random number sequence]") +
           line("ERROR: Some GPU threads are not progressing (healthy_threads=0, num_gpus=1)"),
       exited(255), "ERROR", 0, joined({"Test7:ERROR:0"}, notRunFrom(8)), "not progressing"},
      {"status 255 without a report", run("larry", 3) + start4, exited(255), "ERROR", 0,
       joined({"Test4:ERROR:0"}, notRunFrom(5)), "exited with status 255 in Test4 without reporting memory errors"},
      {"general failure, status 25", run("larry", 0), exited(25), "ERROR", 0, notRunFrom(1), "status 25"},
      {"ended by a signal", run("larry", 2), MemtestRunEnd{0, "ended by signal: segmentation fault"}, "ERROR", 0,
       notRunFrom(3), "cuda_memtest ended by signal"},
      {"host names are only names", run("tokyo-failover-error"), exited(0), "PASS", 0, {}, ""},
      {"the --monitor_temp prefix", [] {
         std::string out;
         const std::string text = run();
         for (auto l : strings::split(text, "\n")) {
           if (!l.empty()) out += std::string(l).replace(l.find("]:"), 2, "][45 C]:") + "\n";
         }
         return out;
       }(), exited(0), "PASS", 0, {}, ""},
      {"CRLF line ends", [] {
         std::string out;
         const std::string text = run();
         for (auto l : strings::split(text, "\n")) {
           if (!l.empty()) out += std::string(l) + "\r\n";
         }
         return out;
       }(), exited(0), "PASS", 0, {}, ""},
      {"summary lines the tester never prints mean nothing", run() + "Test 4 FAILED (3 errors)\nTotal errors: 7\n",
       exited(0), "PASS", 0, {}, ""},
      {"a bad block's line without a number", run("larry", 3) + start4 + line("ERROR: (move_inv_read) many errors found in block 0"),
       exited(255), "ERROR", 0, joined({"Test4:ERROR:0"}, notRunFrom(5)), "status 255"},
  };
  for (const auto& c : cases) {
    auto r = parseText(c.output, {}, c.end);
    EXPECT_EQ(r.Summary.TestStatus, c.status) << c.name;
    EXPECT_EQ(r.Modules.Memory.Status, c.status) << c.name;
    EXPECT_EQ(r.Summary.ErrorCount, c.errors) << c.name;
    EXPECT_EQ(notPassed(r), c.not_passed) << c.name;
    EXPECT_EQ(r.Modules.Memory.TestDetails.size(), 10u) << c.name;
    if (c.reason.empty()) {
      EXPECT_THAT(r.Summary.FailureReasons, IsEmpty()) << c.name;
    } else {
      ASSERT_EQ(r.Summary.FailureReasons.size(), 1u) << c.name;
      EXPECT_THAT(r.Summary.FailureReasons[0], HasSubstr(c.reason)) << c.name;
      if (c.status == "ERROR") {
        EXPECT_THAT(r.Summary.FailureReasons[0], HasSubstr("memory could not be tested")) << c.name;
      }
    }
    for (size_t size : {0, 1, 7, 4096}) {
      EXPECT_EQ(dump(parseInPieces(c.output, size, {}, c.end)), dump(r)) << c.name << " / " << size;
    }
  }
}

TEST(TextReport, TestedMemoryDurationsAndTheRun) {
  auto r = parseText(run(), {{"Test10", 29.8}, {"Test0", 1.5}});
  ASSERT_EQ(r.Modules.Memory.TestDetails.size(), 10u);
  EXPECT_EQ(r.Modules.Memory.TestDetails[0].TestName, "Test0 - Walking 1 bit");
  EXPECT_EQ(r.Modules.Memory.TestDetails[0].DurationSec, 1.5);  // measured, where measured
  EXPECT_EQ(r.Modules.Memory.TestDetails[9].TestName, "Test10 - Memory stress test");
  EXPECT_EQ(r.Modules.Memory.TestDetails[9].DurationSec, 29.8);
  EXPECT_DOUBLE_EQ(r.Modules.Memory.TestDetails[5].DurationSec, 1.5);  // else the tester's "finished in 1.5 seconds"
  EXPECT_EQ(r.Modules.Memory.TestedMB, 4222);                          // "Allocated 4222 MB"
  EXPECT_EQ(r.Modules.Memory.CudaMemtestVersion, "1.2.3");
  EXPECT_EQ(r.Modules.Memory.TotalMemoryMB, 4096);
  EXPECT_EQ(r.Summary.TestDurationSec, 12.5);
  EXPECT_EQ(r.GPUIndex, 2);
  EXPECT_EQ(r.GPUModel, "NVIDIA H100 80GB HBM3");
  ASSERT_TRUE(r.Modules.Events.AbnormalEvents && r.Modules.Events.WarningEvents);
  EXPECT_THAT(*r.Modules.Events.AbnormalEvents, IsEmpty());

  // The stress capture runs Test10 alone: the other tests never ran.
  auto stress = parseText(fixture("stress-1.2.3-rtx3070ti-driver515.txt"));
  EXPECT_EQ(stress.Modules.Memory.TestDetails[9].Status, "PASS");
  EXPECT_EQ(stress.Modules.Memory.TestedMB, 7812);
  EXPECT_EQ(stress.Summary.TestStatus, "ERROR");
  EXPECT_EQ(notPassed(stress).size(), 9u);
}

TEST(TextReport, LargeAndGarbledOutputNeverBreaksTheParser) {
  // 100 MB of clean runs with one bad block at the very end.
  std::string one = run();
  std::string big;
  big.reserve(100u << 20);
  while (big.size() < (100u << 20)) big += one;
  big += line("Test4 [Moving inversions, random pattern]") + badBlock(2);
  big.pop_back();  // no newline
  auto r = parseText(big, {}, exited(255));
  EXPECT_EQ(r.Summary.TestStatus, "FAIL");
  EXPECT_EQ(r.Modules.Memory.TestDetails[4].ErrorCount, 2);

  // Binary garbage with NULs, lone high bytes and line fragments cut at every place.
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < (1 << 20); ++i) noise.push_back(static_cast<char>(rng() & 0xff));
  using namespace std::string_view_literals;
  noise += "\xff\xfe[a][b][0]:ERROR: (x) 99999999999999999999 errors found in block\0 1 Test4 [\n[][][]:Test10 finished in 9."sv;
  for (size_t cut = 0; cut < 60; ++cut) {
    auto g = parseText(std::string_view(noise).substr(noise.size() - cut));
    EXPECT_EQ(g.Modules.Memory.TestDetails.size(), 10u);
    EXPECT_GE(g.Summary.ErrorCount, 0);
  }
  auto g = parseText(noise);
  EXPECT_EQ(g.Modules.Memory.TestDetails.size(), 10u);
  EXPECT_NE(g.Summary.TestStatus, "PASS");
}

TEST(LineBody, AfterThePrefixOnly) {
  EXPECT_EQ(memtestLineBody("[07/25/2025 14:49:00][larry][0]:Test0 [Walking 1 bit]"), "Test0 [Walking 1 bit]");
  EXPECT_EQ(memtestLineBody("[07/25/2025 14:49:00][larry][0][51 C]:Test0 [Walking 1 bit]"), "Test0 [Walking 1 bit]");
  EXPECT_EQ(memtestLineBody("[07/25/2025 14:49:00][ok][0]:x]:y\r"), "x]:y");
  EXPECT_EQ(memtestLineBody("ERROR: CUDA error: x"), "ERROR: CUDA error: x");
  EXPECT_EQ(memtestLineBody("[a][b]:two fields"), "[a][b]:two fields");
  EXPECT_EQ(memtestLineBody("[unclosed"), "[unclosed");
  // Fields of any width, a bracket where the date's end would be included.
  EXPECT_EQ(memtestLineBody("[a][bbbbbbbbbbbbbbbb][0]:x"), "x");
  EXPECT_EQ(memtestLineBody("[a][b][c][d][e]:five fields"), "[a][b][c][d][e]:five fields");
  EXPECT_EQ(memtestLineBody("[07/25/2025 14:49:00][h]:two"), "[07/25/2025 14:49:00][h]:two");
  EXPECT_EQ(memtestLineBody(""), "");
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
    auto r = parseText(doc + "\n" + run("larry", 3) + line("Test4 [Moving inversions, random pattern]") + badBlock(3),
                       {}, exited(255));
    EXPECT_EQ(notPassed(r), joined({"Test4:FAIL:3"}, notRunFrom(5))) << doc;
    auto alone = parseText(doc);
    EXPECT_EQ(alone.Summary.TestStatus, "ERROR") << doc;  // a text that shows no test: nothing was tested
    EXPECT_EQ(alone.Modules.Memory.TotalMemoryMB, 4096) << doc;
  }
}

TEST(JSONReport, AnAbnormalEndIsNoPass) {
  const std::string doc = R"({"test_results": [], "summary": {"total_errors": 0, "total_duration": 1, "overall_status": "PASS"},
      "memory": {"tested_mb": 1000, "total_mb": 81559}})";
  EXPECT_EQ(parseText(doc).Summary.TestStatus, "PASS");
  EXPECT_EQ(parseText(doc).Modules.Memory.TestedMB, 1000);
  auto crashed = parseText(doc, {}, exited(2));
  EXPECT_EQ(crashed.Summary.TestStatus, "ERROR");
  EXPECT_THAT(crashed.Summary.FailureReasons, ElementsAre(HasSubstr("exited with status 2")));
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
  const std::string report = R"({"summary": {"overall_status": "Degraded", "total_errors": 2},
 "test_results": [{"test_name": "Stress", "status": "bad", "errors": 2, "duration": 1}]})";
  const std::vector<std::string> outputs = {
      run(), fixture("cuda-error-initialization__gpu07-1.2.3.txt"), "\n \n  " + report + "\n", report,
      report + "\n" + run(), "x\n" + report, "{ not json\n" + run("larry", 4), "\n\n \n", ""};
  const TestDurations durations = {{"Test3", 1.25}};
  for (const auto& output : outputs) {
    const auto whole = parseText(output, durations, exited(0));
    for (size_t size : {0, 1, 2, 5, 64, 4096}) {
      EXPECT_EQ(dump(parseInPieces(output, size, durations, exited(0))), dump(whole)) << output << " / " << size;
    }
  }
  EXPECT_EQ(parseText("\n \n  " + report + "\n").Summary.TestStatus, "Degraded");
  EXPECT_EQ(parseText(report + "\n" + run()).Summary.TestStatus, "PASS");  // a report followed by text is text
}

// A clock the test moves by hand.
struct ManualClock {
  TestProgress::Clock::time_point now{};
  std::function<TestProgress::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(Progress, StartsEndsAndTimesTestsFromTheTestersLines) {
  ManualClock clock;
  std::vector<std::string> lines;
  TestProgress p([&](const std::string& l) { lines.push_back(l); }, clock.fn());
  p.setProgressContext("Memory Test Pass 1");
  p.parseTestProgress(line("Test6 [Moving inversions, 32 bit pat]"));
  clock.now += 30s;
  p.parseTestProgress(line("Test6 [Moving inversions, 32 bit pat]"));  // seen again: timer restarts, no line
  clock.now += 65s;
  EXPECT_EQ(p.runningTestHeartbeatMessage(), "Still running Memory Test Pass 1:Test6 (elapsed 1m5s)");
  EXPECT_EQ(p.stuckState(), "stuck in Test 6 after 1 min");
  p.parseTestProgress(line("Test6 finished in 95.0 seconds") + line("Test7 [Random number sequence]"));
  p.parseTestProgress(badBlock(3));
  p.parseTestProgress(line("Test9 [no such test]") + line("Test09 [Walking 1 bit]") + "\n\n");
  // Words of the tester's that name no start or end, and words of a host name.
  p.parseTestProgress(line("Test10 with pattern=0x10a8a7b723cac6bc", "tokyo-failover") +
                      line("Test 5 took 12s ok done") + "Test 4 FAILED\n");
  EXPECT_THAT(lines, ElementsAre("Running Test 6 - Moving inversions, 32 bit pattern - Memory Test Pass 1",
                                 "Note: Test 6 (Moving inversions, 32 bit pattern) typically takes longer than other tests.",
                                 "Test 6 - Moving inversions, 32 bit pattern - Memory Test Pass 1 - Completed (took 1m 5s)",
                                 "Running Test 7 - Random number sequence - Memory Test Pass 1",
                                 "Test 7 - Random number sequence - Memory Test Pass 1 - Failed (took 0.0s)"));
  EXPECT_EQ(p.recordedTestDurations(), (TestDurations{{"Test6", 65.0}, {"Test7", 0.0}}));
  EXPECT_EQ(p.runningTestHeartbeatMessage(), "");
  EXPECT_EQ(p.stuckState(), "stuck after Test 7 completed");

  // A bad block reported before its test's start line fails that test.
  lines.clear();
  p.setProgressContext("");
  EXPECT_EQ(p.stuckState(), "stuck before the first test");
  p.parseTestProgress(badBlock(1));
  p.parseTestProgress(line("Test0 [Walking 1 bit]"));
  EXPECT_THAT(lines, ElementsAre("Running Test 0 - Walking 1 bit", "Test 0 - Walking 1 bit - Failed (took 0.0s)"));

  lines.clear();
  p.setProgressContext("");
  p.parseTestProgress(line("Test0 [Walking 1 bit]", "tokyo-1"));
  clock.now += 1500ms;
  EXPECT_EQ(p.stuckState(), "stuck in Test 0 after 2s");
  p.parseTestProgress(line("Test0 finished in 1.5 seconds", "failover-2"));
  EXPECT_THAT(lines, ElementsAre("Running Test 0 - Walking 1 bit", "Test 0 - Walking 1 bit - Completed (took 1.5s)"));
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
