#include "benchmark/kestrun/verdicts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/strings.h"

namespace agent::kestrun {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Verdict* find(const std::vector<Verdict>& vs, const std::string& figure) {
  for (const auto& v : vs) {
    if (v.figure == figure) return &v;
  }
  return nullptr;
}

Json conditions(double limit, double default_limit, std::vector<std::string> reasons, double median_clock = 1980) {
  return {{"sm_clock_mhz_median", median_clock}, {"power_limit_w", limit},
          {"default_power_limit_w", default_limit}, {"throttle_reasons", reasons}};
}

// A healthy H100 SXM's figures, near the references' achievable values.
BenchmarkResult healthyH100() {
  BenchmarkResult r;
  r.GPUModel = "NVIDIA H100 80GB HBM3";
  r.BF16TFLOPS = 760;
  r.BF16TFLOPSCvPct = 0.5;
  r.FP16TFLOPS = 730;
  r.FP8TFLOPS = 1330;
  r.FP32MathMode = "tf32";
  r.FP32TFLOPS = 380;
  r.TF32TFLOPS = 380;
  r.MemoryBandwidth = 2850;
  r.HostToDeviceBandwidth = 50;
  r.DeviceToHostBandwidth = 51;
  r.Clocks = GPUClocks{.Compute = ClockDetails{.MaxMHz = 1980}};
  r.MeasurementConditions = {{"bf16_tflops", conditions(700, 700, {})}};
  return r;
}

GPUFacts facts(const std::string& name, int gen = 5, int width = 16) {
  return {.name = name, .pcie_gen_current = gen, .pcie_gen_max = 5, .pcie_width_current = width, .pcie_width_max = 16};
}

// The worker's reading of the link while a host copy was in flight.
Json linkUnderLoad(int gen, int width, int max_gen = 5, int max_width = 16) {
  return {{"gen", gen}, {"width", width}, {"max_gen", max_gen}, {"max_width", max_width}};
}

TEST(Verdicts, KnownAnswerMachines) {
  const ReferenceTable& table = builtinReferences();
  struct Case {
    std::string name;
    std::function<void(BenchmarkResult&, GPUFacts&)> change;
    std::string figure;
    std::string verdict;
    std::vector<std::string> hints;
  } cases[] = {
      {"healthy", [](BenchmarkResult&, GPUFacts&) {}, "bf16_tflops", "OK", {}},
      {"healthy TF32 figure against the TF32 reference", [](BenchmarkResult&, GPUFacts&) {}, "tf32_tflops", "OK", {}},
      {"healthy memory", [](BenchmarkResult&, GPUFacts&) {}, "memory_bandwidth_gbs", "OK", {}},
      // The H100 SXM's published host copies are SM-copy kernels; ours are copy-engine copies.
      {"host copies of another method", [](BenchmarkResult&, GPUFacts&) {}, "host_to_device_bandwidth_gbs",
       "NO-REFERENCE", {}},
      // The inventory reads the link idle, when a GPU may have lowered it to
      // save power; what counts is the reading under load.
      {"H200 link trained at Gen4 x8, Gen1 when idle",
       [](BenchmarkResult& r, GPUFacts& f) {
         r.GPUModel = "NVIDIA H200";
         f = facts("NVIDIA H200", 1, 8);
         r.PCIeLinkUnderLoad = linkUnderLoad(4, 8);
         r.HostToDeviceBandwidth = 26.1;
       },
       "host_to_device_bandwidth_gbs", "LOW", {"PCIe link Gen4 x8 of Gen5 x16"}},
      {"H200 at Gen1 when idle, Gen5 x16 under load",
       [](BenchmarkResult& r, GPUFacts& f) {
         r.GPUModel = "NVIDIA H200";
         f = facts("NVIDIA H200", 1, 16);
         r.PCIeLinkUnderLoad = linkUnderLoad(5, 16);
         r.HostToDeviceBandwidth = 26.1;
       },
       "host_to_device_bandwidth_gbs", "LOW", {}},
      {"H200 without a reading under load",
       [](BenchmarkResult& r, GPUFacts& f) {
         r.GPUModel = "NVIDIA H200";
         f = facts("NVIDIA H200", 4, 8);
         r.HostToDeviceBandwidth = 26.1;
       },
       "host_to_device_bandwidth_gbs", "LOW", {"PCIe link Gen4 x8 of Gen5 x16 (read with the GPU idle)"}},
      {"H200 whose slot allows Gen4 only, at Gen4 x16 under load",
       [](BenchmarkResult& r, GPUFacts& f) {
         r.GPUModel = "NVIDIA H200";
         f = facts("NVIDIA H200", 1, 16);
         r.PCIeLinkUnderLoad = linkUnderLoad(4, 16, 4, 16);
         r.HostToDeviceBandwidth = 26.1;
       },
       "host_to_device_bandwidth_gbs", "LOW", {}},
      {"H200 at full link", [](BenchmarkResult& r, GPUFacts& f) {
         r.GPUModel = "NVIDIA H200";
         f = facts("NVIDIA H200");
         r.HostToDeviceBandwidth = 54.8;
       },
       "host_to_device_bandwidth_gbs", "OK", {}},
      {"power capped at 500 W",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 590;
         r.MeasurementConditions["bf16_tflops"] = conditions(500, 700, {"SW Power Cap"}, 1500);
       },
       "bf16_tflops", "LOW",
       {"power limit 500 W of default 700 W", "power capped during the measurement (SW Power Cap)",
        "SM clock 1500 MHz (median) below its 1980 MHz"}},
      {"thermal slowdown mid-window",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 610;
         r.BF16TFLOPSCvPct = 9;
         r.BF16TFLOPS = 540;
         r.MeasurementConditions["bf16_tflops"] = conditions(700, 700, {"SW Thermal Slowdown", "HW Thermal Slowdown"});
       },
       "bf16_tflops", "LOW", {"thermal slowdown during the measurement (SW Thermal Slowdown, HW Thermal Slowdown)"}},
      // A clock that falls mid-window spreads the chunk rates widely; that
      // spread is the slowdown, not noise that could lift the figure.
      {"thermal slowdown mid-window with a wide spread",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 603;
         r.BF16TFLOPSCvPct = 14;
         r.MeasurementConditions["bf16_tflops"] = conditions(700, 700, {"SW Thermal Slowdown"}, 1500);
       },
       "bf16_tflops", "LOW",
       {"thermal slowdown during the measurement (SW Thermal Slowdown)",
        "SM clock 1500 MHz (median) below its 1980 MHz"}},
      {"another process sharing the GPU",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 420;
         r.MeasurementConditions["bf16_tflops"]["other_processes"] = {4242};
       },
       "bf16_tflops", "LOW", {"another process on the GPU during the measurement (pid 4242)"}},
      {"two other processes",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 300;
         r.MeasurementConditions["bf16_tflops"]["other_processes"] = {4242, 5150};
       },
       "bf16_tflops", "LOW", {"2 other processes on the GPU during the measurement (pid 4242, 5150)"}},
      {"processes unknown (read from another pid namespace)",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 420;
         r.MeasurementConditions["bf16_tflops"]["other_processes"] = nullptr;
       },
       "bf16_tflops", "LOW", {}},
      // The LOW line is 85 % of 794.5: 675.3. One per cent under it with 2 % noise is noise.
      {"1 % under the line with 2 % noise",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 668.6;
         r.BF16TFLOPSCvPct = 2;
       },
       "bf16_tflops", "OK", {}},
      // Power capping at the default limit is the normal state of a dense
      // multiply at rated power: its spread stays noise.
      {"1 % under the line with 2 % noise, power capped at the default limit",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 668.6;
         r.BF16TFLOPSCvPct = 2;
         r.MeasurementConditions["bf16_tflops"] = conditions(700, 700, {"SW Power Cap"});
       },
       "bf16_tflops", "OK", {}},
      {"1 % under the line with 2 % noise, capped below the default limit",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 668.6;
         r.BF16TFLOPSCvPct = 2;
         r.MeasurementConditions["bf16_tflops"] = conditions(600, 700, {"SW Power Cap"});
       },
       "bf16_tflops", "LOW",
       {"power limit 600 W of default 700 W", "power capped during the measurement (SW Power Cap)"}},
      {"1 % under the line without noise",
       [](BenchmarkResult& r, GPUFacts&) {
         r.BF16TFLOPS = 668.6;
         r.BF16TFLOPSCvPct = 0;
       },
       "bf16_tflops", "LOW", {}},
      {"implausibly high", [](BenchmarkResult& r, GPUFacts&) { r.BF16TFLOPS = 1500; }, "bf16_tflops", "HIGH", {}},
      {"unknown model",
       [](BenchmarkResult& r, GPUFacts& f) {
         r.GPUModel = "NVIDIA Z9";
         f.name = "NVIDIA Z9";
       },
       "bf16_tflops", "NO-REFERENCE", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchmarkResult r = healthyH100();
    GPUFacts f = facts("NVIDIA H100 80GB HBM3");
    c.change(r, f);
    auto verdicts = judgeGPU("3", r, f, table);
    const Verdict* v = find(verdicts, c.figure);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->verdict, c.verdict);
    EXPECT_EQ(v->hints, c.hints);
    EXPECT_EQ(v->gpu, "3");
    EXPECT_EQ(v->reference_version, table.version);
    if (c.verdict == "NO-REFERENCE") {
      EXPECT_FALSE(v->expected);
      EXPECT_FALSE(v->ratio);
      EXPECT_FALSE(v->note.empty());
    } else {
      ASSERT_TRUE(v->expected && v->ratio && v->threshold);
      EXPECT_DOUBLE_EQ(*v->ratio, v->measured / *v->expected);
      EXPECT_LT(*v->threshold, *v->expected);
      EXPECT_FALSE(v->reference_id.empty());
    }
  }
}

// What the driver says of device memory explains a low throughput or memory
// figure, never a host copy.
TEST(Verdicts, MemoryHealthExplainsALowFigure) {
  std::vector<GPUFacts> f(3, facts("NVIDIA H100 80GB HBM3"));
  // As nvidia-smi answers the query with csv,noheader,nounits: a healthy GPU, a
  // GPU without row remapping or ECC, the remap-pending A10 of the captures
  // with errors counted, and a line of a GPU not in the inventory.
  applyMemoryHealth("0, 0, No, 0, No\n1, [N/A], [N/A], [N/A], [N/A]\n2, 2, Yes, 4, No\n7, 1, Yes, 1, Yes\n", f);
  EXPECT_EQ(f[0].uncorrected_ecc_errors, 0);
  EXPECT_FALSE(f[0].remap_pending || f[1].remap_pending || f[0].remap_failure || f[2].remap_failure);
  EXPECT_EQ(f[1].remapped_uncorrectable, 0);
  EXPECT_EQ(f[2].uncorrected_ecc_errors, 2);
  EXPECT_TRUE(f[2].remap_pending);
  EXPECT_EQ(f[2].remapped_uncorrectable, 4);
  applyMemoryHealth("garbage\n, , ,\n-1, 3, Yes, 1, Yes\n", f);  // changes nothing
  EXPECT_EQ(f[2].uncorrected_ecc_errors, 2);

  const ReferenceTable& table = builtinReferences();
  BenchmarkResult r = healthyH100();
  r.MemoryBandwidth = 2100;
  auto sick = judgeGPU("2", r, f[2], table);
  const std::vector<std::string> memory_hints = {
      "2 uncorrectable ECC errors since the driver loaded",
      "row remapping pending (4 rows remapped for uncorrectable errors): the GPU needs a reset"};
  EXPECT_EQ(find(sick, "memory_bandwidth_gbs")->verdict, "LOW");
  EXPECT_EQ(find(sick, "memory_bandwidth_gbs")->hints, memory_hints);
  EXPECT_THAT(find(sick, "bf16_tflops")->hints, IsEmpty());  // OK figures carry no hints
  auto healthy = judgeGPU("0", r, f[0], table);
  EXPECT_EQ(find(healthy, "memory_bandwidth_gbs")->verdict, "LOW");
  EXPECT_THAT(find(healthy, "memory_bandwidth_gbs")->hints, IsEmpty());
  // A downtrained link's host copies are explained by the link alone.
  GPUFacts h200 = f[2];
  h200.name = "NVIDIA H200";
  r.PCIeLinkUnderLoad = linkUnderLoad(4, 8);
  r.GPUModel = "NVIDIA H200";
  r.HostToDeviceBandwidth = 26;
  EXPECT_EQ(find(judgeGPU("2", r, h200, table), "host_to_device_bandwidth_gbs")->hints,
            std::vector<std::string>{"PCIe link Gen4 x8 of Gen5 x16"});
}

// Host copies through a buffer on the far node cross the socket link.
TEST(Verdicts, AFarHostBufferExplainsLowHostCopies) {
  const ReferenceTable& table = builtinReferences();
  BenchmarkResult r = healthyH100();
  r.GPUModel = "NVIDIA H200";
  r.HostToDeviceBandwidth = 38.8;
  r.DeviceToHostBandwidth = 54.8;
  struct Case {
    std::optional<int64_t> buffer, gpu;
    std::vector<std::string> hints;
  } cases[] = {
      {1, 0, {"host buffer on NUMA node 1, the GPU on node 0"}},
      {0, 0, {}},
      {std::nullopt, 0, {}},  // where the buffer landed is unknown
      {1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.buffer) + " " + ::testing::PrintToString(c.gpu));
    r.HostBufferNumaNode = c.buffer;
    r.GPUNumaNode = c.gpu;
    auto verdicts = judgeGPU("0", r, facts("NVIDIA H200"), table);
    EXPECT_EQ(find(verdicts, "host_to_device_bandwidth_gbs")->verdict, "LOW");
    EXPECT_EQ(find(verdicts, "host_to_device_bandwidth_gbs")->hints, c.hints);
    EXPECT_EQ(find(verdicts, "device_to_host_bandwidth_gbs")->verdict, "OK");
    EXPECT_THAT(find(verdicts, "device_to_host_bandwidth_gbs")->hints, IsEmpty());
  }
  // The member reaches the result map and comes back.
  Json j = r;
  EXPECT_FALSE(j.contains("gpu_numa_node"));
  r.GPUNumaNode = 3;
  j = r;
  EXPECT_EQ(j["gpu_numa_node"], 3);
  auto back = parseBenchmarkResult(j.dump());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->GPUNumaNode, 3);
}

// A figure within its own noise of the LOW line is measured once more, and
// judged on what the second measurement gives.
TEST(Verdicts, ABorderlineFigureIsJudgedOnItsSecondMeasurement) {
  const ReferenceTable& table = builtinReferences();
  const GPUFacts f = facts("NVIDIA H100 80GB HBM3");
  // The LOW line of bf16 is 85 % of 794.5: 675.3.
  struct Due {
    std::string name;
    std::function<void(BenchmarkResult&)> change;
    std::vector<std::string> figures;
  } due[] = {
      {"healthy", [](BenchmarkResult&) {}, {}},
      {"1 % under the line with 2 % noise", [](BenchmarkResult& r) { r.BF16TFLOPS = 668.6; r.BF16TFLOPSCvPct = 2; },
       {"bf16_tflops"}},
      {"1 % under the line without noise", [](BenchmarkResult& r) { r.BF16TFLOPS = 668.6; r.BF16TFLOPSCvPct = 0; },
       {}},
      {"far under the line", [](BenchmarkResult& r) { r.BF16TFLOPS = 420; r.BF16TFLOPSCvPct = 2; }, {}},
      {"under the line in a throttled window",
       [](BenchmarkResult& r) {
         r.BF16TFLOPS = 668.6;
         r.BF16TFLOPSCvPct = 2;
         r.MeasurementConditions["bf16_tflops"] = conditions(700, 700, {"SW Thermal Slowdown"});
       },
       {}},
      // The figure itself, 82 % of the reference, is set below from the reference.
      {"TF32 under its line with noise", [](BenchmarkResult& r) { r.FP32TFLOPSCvPct = 8; }, {"tf32_tflops"}},
      {"unknown model", [](BenchmarkResult& r) { r.BF16TFLOPS = 668.6; r.BF16TFLOPSCvPct = 2; }, {}},
      // H200 host copies: the line is 85 % of 55.43, 47.1 GB/s.
      {"H200 host copies under the line, their samples spread",
       [](BenchmarkResult& r) {
         r.GPUModel = "NVIDIA H200";
         r.HostToDeviceBandwidth = 45;
         r.HostToDeviceCvPct = 5;
         r.DeviceToHostBandwidth = 44;
         r.DeviceToHostCvPct = 0.5;
       },
       {"host_to_device_bandwidth_gbs"}},
  };
  const Reference* tf32 = table.find("NVIDIA H100 80GB HBM3", "tf32_tflops_achievable");
  ASSERT_NE(tf32, nullptr);
  for (auto& d : due) {
    SCOPED_TRACE(d.name);
    BenchmarkResult r = healthyH100();
    d.change(r);
    if (d.name.starts_with("TF32")) {
      r.TF32TFLOPS = r.FP32TFLOPS = 0.82 * tf32->value;
    }
    const std::string name = d.name == "unknown model" ? "NVIDIA Z9" : r.GPUModel;
    EXPECT_EQ(figuresToMeasureAgain(r, name, table), d.figures);
  }

  BenchmarkResult first = healthyH100();
  first.BF16TFLOPS = 668.6;
  first.BF16TFLOPSCvPct = 2;
  auto second = [](double value, double cv, Json window = Json()) {
    BenchmarkResult r;
    r.BF16TFLOPS = value;
    r.BF16TFLOPSCvPct = cv;
    r.MeasuredFigures = {"bf16_tflops"};
    if (!window.is_null()) r.MeasurementConditions = {{"bf16_tflops", window}};
    return r;
  };
  struct Case {
    std::string name;
    std::optional<BenchmarkResult> again;
    std::string error;
    double measured;
    std::string verdict;
    bool remeasured;
    std::vector<std::string> hints;
  } cases[] = {
      {"the second is at the line", second(680, 0.4), "", 680, "OK", true, {}},
      {"the second is clearly low", second(600, 0.4), "", 600, "LOW", true, {}},
      {"the second is within noise again", second(670, 2), "", 670, "OK", true, {}},
      {"the second window was throttled", second(610, 6, conditions(700, 700, {"SW Thermal Slowdown"})), "", 610,
       "LOW", true, {"thermal slowdown during the measurement (SW Thermal Slowdown)"}},
      {"the second failed", std::nullopt, "time limit of 1m0s exceeded", 668.6, "OK", false, {}},
      {"the second gave no value", second(-1, 0), "", 668.6, "OK", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remeasurement again{.figures = {"bf16_tflops"}, .result = c.again, .error = c.error};
    auto verdicts = judgeGPU("1", first, f, table, &again);
    const Verdict* v = find(verdicts, "bf16_tflops");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->verdict, c.verdict);
    EXPECT_DOUBLE_EQ(v->measured, c.measured);
    EXPECT_EQ(v->remeasured, c.remeasured);
    EXPECT_EQ(v->first_measured, 668.6);
    EXPECT_EQ(v->first_cv_pct, 2);
    EXPECT_EQ(v->hints, c.hints);
    EXPECT_EQ(v->remeasure_error.empty(), c.remeasured);
    if (!c.error.empty()) {
      EXPECT_EQ(v->remeasure_error, c.error);
    }
    // Figures not asked for again keep their first measurement and say nothing of it.
    const Verdict* other = find(verdicts, "fp16_tflops");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->remeasured);
    EXPECT_FALSE(other->first_measured);
    const Json j = *v;
    EXPECT_EQ(j.value("remeasured", !c.remeasured), c.remeasured);
    EXPECT_EQ(j.value("first_measured", 0.0), 668.6);
    EXPECT_EQ(j["measured"], c.measured);
    Json o = *other;
    EXPECT_FALSE(o.contains("remeasured") || o.contains("first_measured") || o.contains("remeasure_error"));
  }
  // A TF32 figure measured again is judged on the second FP32 multiply with TF32 on.
  BenchmarkResult tf = healthyH100();
  tf.TF32TFLOPS = tf.FP32TFLOPS = 0.82 * tf32->value;
  tf.FP32TFLOPSCvPct = 8;
  BenchmarkResult tf_again;
  tf_again.FP32TFLOPS = tf_again.TF32TFLOPS = 0.7 * tf32->value;
  tf_again.FP32MathMode = "tf32";
  tf_again.FP32TFLOPSCvPct = 0.5;
  Remeasurement tf_remeasure{.figures = {"tf32_tflops"}, .result = tf_again};
  const auto tf_verdicts = judgeGPU("0", tf, f, table, &tf_remeasure);
  const Verdict* tv = find(tf_verdicts, "tf32_tflops");
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(tv->verdict, "LOW");
  EXPECT_DOUBLE_EQ(tv->measured, 0.7 * tf32->value);
  // Host copies measured again are judged on the second copies, with what the second run read of the link.
  BenchmarkResult copies = healthyH100();
  copies.GPUModel = "NVIDIA H200";
  copies.HostToDeviceBandwidth = 45;
  copies.HostToDeviceCvPct = 5;
  copies.PCIeLinkUnderLoad = linkUnderLoad(5, 16);
  struct CopyCase {
    double second;
    Json link;
    std::string verdict;
    std::vector<std::string> hints;
  } copy_cases[] = {
      {54.9, linkUnderLoad(5, 16), "OK", {}},
      {26.0, linkUnderLoad(4, 8), "LOW", {"PCIe link Gen4 x8 of Gen5 x16"}},
  };
  for (const auto& c : copy_cases) {
    BenchmarkResult second_copies;
    second_copies.HostToDeviceBandwidth = c.second;
    second_copies.HostToDeviceCvPct = 0.3;
    second_copies.PCIeLinkUnderLoad = c.link;
    Remeasurement copy_again{.figures = {"host_to_device_bandwidth_gbs"}, .result = second_copies};
    const auto copy_verdicts = judgeGPU("0", copies, facts("NVIDIA H200"), table, &copy_again);
    const Verdict* cv = find(copy_verdicts, "host_to_device_bandwidth_gbs");
    ASSERT_NE(cv, nullptr);
    EXPECT_EQ(cv->verdict, c.verdict);
    EXPECT_DOUBLE_EQ(cv->measured, c.second);
    EXPECT_EQ(cv->hints, c.hints);
    EXPECT_EQ(cv->first_measured, 45);
  }
  // Through the run: the second measurement reaches the result map's verdicts.
  std::vector<Remeasurement> run_again(1);
  run_again[0] = {.figures = {"bf16_tflops"}, .result = second(680, 0.4)};
  ResultMap map = judgeRun({first}, first, {f}, table, run_again);
  const auto& listed = map["per_gpu"]["0"];
  auto bf16 = std::find_if(listed.begin(), listed.end(), [](const ResultMap& v) { return v["figure"] == "bf16_tflops"; });
  ASSERT_NE(bf16, listed.end());
  EXPECT_EQ((*bf16)["measured"], 680);
  EXPECT_EQ(bf16->value("remeasured", false), true);
}

TEST(Verdicts, FiguresNotMeasuredAreLeftOut) {
  BenchmarkResult r = healthyH100();
  r.FP8TFLOPS = -1;               // the measurement failed
  r.FP16TFLOPS.reset();           // not supported
  r.FP32MathMode = "ieee";        // an IEEE FP32 figure has no achievable reference
  auto verdicts = judgeGPU("0", r, facts("NVIDIA H100 80GB HBM3"), builtinReferences());
  EXPECT_EQ(find(verdicts, "fp8_tflops"), nullptr);
  EXPECT_EQ(find(verdicts, "fp16_tflops"), nullptr);
  EXPECT_EQ(find(verdicts, "tf32_tflops"), nullptr);
  EXPECT_NE(find(verdicts, "bf16_tflops"), nullptr);
}

TEST(Verdicts, AllReduceOnlyAgainstReferencesOfItsShape) {
  BenchmarkResult agg;
  agg.AllReduceBandwidth = 470;
  const ReferenceTable& table = builtinReferences();
  auto eight = judgeMachine(agg, "NVIDIA H100 80GB HBM3", 8, table);
  ASSERT_EQ(eight.size(), 1u);
  EXPECT_EQ(eight[0].verdict, "OK");
  EXPECT_EQ(eight[0].reference_id, "NVIDIA H100 80GB HBM3 (SXM)/allreduce_busbw_gbs_8gpu");
  auto four = judgeMachine(agg, "NVIDIA H100 80GB HBM3", 4, table);
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0].verdict, "NO-REFERENCE");
  EXPECT_THAT(four[0].note, HasSubstr("8 GPUs"));
  agg.AllReduceSizeBytes = int64_t{512} << 20;
  auto small = judgeMachine(agg, "NVIDIA H100 80GB HBM3", 8, table);
  EXPECT_EQ(small[0].verdict, "NO-REFERENCE");
  EXPECT_THAT(small[0].note, HasSubstr("512 MiB"));
  agg.AllReduceSizeBytes = int64_t{8} << 30;
  agg.AllReduceBandwidth = 300;
  EXPECT_EQ(judgeMachine(agg, "NVIDIA H100 80GB HBM3", 8, table)[0].verdict, "LOW");
}

TEST(Verdicts, PeerCopiesAgainstTheLinksThePairHas) {
  const ReferenceTable& table = builtinReferences();
  Json matrix = {
      // An H100 PCIe pair with three NVLink bridges (12 links), as built: 12
      // of the 18 links of an H100 SXM's 376 GB/s.
      {"gpu0_to_gpu1", {{"connection_type", "nvlink_v4_12x"}, {"simplex_gbs", 256.63}, {"duplex_gbs", 500.0}}},
      {"gpu0_to_gpu2", {{"connection_type", "nvlink_v4_12x"}, {"simplex_gbs", 120.0}}},
      {"gpu0_to_gpu3", {{"connection_type", "pcie"}, {"simplex_gbs", 25.0}}},
      {"gpu1_to_gpu2", {{"connection_type", "nvlink_v4_12x"}, {"simplex_gbs", "no_p2p"}}},
  };
  auto vs = judgePeers(matrix, "NVIDIA H100 PCIe", table);
  ASSERT_EQ(vs.size(), 3u);
  const Verdict* built = find(vs, "gpu_bandwidth_matrix.gpu0_to_gpu1.simplex_gbs");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->verdict, "OK");
  EXPECT_NEAR(*built->expected, 376.0 * 12 / 18, 1e-9);
  EXPECT_EQ(built->reference_id, "NVIDIA H100 80GB HBM3 (SXM)/p2p_unidir_gbs_achievable");
  const Verdict* slow = find(vs, "gpu_bandwidth_matrix.gpu0_to_gpu2.simplex_gbs");
  EXPECT_EQ(slow->verdict, "LOW");
  EXPECT_EQ(slow->hints, std::vector<std::string>{"peer copies below what the pair's links carry"});
  EXPECT_EQ(find(vs, "gpu_bandwidth_matrix.gpu0_to_gpu3.simplex_gbs")->verdict, "NO-REFERENCE");

  // A B200 pair over all 18 NVLink 5 links has no reference of its generation.
  auto b200 = judgePeers({{"gpu0_to_gpu1", {{"connection_type", "nvlink_v5_18x"}, {"simplex_gbs", 780.0}}}},
                         "NVIDIA B200", table);
  ASSERT_EQ(b200.size(), 1u);
  EXPECT_EQ(b200[0].verdict, "NO-REFERENCE");
  // An 8x H100 SXM pair: the model's own row, all 18 links.
  auto sxm = judgePeers({{"gpu2_to_gpu5", {{"connection_type", "nvlink_v4_18x"}, {"simplex_gbs", 370.0}}}},
                        "NVIDIA H100 80GB HBM3", table);
  EXPECT_EQ(sxm[0].verdict, "OK");
  EXPECT_DOUBLE_EQ(*sxm[0].expected, 376.0);
  // The same board with two links down: the copies match the 16 links, and
  // the missing ones are the finding.
  auto down = judgePeers({{"gpu2_to_gpu5", {{"connection_type", "nvlink_v4_16x"}, {"simplex_gbs", 330.0}}}},
                         "NVIDIA H100 80GB HBM3", table);
  EXPECT_EQ(down[0].verdict, "LOW");
  EXPECT_EQ(down[0].hints, std::vector<std::string>{"16 of the GPU's 18 NVLink links active"});
}

TEST(Verdicts, RunMapCountsAndSkipsMixedMachines) {
  BenchmarkResult slow = healthyH100();
  slow.BF16TFLOPS = 500;
  BenchmarkResult agg;
  agg.AllReduceBandwidth = 470;
  std::vector<BenchmarkResult> gpus(8, healthyH100());
  gpus[5] = slow;
  ResultMap map = judgeRun(gpus, agg, {});
  EXPECT_EQ(map["reference_version"], builtinReferences().version);
  EXPECT_EQ(map["not_ok_count"], 1);
  EXPECT_EQ(map["no_reference_count"], 16);  // host copies of every GPU
  EXPECT_EQ(map["ok_count"], 8 * 5 - 1 + 1);
  EXPECT_EQ(map["per_gpu"]["5"][0]["verdict"], "LOW");
  EXPECT_EQ(map["machine"][0]["figure"], "allreduce_bandwidth_gbs");

  gpus[7].GPUModel = "NVIDIA H200";
  EXPECT_TRUE(judgeRun(gpus, agg, {})["machine"].empty());
}

TEST(ReferenceTable, TheBuiltInTableIsWholeAndEveryMethodIsKnown) {
  const ReferenceTable& table = builtinReferences();
  EXPECT_EQ(table.rows.size(), 90u);
  for (const auto& r : table.rows) {
    EXPECT_NE(r.method_kind, MethodKind::kOther) << r.id << ": " << r.method;
    EXPECT_GT(r.value, 0) << r.id;
    EXPECT_FALSE(r.source_url.empty()) << r.id;
  }
  const Reference* h100 = table.find("NVIDIA H100 80GB HBM3", "bf16_tflops_dense_achievable");
  ASSERT_NE(h100, nullptr);
  EXPECT_EQ(h100->form_factor, "SXM");
  EXPECT_DOUBLE_EQ(h100->value, 794.5);
  EXPECT_EQ(h100->method_kind, MethodKind::kGemm);
  EXPECT_EQ(table.find("NVIDIA H200", "h2d_gbs_achievable")->method_kind, MethodKind::kCopyEngineHost);
  EXPECT_EQ(table.find("NVIDIA H100 80GB HBM3", "h2d_gbs_achievable")->method_kind, MethodKind::kKernelCopyHost);
  EXPECT_EQ(table.find("AMD Instinct MI300X", "p2p_unidir_gbs_achievable")->method_kind, MethodKind::kFloor);
}

TEST(ReferenceTable, BadTablesAreRefused) {
  const std::string header = "sku,metric,value,unit,kind,method,source_url,source_date,note\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "empty"},
      {"sku,value\n", "unexpected header"},
      {header + "NVIDIA X,bf16,1,TFLOPS,achievable,m,u,,\n", "names no form factor"},
      {header + "NVIDIA X (SXM),bf16,fast,TFLOPS,achievable,m,u,,\n", "is not a number"},
      {header + "NVIDIA X (SXM),bf16,1,TFLOPS\n", "has 4 fields"},
      {header + "NVIDIA X (SXM),bf16,1,TFLOPS,achievable,m,u,,\nNVIDIA X (SXM),bf16,2,TFLOPS,achievable,m,u,,\n",
       "twice"},
      {header + "NVIDIA X (SXM),bf16,1,TFLOPS,achievable,\"m,u,,\n", "not closed"},
  };
  for (const auto& c : cases) {
    auto t = parseReferenceTable(c.text, "v");
    ASSERT_FALSE(t) << c.text;
    EXPECT_THAT(t.error().message(), HasSubstr(c.error)) << c.text;
  }
}

TEST(Csv, QuotedFieldsAndLineEnds) {
  auto r = strings::csv_records("a,\"b,c\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",,x\nlast");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_THAT((*r)[0], ElementsAre("a", "b,c", "say \"hi\""));
  EXPECT_THAT((*r)[1], ElementsAre("two\nlines", "", "x"));
  EXPECT_THAT((*r)[2], ElementsAre("last"));
  EXPECT_THAT(*strings::csv_records(""), IsEmpty());
  auto bad = strings::csv_records("a\n\"b\"c\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("line 2: text after a closing quote"));
}

}  // namespace
}  // namespace agent::kestrun
