#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tests/test_support.h"
#include "benchmark/kestrun/grading.h"

namespace agent::kestrun {
namespace {

using ::testing::HasSubstr;

BenchmarkResult measured(double bandwidth, std::optional<double> composite, std::string id = "GPU-0") {
  BenchmarkResult r;
  r.GPUId = std::move(id);
  r.BenchmarkVersion = "v2.0";
  r.MemoryBandwidth = bandwidth;
  r.TflopsComposite = composite;
  return r;
}

TEST(Grading, TableHasTheThirteenSKUs) {
  EXPECT_EQ(skuTable().size(), 13u);
  for (const auto& [model, sku] : skuTable()) {
    EXPECT_EQ(sku.Version, "v1") << model;
    ASSERT_EQ(sku.Tiers.size(), 3u) << model;
    EXPECT_EQ(sku.Tiers[0].Grade, "A");
    EXPECT_EQ(sku.Tiers[2].Grade, "C");
    // Each tier asks no more than the one above it.
    EXPECT_GE(sku.Tiers[0].MemoryBandwidth, sku.Tiers[1].MemoryBandwidth) << model;
    EXPECT_GE(sku.Tiers[1].TflopsComposite, sku.Tiers[2].TflopsComposite) << model;
  }
}

TEST(Grading, StrictestTierMetOnBothFigures) {
  struct Case {
    std::string model;
    double bandwidth;
    double composite;
    std::string grade;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"NVIDIA L40S", 654.25, 190, "B"},             // A needs 654.27 GB/s
      {"NVIDIA H200", 4200, 645, "C"},               // A and B need more composite
      {"NVIDIA H100 80GB HBM3", 2600, 700, "D"},     // every bandwidth threshold missed
      {"NVIDIA H100 80GB HBM3", 3021.39, 684.95, "A"},  // exactly on the thresholds
      {"NVIDIA H100 80GB HBM3", 3015, 750, "B"},
      {"NVIDIA H100 80GB HBM3", 3100, 675, "C"},     // beats A's bandwidth, only C's composite
      {"Tesla T4", 250, 11.5, "B"},
      {"NVIDIA B200", nan, 1400, "D"},
      {"NVIDIA B200", 7000, nan, "D"},
  };
  for (const auto& c : cases) {
    QXScore s = gradeResult(c.model, measured(c.bandwidth, c.composite));
    EXPECT_EQ(s.Grade, c.grade) << c.model << " " << c.bandwidth << "/" << c.composite;
    EXPECT_EQ(s.QXScoreVersion, "v1");
    EXPECT_EQ(s.GPUModel, c.model);
  }
}

// A figure no GPU reaches, or a negative one, is a broken measurement: shown
// as -1 with the reason, never graded.
TEST(Grading, ImplausibleFiguresAreNotGraded) {
  struct Case {
    double bandwidth;
    double composite;
    double shown_bandwidth;
    double shown_composite;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {3100, 1e300, 3100, -1, "TFLOPS composite 1e+300 TFLOPS is above 136420 TFLOPS"},
      {3100, -750, 3100, -1, "TFLOPS composite -750 TFLOPS is negative"},
      {3100, -1, 3100, -1, "TFLOPS composite -1 TFLOPS is negative"},
      {-5, 700, -1, 700, "memory bandwidth -5 GB/s is negative"},
      {1e9, 700, -1, 700, "memory bandwidth 1000000000 GB/s is above 601644 GB/s"},
      {-5, 1e300, -1, -1, "reference figure); memory bandwidth -5 GB/s is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    QXScore s = gradeResult("NVIDIA H100 80GB HBM3", measured(c.bandwidth, c.composite));
    EXPECT_EQ(s.Grade, "ERR");
    EXPECT_THAT(s.Reason, HasSubstr(c.reason));
    EXPECT_EQ(s.MemoryBandwidth, c.shown_bandwidth);
    ASSERT_TRUE(s.TflopsComposite.has_value());
    EXPECT_EQ(*s.TflopsComposite, c.shown_composite);
    Json j = s;
    EXPECT_EQ(j["reason"], s.Reason);
  }
  // The best figure of the table, a hundredfold, is still graded; a plausible score has no reason.
  QXScore best = gradeResult("NVIDIA B200", measured(601644, 136420));
  EXPECT_EQ(best.Grade, "A");
  EXPECT_TRUE(best.Reason.empty());
  EXPECT_FALSE(Json(best).contains("reason"));
}

TEST(Grading, UnknownModelsAreNotGraded) {
  for (std::string model : {"NVIDIA L40S ", "nvidia l40s", "AMD Instinct MI300X", ""}) {
    QXScore s = gradeResult(model, measured(700, 200));
    EXPECT_EQ(s.Grade, "NA") << '"' << model << '"';
    EXPECT_EQ(s.QXScoreVersion, "") << model;
  }
}

TEST(Grading, MissingCompositeOfKnownSKUIsReported) {
  agent::testing::LogCapture captured;
  QXScore s = gradeResult("NVIDIA L4", measured(240, std::nullopt, "GPU-abc"));
  EXPECT_EQ(s.Grade, "ERR");
  EXPECT_EQ(s.QXScoreVersion, "v1");
  EXPECT_EQ(s.AccelUUID, "GPU-abc");
  EXPECT_FALSE(s.TflopsComposite.has_value());
  auto reports = captured.tracker().matching("QX score grading failed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].message, HasSubstr("composite undefined for graded GPU \"NVIDIA L4\""));
  EXPECT_EQ(reports[0].level, "error");

  // An unknown model without composite is just not graded, and not reported.
  EXPECT_EQ(gradeResult("Mystery GPU", measured(1, std::nullopt)).Grade, "NA");
  EXPECT_EQ(captured.tracker().matching("QX score grading failed").size(), 1u);
}

TEST(Grading, ScoresFollowResultOrderWithNamesByPosition) {
  std::vector<BenchmarkResult> results = {measured(3100, 700, "GPU-0"), measured(2600, 700, "GPU-1"),
                                          measured(3100, 700, "GPU-2")};
  auto scores = ComputeQXScores({"NVIDIA H100 80GB HBM3", "NVIDIA H100 80GB HBM3"}, results);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].Grade, "A");
  EXPECT_EQ(scores[1].Grade, "D");
  EXPECT_EQ(scores[2].Grade, "NA");  // no name for the third result
  EXPECT_EQ(scores[2].GPUModel, "");
  EXPECT_EQ(scores[1].AccelUUID, "GPU-1");
  EXPECT_EQ(Json(scores[0]).dump(),
            R"({"grade":"A","scoring_version":"v1","benchmark_version":"v2.0","gpu_model":"NVIDIA H100 80GB HBM3",)"
            R"("accel_uuid":"GPU-0","tflops_composite":700.0,"memory_bandwidth_gbs":3100.0})");
}

}  // namespace
}  // namespace agent::kestrun

namespace agent::kestrun {
namespace {

TEST(Grading, MachineGradeLineIsTheWorstGpusAndExplainsNA) {
  QXScore graded{"D", "v1", "v2.0", "NVIDIA L40S", "GPU-1", 150.0, 600.0};
  EXPECT_EQ(machineGradeLine(graded), "QX Score: D (scoring v1, Kestrun v2.0)");
  // An AMD GPU: no tier table, so no version to name.
  QXScore amd{"NA", "", "v2.0", "AMD Instinct MI300X", "GPU-2", 1000.0, 5000.0};
  EXPECT_EQ(machineGradeLine(amd), "QX Score: NA (no thresholds for this GPU, Kestrun v2.0)");
}

}  // namespace
}  // namespace agent::kestrun
