// DCGM diagnostics: dcgmi's report in the shapes of DCGM 3 and 4 and bad
// reports, the verdict of one phase from what dcgmi printed and how it ended,
// the path and argument checks, and the forensic run with its host engine.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "gpu/tests/test_support.h"
#include "util/fs.h"
#include "util/strings.h"
#include "benchmark/vettrix/dcgm.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using agent::testing::ScopedEnv;

std::string dcgmiFixture(const std::string& name) { return agent::testing::readFixture("gpu-tools/dcgmi/" + name); }

std::vector<std::string> testLines(const std::vector<VettrixDCGMTest>& tests) {
  std::vector<std::string> out;
  for (const auto& t : tests) out.push_back(t.Category + "/" + t.Name + "=" + t.Status);
  return out;
}

TEST(DCGMReport, CapturedReportsOfDCGM3And4) {
  auto r1 = parseDCGMJSON(dcgmiFixture("diag-r1-j__tesla-t4-dcgm3.x.json"));
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->tests.size(), 9u);
  EXPECT_EQ(testLines(r1->tests).front(), "Deployment/Denylist=Pass");
  EXPECT_TRUE(r1->warnings.empty());
  EXPECT_TRUE(r1->failure_codes.empty());

  auto r3 = parseDCGMJSON(dcgmiFixture("diag-r3-j__tesla-t4-dcgm3.x.json"));
  ASSERT_TRUE(r3) << r3.error().message();
  auto lines = testLines(r3->tests);
  EXPECT_THAT(lines, ::testing::Contains("Integration/PCIe=Pass"));
  EXPECT_THAT(lines, ::testing::Contains("Hardware/EUD Test=Skip"));
  EXPECT_THAT(lines, ::testing::Contains("Stress/Memory Bandwidth=Pass"));

  // DCGM 4: the captured test object (per-entity results, a test summary) in
  // a report of its own shape, with and without the wrapper.
  std::string fragment(strings::trim(dcgmiFixture("diag-r4-j-FRAGMENT__dcgm4-diagnostic-test-8gpu.txt")));
  ASSERT_TRUE(fragment.ends_with(","));
  fragment.pop_back();
  const std::string body = R"({"test_categories": [{"category": "Hardware", "tests": [)" + fragment + "]}]}";
  for (const std::string& doc : {R"({"DCGM Diagnostic": )" + body + "}", body,
                                 R"({"DCGM Diagnostic": null, "test_categories": [{"category": "Hardware", "tests": [)" +
                                     fragment + "]}]}"}) {
    auto r4 = parseDCGMJSON(doc + "\ntrailing text is not read\n");
    ASSERT_TRUE(r4) << r4.error().message();
    EXPECT_THAT(testLines(r4->tests), ElementsAre("Hardware/diagnostic=Pass"));
  }
}

TEST(DCGMReport, WarningsCodesAndRepeats) {
  const std::string doc = R"({"DCGM Diagnostic": {"test_categories": [
    {"category": "Integration", "tests": [
      {"name": " PCIe ", "results": [
        {"status": "Fail", "code": 12, "warnings": [{"warning": " GPU 0 link width 8 below min_pci_width 16 ", "code": 3, "error_id": 98},
                                                     {"warning": "  "}]},
        {"status": "Fail", "error_id": 98, "warnings": [{"warning": "GPU 0 link width 8 below min_pci_width 16", "code": 3}]}]},
      {"name": "PCIe", "results": [{"status": "Fail"}]}]},
    {"category": "Hardware", "tests": [
      {"name": "memory", "results": [{"status": ""}, {"status": " Pass "}]},
      {"name": "software", "results": [{"status": "Fail"}], "test_summary": {"status": "Warn"}},
      {"name": "no status", "results": [{"status": " "}]},
      {"name": "empty summary", "results": [{"status": "Skip"}], "test_summary": {"status": ""}}]}]}})";
  auto r = parseDCGMJSON(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(testLines(r->tests), ElementsAre("Integration/PCIe=Fail", "Hardware/memory=Pass",
                                               "Hardware/software=Warn", "Hardware/empty summary=Skip"));
  EXPECT_THAT(r->warnings, ElementsAre("GPU 0 link width 8 below min_pci_width 16"));
  EXPECT_THAT(r->failure_codes, ElementsAre(3, 98, 12));
  EXPECT_TRUE(isOnlyPCIELinkWidthFailure(r->tests, r->warnings, ""));
}

TEST(DCGMReport, BadReportsGiveClearErrors) {
  struct Case {
    std::string doc;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"   \n", "EOF"},
      {"Error: unable to connect to host engine", "invalid character 'E' looking for beginning of value"},
      {R"({"DCGM Diagnostic": {"test_categories": [)", "unexpected EOF"},
      {"[1, 2]", "json: cannot unmarshal array into Go value of type vettrix.dcgmDiagnosticWrapper"},
      {"42", "json: cannot unmarshal number into Go value of type vettrix.dcgmDiagnosticWrapper"},
      {"{}", "dcgm diagnostic output missing test_categories"},
      {R"({"test_categories": []})", "dcgm diagnostic output missing test_categories"},
      {R"({"DCGM Diagnostic": {}})", "dcgm diagnostic output missing test_categories"},
      {R"({"DCGM Diagnostic": 3})", "json: cannot unmarshal number into Go struct field dcgmDiagnosticWrapper.DCGM Diagnostic"},
      {R"({"test_categories": {"a": 1}})", "json: cannot unmarshal object into Go struct field dcgmDiagnostic.test_categories"},
      {R"({"test_categories": [{"category": 5}]})", "json: cannot unmarshal number into Go struct field dcgmDiagnosticCategory.category"},
      {R"({"test_categories": [{"tests": [{"name": "x", "results": [{"status": "Pass", "code": "7"}]}]}]})",
       "json: cannot unmarshal string into Go struct field dcgmDiagnosticResult.code of type int64"},
      {R"({"test_categories": [{"tests": [{"name": "x", "results": [{"status": "Pass", "code": 7.5}]}]}]})",
       "json: cannot unmarshal number 7.5 into Go struct field dcgmDiagnosticResult.code of type int64"},
      {R"({"test_categories": [{"tests": [{"name": "x", "results": [{"warnings": "w"}]}]}]})",
       "json: cannot unmarshal string into Go struct field dcgmDiagnosticResult.warnings"},
      {R"({"test_categories": [{"tests": [{"name": "x", "results": [{"warnings": [{"warning": 1}]}]}]}]})",
       "json: cannot unmarshal number into Go struct field dcgmDiagnosticWarning.warning of type string"},
      {R"({"test_categories": [{"tests": [{"name": "x", "test_summary": "Pass"}]}]})",
       "json: cannot unmarshal string into Go struct field dcgmDiagnosticTest.test_summary"},
      {R"({"test_categories": [{"tests": ["x"]}]})", "json: cannot unmarshal string into Go value of type vettrix.dcgmDiagnosticTest"},
  };
  for (const auto& c : cases) {
    auto r = parseDCGMJSON(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error)) << c.doc;
  }
  // Nested 10 000 deep: refused by the depth limit, without running out of stack.
  std::string deep = R"({"test_categories": )" + std::string(10000, '[') + std::string(10000, ']') + "}";
  auto d = parseDCGMJSON(deep);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), HasSubstr("deep"));
}

TEST(DCGMReport, FiftyMegabyteReport) {
  // A valid report made large by the "info" texts dcgmi adds to each result.
  std::string info(1 << 20, 'x');
  std::string doc = R"({"DCGM Diagnostic": {"test_categories": [{"category": "Stress", "tests": [)";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) doc += ",";
    doc += fmt::format(R"({{"name": "t{}", "results": [{{"status": "Pass", "info": ["{}"]}}]}})", i % 5, info);
  }
  doc += "]}]}}";
  auto r = parseDCGMJSON(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tests.size(), 5u);  // repeats of the same verdict kept once
}

TEST(DCGMReport, OnlyPCIeLinkWidthFailures) {
  auto t = [](std::string name, std::string status) { return VettrixDCGMTest{std::move(name), "", std::move(status), ""}; };
  struct Case {
    std::vector<VettrixDCGMTest> tests;
    std::vector<std::string> warnings;
    std::string output;
    bool only;
  };
  const std::vector<Case> cases = {
      {{t("PCIe", "Fail")}, {"Link width below MIN_PCI_WIDTH"}, "", true},
      {{t(" pcie ", "FAIL"), t("memory", "Pass")}, {}, "... PCI link width 8 ...", true},
      {{t("PCIe", "Fail")}, {"replay counter"}, "", false},
      {{t("PCIe", "Fail"), t("memory", "fail")}, {"min_pci_width"}, "", false},
      {{t("PCIe", "Pass")}, {"min_pci_width"}, "", false},
      {{}, {"min_pci_width"}, "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(isOnlyPCIELinkWidthFailure(cases[i].tests, cases[i].warnings, cases[i].output), cases[i].only) << i;
  }
}

TEST(DCGMChecks, PhaseConfigEntitiesAndPaths) {
  EXPECT_TRUE(validateDCGMPhaseConfig("preflight", " 1 ", "", 1min));
  EXPECT_EQ(validateDCGMPhaseConfig("x", "2", "", 1min).error().message(), "invalid DCGM run level \"2\"");
  EXPECT_EQ(validateDCGMPhaseConfig("x", "", "", 1min).error().message(), "invalid DCGM run level \"\"");
  EXPECT_EQ(validateDCGMPhaseConfig("deep", "3", "a=1\nb=2", 1min).error().message(),
            "invalid DCGM parameters for phase \"deep\"");
  EXPECT_TRUE(isValidGPUEntityArg("0,1,12"));
  EXPECT_TRUE(isValidGPUEntityArg(""));
  EXPECT_FALSE(isValidGPUEntityArg("0;reboot"));
  EXPECT_FALSE(isValidGPUEntityArg("0 1"));
  EXPECT_EQ(joinEntityIDs({0, 2, 3}), "0,2,3");
  EXPECT_EQ(joinEntityIDs({}), "");

  auto dir = fs::TempDir::create("dcgm-path-");
  ASSERT_TRUE(dir);
  const std::string d = dir->path();
  ASSERT_TRUE(fs::write_file(d + "/dcgmi", "#!/bin/sh\n", 0755));
  ASSERT_EQ(::mkdir((d + "/plain").c_str(), 0755), 0);
  ASSERT_TRUE(fs::write_file(d + "/plain/dcgmi", "", 0644));
  ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/dir/dcgmi").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d + "/dcgmi").c_str(), (d + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/via").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d + "/dcgmi").c_str(), (d + "/via/dcgmi").c_str()), 0);
  struct Case {
    std::string path;
    std::string result;  // the absolute path, or the error
  };
  const std::vector<Case> cases = {
      {" " + d + "/dcgmi ", d + "/dcgmi"},
      {d + "/./plain/../dcgmi", d + "/dcgmi"},
      {d + "/via/dcgmi", d + "/via/dcgmi"},  // a link named dcgmi is followed
      {"", "dcgmi binary path is empty"},
      {d + "/dcg\nmi", "dcgmi binary path contains invalid control characters"},
      {d + "/link", "invalid dcgmi binary path \"" + d + "/link\""},
      {d + "/dcgmi2", "invalid dcgmi binary path \"" + d + "/dcgmi2\""},
      {d + "/missing/dcgmi", "dcgmi path is not accessible: stat " + d + "/missing/dcgmi: No such file or directory"},
      {d + "/dir/dcgmi", "dcgmi path is not a regular file: \"" + d + "/dir/dcgmi\""},
      {d + "/plain/dcgmi", "dcgmi path is not executable: \"" + d + "/plain/dcgmi\""},
  };
  for (const auto& c : cases) {
    auto r = validateDCGMExecutablePath(c.path);
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.path;
  }
}

// A dcgmi standing in for the real one: what it prints and how it ends are
// read from files the test writes; every call is logged.
class Phase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::create("dcgm-phase-");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    dcgmi_ = dir_.path() + "/dcgmi";
    ASSERT_TRUE(fs::write_file(dcgmi_,
                               "#!/bin/sh\n"
                               "echo \"$PWD|$*\" >> \"" + dir_.path() + "/calls\"\n"
                               "[ -f \"" + dir_.path() + "/hang\" ] && exec sleep 60\n"
                               "cat \"" + dir_.path() + "/out\" 2>/dev/null\n"
                               "exit $(cat \"" + dir_.path() + "/rc\" 2>/dev/null || echo 0)\n",
                               0755));
  }
  void answer(const std::string& out, int rc) {
    ASSERT_TRUE(fs::write_file(dir_.path() + "/out", out));
    ASSERT_TRUE(fs::write_file(dir_.path() + "/rc", std::to_string(rc)));
  }
  VettrixDCGMPhase run(const std::string& level = "3", std::chrono::milliseconds limit = 2min) {
    return executeDCGMPhase(dcgmi_, "0,1", dir_.path(), "long_diagnostics", level, "a=1;b=2", limit);
  }

  fs::TempDir dir_;
  std::string dcgmi_;
};

const char* kPass = R"({"DCGM Diagnostic": {"test_categories": [{"category": "Hardware", "tests": [
    {"name": "memory", "results": [{"status": "Pass"}]}]}]}})";
const char* kFail = R"({"DCGM Diagnostic": {"test_categories": [{"category": "Hardware", "tests": [
    {"name": "memory", "results": [{"status": "Fail", "error_id": 81,
      "warnings": [{"warning": "GPU 1 had uncorrectable memory errors", "error_id": 81}]}]}]}]}})";
const char* kPCIe = R"({"DCGM Diagnostic": {"test_categories": [{"category": "Integration", "tests": [
    {"name": "PCIe", "results": [{"status": "Fail", "warnings": [{"warning": "PCIe link width 8 below min_pci_width 16"}]}]}]}]}})";
const char* kWarn = R"({"test_categories": [{"category": "Hardware", "tests": [
    {"name": "memory", "results": [{"status": "Pass", "warnings": [{"warning": "clocks throttled"}]}]}]}]})";

TEST_F(Phase, VerdictsFromTheReportAndTheEnd) {
  answer(kPass, 0);
  auto p = run();
  EXPECT_EQ(p.Status, "PASS");
  EXPECT_EQ(p.Command, "dcgmi diag -r 3 -j -i 0,1 -p a=1;b=2 --fail-early --check-interval 5");
  EXPECT_EQ(p.ExitCode, 0);
  EXPECT_THAT(testLines(p.Tests), ElementsAre("Hardware/memory=Pass"));
  EXPECT_EQ(fs::read_file(dir_.path() + "/calls").value_or(""),
            dir_.path() + "|diag -r 3 -j -i 0,1 -p a=1;b=2 --fail-early --check-interval 5\n");

  answer(kFail, 226);
  p = run();
  EXPECT_EQ(p.Status, "FAIL");
  EXPECT_EQ(p.ExitCode, 226);
  EXPECT_THAT(p.FailureCodes, ElementsAre(81));
  EXPECT_THAT(p.Warnings, ElementsAre("GPU 1 had uncorrectable memory errors"));
  ASSERT_EQ(p.Errors.size(), 1u);
  EXPECT_THAT(p.Errors[0], HasSubstr("uncorrectable memory errors"));  // the output itself

  answer(kPCIe, 226);
  p = run();
  EXPECT_EQ(p.Status, "WARN");
  EXPECT_THAT(p.Errors, ElementsAre("DCGM reported only PCIe min-width policy failures; treating as warning"));

  answer(kFail, 0);  // a failing test with a clean exit
  EXPECT_EQ(run().Status, "FAIL");

  answer(kWarn, 0);
  p = run();
  EXPECT_EQ(p.Status, "WARN");
  EXPECT_TRUE(p.Errors.empty());

  answer("Error: unable to connect to host engine\n", 0);
  p = run();
  EXPECT_EQ(p.Status, "WARN");
  EXPECT_EQ(p.JSONParseError, "invalid character 'E' looking for beginning of value");

  answer("", 3);
  p = run("1");
  EXPECT_EQ(p.Status, "FAIL");
  EXPECT_EQ(p.Command, "dcgmi diag -r 1 -j -i 0,1 -p a=1;b=2");
  EXPECT_THAT(p.Errors, ElementsAre("exit status 3"));
  EXPECT_EQ(p.ExitCode, 3);

  answer("not json at all", 1);
  p = run();
  EXPECT_THAT(p.Errors, ElementsAre("not json at all"));
  EXPECT_TRUE(p.JSONParseError.empty());
}

TEST_F(Phase, ConfigErrorsRunNothingAndAHangIsKilled) {
  auto bad = executeDCGMPhase(dcgmi_, "0", dir_.path(), "x", "2", "", 1min);
  EXPECT_EQ(bad.Status, "FAIL");
  EXPECT_THAT(bad.Errors, ElementsAre("invalid DCGM run level \"2\""));
  EXPECT_EQ(bad.DurationSec, 0);
  auto empty = executeDCGMPhase(" ", "0", dir_.path(), "x", "1", "", 1min);
  EXPECT_THAT(empty.Errors, ElementsAre("dcgmi binary path is empty"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/calls"));

  ASSERT_TRUE(fs::write_file(dir_.path() + "/hang", ""));
  auto hung = run("4", 300ms);
  EXPECT_EQ(hung.Status, "FAIL");
  EXPECT_EQ(hung.ExitCode, -1);
  EXPECT_THAT(hung.Errors, ElementsAre("phase timed out"));
}

}  // namespace
}  // namespace agent::vettrix
