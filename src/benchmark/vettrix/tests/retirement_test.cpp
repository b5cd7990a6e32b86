// Page retirement and remapped rows, grades, memory capacity, the thermal
// phase's failure maps; the results' aggregation and shapes.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "gpu/tests/test_support.h"
#include "benchmark/partial_result.h"
#include "config/audit_settings.h"
#include "config/settings.h"
#include "util/fs.h"
#include "util/strings.h"
#include "benchmark/vettrix/vettrix.h"

namespace agent::vettrix {
namespace {

using ::testing::HasSubstr;
using agent::testing::ScopedEnv;

std::string smiFixture(const std::string& name) {
  return agent::testing::readFixture("gpu-tools/nvidia-smi/" + name);
}

// nvidia-smi answering from a table: query flag prefix -> output or error.
SmiRunner scripted(std::map<std::string, Result<std::string>> answers, std::vector<std::string>* asked = nullptr) {
  return [answers = std::move(answers), asked](const std::vector<std::string>& args) -> Result<std::string> {
    if (asked) asked->push_back(args.at(0).substr(0, args.at(0).find('=')) + " " + args.back());
    for (const auto& [prefix, answer] : answers) {
      if (args.at(0).starts_with(prefix)) return answer;
    }
    return fail("exit status 2");
  };
}

// A captured --query-retired-pages answer (with its header) cut down to the
// columns the audit asks for, without the header, as nvidia-smi prints them.
std::string auditColumns(const std::string& capture) {
  auto lines = strings::split(strings::trim(capture), "\n");
  auto header = strings::split(lines.at(0), ", ");
  std::vector<size_t> pick;
  for (const char* want : {"gpu_name", "retired_pages.address", "retired_pages.cause"}) {
    for (size_t i = 0; i < header.size(); ++i) {
      if (strings::trim(header[i]) == want) pick.push_back(i);
    }
  }
  EXPECT_EQ(pick.size(), 3u);
  std::string out;
  for (size_t l = 1; l < lines.size(); ++l) {
    auto fields = strings::split(lines[l], ", ");
    std::vector<std::string> row;
    for (size_t i : pick) row.emplace_back(fields.at(i));
    out += strings::join(row, ", ") + "\n";
  }
  return out;
}

// Retired pages as nvidia-smi lists them: one line per page, the cause one of
// the two it names ("Single Bit ECC", "Double Bit ECC"). Whether pages wait
// for retirement is not in this list.
std::string pages(int retired) {
  std::string out;
  for (int i = 0; i < retired; ++i) {
    out += fmt::format("Tesla V100-SXM2-16GB, 0x{:08x}, {}\n", i, i % 3 == 0 ? "Single Bit ECC" : "Double Bit ECC");
  }
  return out;
}

TEST(LegacyRetiredPages, CountsPagesFromTheAnswer) {
  struct Case {
    std::string name;
    std::string output;
    int64_t retired, pending;
    bool any;
  };
  // The captures: every GPU without retired pages answers with "[N/A]" rows.
  std::string h100 = auditColumns(smiFixture("query-retired-pages__h100-80gb-hbm3-590.48.01.csv"));
  std::string a100 = smiFixture("query-retired-pages-address-cause__A100-80GB-PCIe-580.105.08.csv");
  const std::vector<Case> cases = {
      {"H100 capture", h100, 0, 0, false},
      {"A100 capture (address, cause)", a100, 0, 0, false},
      {"empty", "", 0, 0, false},
      {"150 retired", pages(150), 150, 0, true},
      {"plain N/A and blank addresses", "G, N/A, Single Bit ECC\nG, , Double Bit ECC\n", 0, 0, false},
      {"missing columns are skipped", "G, 0x1000\nG\n\n", 0, 0, false},
      {"extra columns keep the first three", "G, 0x1000, Double Bit ECC, extra, more\n", 1, 0, true},
      {"a cause the tool never prints is a retired page", "G, 0x1000, PENDING\n", 1, 0, true},
  };
  for (const auto& c : cases) {
    auto p = parseLegacyRetiredPages(c.output);
    EXPECT_EQ(p.retired, c.retired) << c.name;
    EXPECT_EQ(p.pending, c.pending) << c.name;
    EXPECT_EQ(p.any_page, c.any) << c.name;
  }
}

TEST(RemappedRows, CountersAndBadAnswers) {
  struct Case {
    std::string output;
    int64_t rows, pending;
    bool failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NVIDIA A100 80GB PCIe, 0, 14, No, No\n", 14, 0, false, ""},  // the A100 -q capture's values
      {"NVIDIA A10, 0, 4, Yes, No", 4, 1, false, ""},                // the A10 capture: uncorrectable 4, pending
      {"NVIDIA A100 80GB PCIe, 0, 512, No, Yes", 512, 0, true, ""},  // "Remapping Failure Occurred: Yes"
      {"G, [N/A], [N/A], [N/A], [N/A]", 0, 0, false, ""},
      {"G, 3, 4, pending, No, extra, columns", 7, 1, false, ""},
      {"G, -3, x, maybe, No", 0, 0, false, ""},
      {"G, 99999999999999999999, 1, 1, No", 1, 1, false, ""},
      {"G, 0, 14, No", 0, 0, false, "unexpected remapped-rows output format"},
      {"  \n", 0, 0, false, "no remapped-rows output"},
  };
  for (const auto& c : cases) {
    auto r = parseRemappedRows(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.output << ": " << r.error().message();
    EXPECT_EQ(r->rows, c.rows) << c.output;
    EXPECT_EQ(r->pending, c.pending) << c.output;
    EXPECT_EQ(r->failure, c.failure) << c.output;
  }
  EXPECT_EQ(parseCSVIntField("[12]"), 12);
  EXPECT_EQ(parseCSVIntField(" [12] "), 0);  // brackets go before blanks: this one stays bracketed
  EXPECT_EQ(parseCSVIntField("n/a"), 0);
  EXPECT_TRUE(parseCSVBoolField("[Yes]"));
  EXPECT_FALSE(parseCSVBoolField("No"));
}

TEST(PageRetirement, GradesAndSourcesOfTheCounters) {
  // The test host's PATH must find an nvidia-smi for the check to run at all.
  auto dir = fs::TempDir::create("vettrix-smi-");
  ASSERT_TRUE(dir);
  agent::testing::writeScript(dir->path(), "nvidia-smi", "#!/bin/sh\nexit 0\n");
  ScopedEnv path("PATH", dir->path() + ":/usr/bin:/bin");

  struct Case {
    std::string name;
    std::map<std::string, Result<std::string>> answers;
    int64_t retired, pending;
    double mb;
    std::string grade;
    bool supported;
    bool remap_failure = false;
  };
  const Result<std::string> refused = std::unexpected(Error("exit status 3"));
  const std::vector<Case> cases = {
      {"healthy H100: [N/A] pages, no remapped rows",
       {{"--query-retired-pages", auditColumns(smiFixture("query-retired-pages__h100-80gb-hbm3-590.48.01.csv"))},
        {"--query-remapped-rows", std::string("NVIDIA H100, 0, 0, No, No\n")}},
       0, 0, 0, "NONE", true},
      {"150 retired pages", {{"--query-retired-pages", pages(150)}, {"--query-gpu", std::string("No\n")}}, 150, 0,
       0.5859375, "HIGH", true},
      {"99 retired and pending retirement", {{"--query-retired-pages", pages(99)}, {"--query-gpu", std::string("Yes\n")}},
       99, 1, 99 * 4.0 / 1024, "HIGH", true},
      {"999 in total", {{"--query-retired-pages", pages(998)}, {"--query-gpu", std::string("Yes\n")}}, 998, 1,
       998 * 4.0 / 1024, "HIGH", true},
      {"1000 in total", {{"--query-retired-pages", pages(1000)}}, 1000, 0, 1000 * 4.0 / 1024, "CRITICAL", true},
      {"a few, the pending query refused", {{"--query-retired-pages", pages(3)}, {"--query-gpu", refused}}, 3, 0,
       3 * 4.0 / 1024, "LOW", true},
      {"a remapping failure", {{"--query-retired-pages", refused}, {"--query-remapped-rows", std::string("G, 0, 512, No, Yes\n")}},
       512, 0, 0, "HIGH", true, true},
      {"driver refuses the page query: remapped rows, pending remap",
       {{"--query-retired-pages", refused}, {"--query-remapped-rows", std::string("NVIDIA A10, 0, 4, Yes, No\n")}},
       4, 1, 0, "LOW", true},
      {"[N/A] pages on a GPU with remapped rows (A100 capture)",
       {{"--query-retired-pages", smiFixture("query-retired-pages-address-cause__A100-80GB-PCIe-580.105.08.csv")},
        {"--query-remapped-rows", std::string("NVIDIA A100 80GB PCIe, 0, 14, No, No\n")}},
       14, 0, 0, "LOW", true},
      {"[N/A] pages, remap query unknown to the driver: the pages' zero stands",
       {{"--query-retired-pages", auditColumns(smiFixture("query-retired-pages__l40s-595.80.csv"))}}, 0, 0, 0, "NONE",
       true},
      {"remapped rows printed as [N/A]",
       {{"--query-retired-pages", refused}, {"--query-remapped-rows", std::string("G, [N/A], [N/A], [N/A], [N/A]\n")}},
       0, 0, 0, "NONE", true},
      {"both refused", {{"--query-retired-pages", refused}}, 0, 0, 0, "NONE", false},
      {"remap answer with missing columns", {{"--query-retired-pages", refused}, {"--query-remapped-rows", std::string("G, 1, 2\n")}},
       0, 0, 0, "NONE", false},
  };
  for (const auto& c : cases) {
    auto info = checkPageRetirement(3, scripted(c.answers));
    EXPECT_EQ(info.PostTestRetiredCount, c.retired) << c.name;
    EXPECT_EQ(info.PendingRetirements, c.pending) << c.name;
    EXPECT_DOUBLE_EQ(info.RetiredPagesMB, c.mb) << c.name;
    EXPECT_EQ(info.RetirementStatus, c.grade) << c.name;
    EXPECT_EQ(info.Supported, c.supported) << c.name;
    EXPECT_EQ(info.RemappingFailure, c.remap_failure) << c.name;
  }
  std::vector<std::string> asked;
  (void)checkPageRetirement(3, scripted({{"--query-retired-pages", pages(1)}}, &asked));
  EXPECT_EQ(asked, (std::vector<std::string>{"--query-retired-pages --id=3", "--query-gpu --id=3"}));
}

TEST(PageRetirement, WithoutNvidiaSmiNothingIsAsked) {
  auto dir = fs::TempDir::create("vettrix-empty-");
  ScopedEnv path("PATH", dir->path());
  std::vector<std::string> asked;
  auto info = checkPageRetirement(0, scripted({}, &asked));
  EXPECT_FALSE(info.Supported);
  EXPECT_EQ(info.RetirementStatus, "NONE");
  EXPECT_TRUE(asked.empty());
}

TEST(MemoryCapacity, AnswerAndErrors) {
  EXPECT_EQ(checkMemoryCapacity(0, scripted({{"--query-gpu", std::string("81559\n")}})).value(), 81559);
  auto bad = checkMemoryCapacity(0, scripted({{"--query-gpu", std::string("81559, 1\n")}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse memory size: strconv.Atoi: parsing \"81559, 1\": invalid syntax");
  auto down = checkMemoryCapacity(0, scripted({}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "failed to query GPU memory: exit status 2");
}

TEST(Grades, RanksAndPromotion) {
  EXPECT_EQ(retirementStatusRank("NONE"), 0);
  EXPECT_EQ(retirementStatusRank("CRITICAL"), 3);
  EXPECT_EQ(retirementStatusRank("critical"), -1);
  struct Case {
    std::string current, candidate;
    bool promote;
  };
  for (const Case& c : std::vector<Case>{{"NONE", "LOW", true},     {"LOW", "HIGH", true},   {"HIGH", "LOW", false},
                                         {"HIGH", "HIGH", false},   {"HIGH", "BOGUS", false}, {"BOGUS", "NONE", true},
                                         {"CRITICAL", "HIGH", false}}) {
    EXPECT_EQ(shouldPromoteRetirementStatus(c.current, c.candidate), c.promote) << c.current << " -> " << c.candidate;
  }
}

VettrixBenchmarkResult gpuResult(int index, std::string status, int64_t errors, std::optional<PageRetirementInfo> pr) {
  VettrixBenchmarkResult r;
  r.Summary = {std::move(status), errors, 10.0 + index};
  r.Modules.Memory.TotalMemoryMB = 81559;
  r.Modules.Memory.TestDetails = {{"pass1_Test3 - Moving inversions, 8 bit pattern", "PASS", 0, 1.5}};
  r.Modules.Memory.CudaMemtestVersion = "1.2.3";
  gpu::Event e;
  e.GPUIndex = index;
  e.EventType = "thermal";
  r.Modules.Events = {std::vector<gpu::Event>{e}, std::vector<gpu::Event>{}};
  r.Modules.PageRetirement = pr;
  r.GPUModel = "NVIDIA H100 80GB HBM3";
  r.GPUIndex = index;
  return r;
}

PageRetirementInfo retirement(int64_t post, std::string grade, bool supported = true) {
  PageRetirementInfo p;
  p.PreTestRetiredCount = post / 2;
  p.PostTestRetiredCount = post;
  p.NewRetirements = post - post / 2;
  p.PendingRetirements = 1;
  p.RetiredPagesMB = post * 4.0 / 1024;
  p.EffectiveMemoryMB = 81000;
  p.RetirementStatus = std::move(grade);
  p.Supported = supported;
  return p;
}

TEST(Aggregate, SumsFieldsAndKeepsTheWorstGrade) {
  auto agg = aggregateAcceleratorResults({gpuResult(0, "PASS", 0, retirement(10, "LOW")),
                                          gpuResult(2, "PASS", 0, retirement(200, "HIGH", false)),
                                          gpuResult(3, "PASS", 0, retirement(4, "BOGUS")),
                                          gpuResult(5, "PASS", 0, std::nullopt)});
  EXPECT_EQ(agg.Summary.TestStatus, "PASS");
  EXPECT_EQ(agg.GPUModel, "multiple");
  EXPECT_EQ(agg.GPUIndex, -1);
  EXPECT_EQ(agg.Modules.Memory.TotalMemoryMB, 4 * 81559);
  EXPECT_EQ(agg.Modules.Memory.CudaMemtestVersion, "");
  EXPECT_EQ(agg.Summary.TestDurationSec, 15.0);
  ASSERT_EQ(agg.Modules.Memory.TestDetails.size(), 4u);
  EXPECT_EQ(agg.Modules.Memory.TestDetails[1].TestName, "GPU2_pass1_Test3 - Moving inversions, 8 bit pattern");
  EXPECT_EQ(agg.Modules.Events.AbnormalEvents->size(), 4u);
  ASSERT_TRUE(agg.Modules.PageRetirement);
  const auto& p = *agg.Modules.PageRetirement;
  EXPECT_EQ(p.RetirementStatus, "HIGH");  // BOGUS ranks -1 and never replaces a grade
  EXPECT_EQ(p.PostTestRetiredCount, 214);
  EXPECT_EQ(p.PreTestRetiredCount, 5 + 100 + 2);
  EXPECT_EQ(p.NewRetirements, 5 + 100 + 2);
  EXPECT_EQ(p.PendingRetirements, 3);
  EXPECT_DOUBLE_EQ(p.RetiredPagesMB, 214 * 4.0 / 1024);
  EXPECT_EQ(p.EffectiveMemoryMB, 3 * 81000);
  EXPECT_TRUE(p.Supported);

  struct Case {
    std::string status;
    int64_t errors;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{{"FAIL", 0, "FAIL"}, {"PASS", 2, "FAIL"}, {"fail", 0, "PASS"}}) {
    auto one = aggregateAcceleratorResults({gpuResult(0, "PASS", 0, std::nullopt), gpuResult(1, c.status, c.errors, std::nullopt)});
    EXPECT_EQ(one.Summary.TestStatus, c.expect) << c.status << " " << c.errors;
    EXPECT_EQ(one.Summary.ErrorCount, c.errors);
  }
  auto none = aggregateAcceleratorResults({});
  EXPECT_EQ(none.Summary.TestStatus, "PASS");
  EXPECT_FALSE(none.Modules.PageRetirement);
}

TEST(ResultMap, ShapesOfSkipAndWrappedResults) {
  gpu::GPUInfo gpu;
  gpu.GPUName = "NVIDIA H100 80GB HBM3";
  gpu.TotalMemoryMiB = 81559;
  auto install = wrapBenchmarkResult(skipResult(gpu, {0, 1, 2, 3}, true), std::nullopt);
  ASSERT_TRUE(install && *install);
  const ResultMap& m = **install;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m["timestamp"].is_string());
  EXPECT_EQ(m["test_results"], ResultMap::parse(R"({
      "summary": {"test_status": "SKIP", "error_count": 0, "test_duration_sec": 0},
      "modules": {"memory": {"total_memory_mb": 326236,
                             "test_details": [{"test_name": "cuda_memtest", "status": "SKIP", "error_count": 0, "duration_sec": 0}],
                             "cuda_memtest_version": "install-only"},
                  "dcgm": {"dcgm_profile": "forensic",
                           "summary": {"test_status": "SKIP", "error_count": 0, "warning_count": 0, "test_duration_sec": 0}},
                  "events": {"abnormal_events": null, "warning_events": null}},
      "gpu_model": "NVIDIA H100 80GB HBM3", "gpu_indices": [0, 1, 2, 3], "gpu_index": -1})"));

  auto disabled = skipResult(gpu, {2}, false);
  EXPECT_EQ(disabled.Summary.TestStatus, "PASS");
  EXPECT_EQ(disabled.GPUIndex, 2);
  EXPECT_EQ(disabled.Modules.Memory.CudaMemtestVersion, "disabled-via-env");
  EXPECT_FALSE(disabled.Modules.DCGM);

  auto both = wrapBenchmarkResult(disabled, Error("one or more GPU runs failed: GPU 1: boom"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "one or more GPU runs failed: GPU 1: boom");
  auto* partial = both.error().find<benchmark::PartialResult>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->result["test_results"]["gpu_index"], 2);

  auto only_error = wrapBenchmarkResult(std::nullopt, Error("no successful memory test run"));
  ASSERT_FALSE(only_error);
  EXPECT_EQ(only_error.error().find<benchmark::PartialResult>(), nullptr);
}

TEST(ThermalPhase, FailureMaps) {
  ScopedEnv path("PATH", "/nonexistent");
  std::string saved = config::settings().PythonPath;
  config::settings().PythonPath = "/nonexistent/python";
  auto m = runThermalPhase({0, 1});
  config::settings().PythonPath = saved;
  EXPECT_EQ(m, ResultMap::parse(R"({"benchmark_type": "thermal_benchmark", "data_available": false, "status": "failed",
                                    "error": true, "reason": "python_not_found: python interpreter not found"})"));
}

}  // namespace
}  // namespace agent::vettrix
