// The results page: decoding the summary, the cells and cuts, and the whole
// page against golden renderings (colour codes removed).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "ui/results.h"
#include "ui/steps.h"
#include "ui/styles.h"
#include "ui/term/width.h"
#include "util/strings.h"

namespace agent::ui {
namespace {

using term::strip_ansi;

const std::string kData = agent::testing::sourcePath("src/ui/tests/testdata/");
constexpr std::string_view kPortal = "https://portal.example.test";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> result_lines(const std::string& s) {
  std::vector<std::string> out;
  for (auto l : strings::split(s, "\n")) out.emplace_back(l);
  return out;
}

class Golden : public ::testing::TestWithParam<std::string> {};

// Set AGENT_UPDATE_GOLDEN to a folder to write fresh renderings there for review.
TEST_P(Golden, PageMatchesTheReviewedRendering) {
  std::string name = GetParam();
  auto view = MapToView(read(kData + name + ".json"));
  ASSERT_TRUE(view.has_value()) << view.error().message();
  std::string page = RenderBenchmarkResults(*view, kPortal);
  std::string plain = strip_ansi(page);
  if (const char* dir = std::getenv("AGENT_UPDATE_GOLDEN")) {
    std::ofstream(std::string(dir) + "/" + name + ".golden.txt", std::ios::binary) << plain;
  }
  std::string golden = read(kData + name + ".golden.txt");
  ASSERT_FALSE(golden.empty()) << "missing golden file for " << name;
  EXPECT_EQ(plain, golden);
  // The page carries nothing but colour, bold and italic codes.
  for (size_t i = page.find('\x1b'); i != std::string::npos; i = page.find('\x1b', i + 1)) {
    size_t end = page.find('m', i);
    ASSERT_NE(end, std::string::npos);
    for (size_t k = i + 2; k < end; ++k) ASSERT_TRUE(std::isdigit(page[k]) || page[k] == ';') << page.substr(i, 20);
  }
}

// The same pages at 80 columns: the narrower tables.
TEST_P(Golden, PageAtEightyColumnsMatchesTheReviewedRendering) {
  std::string name = GetParam();
  auto view = MapToView(read(kData + name + ".json"));
  ASSERT_TRUE(view.has_value()) << view.error().message();
  std::string plain = strip_ansi(RenderBenchmarkResults(*view, kPortal, 80));
  if (const char* dir = std::getenv("AGENT_UPDATE_GOLDEN")) {
    std::ofstream(std::string(dir) + "/" + name + ".80.golden.txt", std::ios::binary) << plain;
  }
  std::string golden = read(kData + name + ".80.golden.txt");
  ASSERT_FALSE(golden.empty()) << "missing golden file for " << name;
  EXPECT_EQ(plain, golden);
}

INSTANTIATE_TEST_SUITE_P(Summaries, Golden,
                         ::testing::Values("summary_two_gpus", "summary_thermal_issues", "summary_thermal_nodata",
                                           "summary_llm", "summary_no_qx", "summary_tf32", "summary_verdicts"));

TEST(MapToView, TwoGpusOneScoreGiveThreeRowsWithTheManufacturerLast) {
  auto v = MapToView(read(kData + "summary_two_gpus.json"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->TableResults.size(), 3u);
  const auto& first = v->TableResults[0];
  EXPECT_EQ(first.GPUID, "0 GPU-4b1c3…");  // the index, then of 40 characters the first 9 and an ellipsis
  EXPECT_EQ(first.QXScore, "A");
  EXPECT_EQ(first.FP16TFLOPS, "701.50 TFLOPS");
  EXPECT_EQ(first.TemperatureC, "70 °C");
  EXPECT_EQ(first.PowerW, "648.25 W");
  const auto& second = v->TableResults[1];
  EXPECT_EQ(second.GPUID, "1 GPU-0a1b2c");  // exactly 10: unchanged
  EXPECT_EQ(second.QXScore, "N/A");
  EXPECT_EQ(second.FP16TFLOPS, "ERR");
  EXPECT_EQ(second.TflopsComposite, "N/A");
  const auto& spec = v->TableResults[2];
  EXPECT_EQ(spec.GPUID, "Manufacturer Specs");
  EXPECT_EQ(spec.FP16TFLOPS, "989.40 TFLOPS");
  EXPECT_EQ(spec.TflopsComposite, "N/A");
  EXPECT_EQ(spec.MemoryBandwidthGBs, "3350.00 GB/s");
  EXPECT_EQ((std::vector<std::string>{spec.QXScore, spec.TemperatureC, spec.PowerW}),
            (std::vector<std::string>{"-", "-", "-"}));
  EXPECT_FALSE(v->FP32VectorTFlops.has_value());
  EXPECT_EQ(v->MixedPrecisionTFlops, -1);
  EXPECT_EQ(v->QXScoreGrade, "A");
  EXPECT_EQ(v->QXScoreVersion, "2.1");
  EXPECT_FALSE(v->Thermal.has_value());
}

TEST(MapToView, AMemberOfTheWrongJsonTypeFailsTheWholeDecoding) {
  const char* cases[] = {
      R"({"gpu_count": 2.5})",
      R"({"gpu_count": "2"})",
      R"({"gpu_model": 7})",
      R"({"inventory": {"cpu": {"count": 1e2}}})",
      R"({"inventory": []})",
      R"({"benchmark_results": {"kestrun": {"results": {"aggregate_results": {"fp32_tflops": "fast"}}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"aggregate_results": {"temperature_centigrade": 71.5}}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"test_results": {"gpu_id": "0"}}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"test_results": [3]}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"qx_scores": [{"grade": 1}]}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"thermal": {"data_available": "yes"}}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"thermal": {"per_gpu": {"0": {"t_max_c": 80.5}}}}}}})",
      R"({"benchmark_results": {"kestrun": {"results": {"thermal": {"per_gpu": {"0": {"aggregate": {"r2": "0.9"}}}}}}}})",
      R"({"benchmark_results": {"inference_benchmark": {"results": {"model_info": {"a": "llama"}}}}})",
      R"({"manufacturer_gpu_spec": {"fp16": 989.4}})",
      R"([1, 2])",
      R"({"gpu_model": )",
  };
  for (const char* json : cases) {
    auto v = MapToView(json);
    EXPECT_FALSE(v.has_value()) << json;
  }
  // Missing members and nulls are zero values, not errors.
  auto v = MapToView(R"({"gpu_count": null, "inventory": {"cpu": null}, "benchmark_results": {}})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->GPUCount, 0);
  ASSERT_EQ(v->TableResults.size(), 1u);
  EXPECT_EQ(v->TableResults[0].FP32TFLOPS, "N/A");
}

// A recording program, to see what SendResults sends.
struct Recorder final : MessageSink {
  std::vector<Msg> got;
  void deliver(Msg m) override { got.push_back(std::move(m)); }
};

TEST(SendResults, SendsTheViewOrNothing) {
  Recorder rec;
  SetProgram(&rec);
  SendResults(R"({"gpu_count": "two"})");
  SendResults("not json");
  EXPECT_TRUE(rec.got.empty());
  SendResults(R"({"gpu_model": "NVIDIA H100", "gpu_count": 1})");
  SetProgram(nullptr);
  ASSERT_EQ(rec.got.size(), 1u);
  auto* msg = std::get_if<ResultsMsg>(&rec.got[0]);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->Results->GPUModel, "NVIDIA H100");
  SendResults(R"({"gpu_count": 1})");  // no program: dropped, no crash
}

TEST(Cells, SpecValuesAndIssues) {
  EXPECT_EQ(formatSpecValue("989.4", "TFLOPS"), "989.40 TFLOPS");
  EXPECT_EQ(formatSpecValue("3350", "GB/s"), "3350.00 GB/s");
  EXPECT_EQ(formatSpecValue("1e3", "GB/s"), "1000.00 GB/s");
  EXPECT_EQ(formatSpecValue("", "TFLOPS"), "N/A");
  EXPECT_EQ(formatSpecValue("n/a", "TFLOPS"), "N/A");
  EXPECT_EQ(formatSpecValue("12 TFLOPS", "TFLOPS"), "N/A");
  EXPECT_EQ(formatSpecValue(" 12", "TFLOPS"), "N/A");
  EXPECT_EQ(issuesCell({"oom", "xid 79"}, {"low_r2_cycle"}), "oom, xid 79");
  EXPECT_EQ(issuesCell({}, {"low_r2_cycle", "t_amb_creep"}), "low_r2_cycle, t_amb_creep");
  EXPECT_EQ(issuesCell({}, {}), "—");
}

TEST(Cells, LongTextsAreCutAtByteLimitsWithoutBreakingCharacters) {
  std::string long_name(40, 'm');
  auto v = MapToView(R"({"benchmark_results": {"llama3_inf_single": {"results": {"model_info": {"model_name": ")" +
                     long_name + R"(", "model_version": "é)" + std::string(40, 'v') + R"("}}}}})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->LLMBenchmarks.size(), 1u);
  const auto& row = v->LLMBenchmarks[0];
  EXPECT_EQ(row.Benchmark, "llama3_inf_single");
  EXPECT_EQ(row.ModelName, std::string(31, 'm') + "…");
  EXPECT_EQ(row.ModelVersion, "é" + std::string(29, 'v') + "…");
  EXPECT_EQ(row.ModelSize, "N/A");
  // A multi-byte character at the cut is left out whole.
  auto g = MapToView(R"({"benchmark_results": {"kestrun": {"results": {"test_results": [{"gpu_id": "GPU-1234°C-x"}]}}}})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->TableResults[0].GPUID, "0 GPU-1234…");
}

TEST(Cells, ThermalRowsAreOrderedByGpuIndexWithTheirIssues) {
  auto v = MapToView(read(kData + "summary_thermal_issues.json"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->Thermal.has_value());
  const ThermalView& t = *v->Thermal;
  EXPECT_EQ(t.Preset, "ci_short");
  EXPECT_EQ(t.Warnings, std::vector<std::string>{"shortened_preset_run"});
  ASSERT_EQ(t.Rows.size(), 3u);
  EXPECT_EQ(t.Rows[0].GPUID, "0 GPU-1a2b");
  EXPECT_EQ(t.Rows[0].KCool, "0.0215 /s");
  EXPECT_EQ(t.Rows[0].FitR2, "0.997");
  EXPECT_EQ(t.Rows[1].GPUID, "2 GPU-7f3e2…");
  EXPECT_EQ(t.Rows[1].Warnings,
            (std::vector<std::string>{"low_r2_cycle", "cross_cycle_disagreement", "t_amb_creep"}));
  EXPECT_EQ(t.Rows[2].GPUID, "GPU 10");
  EXPECT_EQ(t.Rows[2].BaselineC, "N/A");
  EXPECT_EQ(t.Rows[2].Errors, std::vector<std::string>{"CUDA error: an illegal memory access was encountered"});
  EXPECT_EQ(issuesCell(t.Rows[2].Errors, t.Rows[2].Warnings), "CUDA error: an illegal memory access was encountered");
}

TEST(Layout, KvRowsAndTablesKeepTheirColumns) {
  auto ls = result_lines(strip_ansi(kvRow({{"GPU Model", "NVIDIA H100"}, {"GPU Count", "8"}})));
  EXPECT_EQ(ls, (std::vector<std::string>{"GPU Model" + std::string(23, ' ') + "GPU Count" + std::string(23, ' '),
                                          "NVIDIA H100" + std::string(21, ' ') + "8" + std::string(31, ' ')}));
  std::string table = strip_ansi(renderTable({{"A", 6}, {"B", 4}}, {{"one two", "x"}, {"z"}}));
  EXPECT_EQ(result_lines(table), (std::vector<std::string>{"A     B   ", "──────────", "one   x   ", "two       ",
                                                       "z         ", ""}));
  // Odd rows use the alternate colour.
  std::string coloured = renderTable({{"A", 4}}, {{"r0"}, {"r1"}});
  EXPECT_NE(coloured.find("\x1b[38;2;226;232;240mr0"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[38;2;113;128;150mr1"), std::string::npos);
}

}  // namespace
}  // namespace agent::ui

namespace agent::ui {
namespace {

// Three GPUs of one vendor, whose ids share their first 13 bytes; GPU 2's
// monitor readings and every aggregate the all-GPU run did not measure are
// missing; grades as given.
std::string threeGpus(const std::vector<std::string>& grades) {
  std::string scores;
  for (size_t i = 0; i < grades.size(); ++i)
    scores += std::string(i ? "," : "") + R"({"grade": ")" + grades[i] + R"(", "scoring_version": "v1"})";
  return R"({"gpu_model": "NVIDIA H100 80GB HBM3", "gpu_count": 3,
    "benchmark_results": {"kestrun": {"results": {
      "aggregate_results": {"fp32_tflops": 150.0, "memory_bandwidth_gbs": 8800.5, "temperature_centigrade": 70,
                            "power_consumption_watts": 640.0},
      "test_results": [
        {"gpu_id": "GPU-5a1c0e3f-1111-2222", "fp32_tflops": 50.1, "memory_bandwidth_gbs": 2950.0,
         "temperature_centigrade": 71, "power_consumption_watts": 650.5, "l2_bandwidth_gbs": 5000.0,
         "kernel_launch_overhead_us": 2.0, "measurements_temp": [35, 40, 52, 64, 71, 70, 66, 50],
         "measurements_power_draw": [80.5, 300, 640, 650.5, 645, 200, 90, 85],
         "core_clock_mhz": [1410, 1980, 1980, 1965, 1950, 1980, 1410, 1410]},
        {"gpu_id": "GPU-5a1c0e3f-3333-4444", "fp32_tflops": 50.2, "memory_bandwidth_gbs": 2951.0,
         "temperature_centigrade": 69, "power_consumption_watts": 630.0, "l2_bandwidth_gbs": 5100.0,
         "kernel_launch_overhead_us": 3.0, "measurements_temp": [60, 60, 60, 60]},
        {"gpu_id": "GPU-5a1c0e3f-5555-6666", "fp32_tflops": 50.3, "memory_bandwidth_gbs": 0,
         "temperature_centigrade": 0, "l2_bandwidth_gbs": 5200.0}],
      "qx_scores": [)" + scores + R"(]}}}})";
}

TEST(MachineGrade, IsTheWorstGpusWhateverItsPosition) {
  struct Case {
    std::vector<std::string> grades;
    size_t worst;
  } cases[] = {
      {{"D", "B", "B"}, 0}, {{"B", "B", "D"}, 2}, {{"A", "ERR", "D"}, 1}, {{"A", "A"}, 0},
      {{"NA", "C"}, 1},     {{"", "NA"}, 1},      {{"NA", "NA"}, 0},      {{}, std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(worstGradeIndex(c.grades), c.worst) << ::testing::PrintToString(c.grades);

  for (const auto& grades : {std::vector<std::string>{"D", "B", "B"}, std::vector<std::string>{"B", "B", "D"}}) {
    auto v = MapToView(threeGpus(grades));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->QXScoreGrade, "D");
    std::string page = strip_ansi(RenderBenchmarkResults(*v, kPortal, 0));
    EXPECT_NE(page.find("D (worst GPU)"), std::string::npos) << page;
  }
  // No thresholds for the GPU: said so beside the grade.
  auto amd = MapToView(threeGpus({"NA", "NA", "NA"}));
  ASSERT_TRUE(amd.has_value());
  EXPECT_NE(strip_ansi(RenderBenchmarkResults(*amd, kPortal, 0)).find("NA (no thresholds for this GPU)"),
            std::string::npos);
}

TEST(MapToView, GpusAreToldApartAndMissingFiguresShowAsDashes) {
  auto v = MapToView(threeGpus({"A", "A", "A"}));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->TableResults.size(), 4u);
  EXPECT_EQ(v->TableResults[0].GPUID, "0 GPU-5a1c0e3f-1…");
  EXPECT_EQ(v->TableResults[1].GPUID, "1 GPU-5a1c0e3f-3…");
  EXPECT_EQ(v->TableResults[2].GPUID, "2 GPU-5a1c0e3f-5…");
  const auto& third = v->TableResults[2];
  EXPECT_EQ(third.MemoryBandwidthGBs, "—");
  EXPECT_EQ(third.TemperatureC, "—");
  EXPECT_EQ(third.PowerW, "—");
  std::string page = strip_ansi(RenderBenchmarkResults(*v, kPortal, 0));
  for (const char* zero : {" 0.00 ", "\n0.00 ", " 0 °C", "\n0 °C"}) EXPECT_EQ(page.find(zero), std::string::npos) << page;
  // Aggregates the all-GPU run did not measure: from the GPUs, saying so; those
  // of which some GPUs gave nothing say how many did.
  EXPECT_NE(page.find("15300.00 GB/s (sum of 3 GPUs)"), std::string::npos) << page;
  EXPECT_NE(page.find("2.50 μs (mean of 2 of 3 GPUs)"), std::string::npos) << page;
  EXPECT_NE(page.find("70 °C (2 of 3 GPUs)"), std::string::npos) << page;
  EXPECT_NE(page.find("640.00 W (2 of 3 GPUs)"), std::string::npos) << page;
  EXPECT_NE(page.find("Temperature and power: the mean of the GPUs' maxima."), std::string::npos);
  // Unmeasured host links: a dash, not zero.
  auto lines = result_lines(page);
  auto label = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("L2 Cache Bandwidth"); });
  ASSERT_NE(label, lines.end());
  ASSERT_NE(label + 1, lines.end());
  EXPECT_NE((label + 1)->find("GB/s (sum of 3 GPUs)   —"), std::string::npos) << *(label + 1);
}

TEST(Layout, ThePageFitsEveryWidthAndKeepsItsTexts) {
  auto v = MapToView(threeGpus({"D", "B", "B"}));
  ASSERT_TRUE(v.has_value());
  auto thermal = MapToView(read(kData + "summary_thermal_issues.json"));
  ASSERT_TRUE(thermal.has_value());
  for (const BenchmarkResults* view : {&*v, &*thermal}) {
    for (int width : {200, 120, 80, 60, 40}) {
      std::string page = strip_ansi(RenderBenchmarkResults(*view, kPortal, width));
      for (const auto& line : result_lines(page)) {
        if (line.starts_with("For more detailed results")) continue;  // the address is one word
        EXPECT_LE(term::display_width(line), width) << width << ": " << line;
      }
      for (const char* text : {"Benchmark results", "System Information", "Performance Results", "GPU Model",
                               "QX Score", "Manufacturer"})
        EXPECT_NE(page.find(text), std::string::npos) << width << " " << text;
      // Every GPU's row, told apart.
      for (const auto& row : view->TableResults) {
        if (row.GPUID == "Manufacturer Specs") continue;
        EXPECT_NE(page.find(row.GPUID), std::string::npos) << width << "\n" << page;
      }
    }
  }
  // The full table where it fits, as it always was.
  EXPECT_EQ(strip_ansi(RenderBenchmarkResults(*v, kPortal, 200)), strip_ansi(RenderBenchmarkResults(*v, kPortal, 0)));
  // At 80 columns every GPU row stays on one line of the table.
  std::string at80 = strip_ansi(RenderBenchmarkResults(*v, kPortal, 80));
  auto lines = result_lines(at80);
  auto row = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("0 GPU-"); });
  ASSERT_NE(row, lines.end()) << at80;
  EXPECT_NE(row->find("50.10"), std::string::npos) << *row;
  EXPECT_NE(row->find("2950.00"), std::string::npos) << *row;
  EXPECT_NE(row->find("650.50"), std::string::npos) << *row;
}

TEST(Layout, TelemetryLinesShowEachGpusSeriesWithLowestMeanAndHighest) {
  EXPECT_EQ(sparkline({1, 2, 3, 4, 5, 6, 7, 8}, 8), "▁▂▃▄▅▆▇█");
  EXPECT_EQ(sparkline({1, 1, 8, 8}, 2), "▁█");  // two samples to a block, their mean
  EXPECT_EQ(sparkline({5, 5, 5}, 10), "▄▄▄");    // flat: the middle, one block a sample
  EXPECT_EQ(sparkline({}, 10), "");
  auto v = MapToView(threeGpus({"A", "A", "A"}));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->Telemetry.size(), 2u);  // GPU 2's monitor gave nothing
  std::string page = strip_ansi(RenderBenchmarkResults(*v, kPortal, 80));
  EXPECT_NE(page.find("Over the run (lowest / mean / highest sample):"), std::string::npos) << page;
  EXPECT_NE(page.find("  Temperature ▁▂▄▇██▇▄  35 / 56.0 / 71 °C"), std::string::npos) << page;
  EXPECT_NE(page.find("  Power       ▁▄███▂▁▁  80.5 / 336.4 / 650.5 W"), std::string::npos) << page;
  EXPECT_NE(page.find("  SM clock    ▁█████▁▁  1410 / 1760.6 / 1980 MHz"), std::string::npos) << page;
  EXPECT_NE(page.find("  Temperature ▄▄▄▄  60 / 60.0 / 60 °C"), std::string::npos) << page;
  EXPECT_EQ(page.find("2 GPU-5a1c0e3f-5…\n  "), std::string::npos) << "no lines without samples";
}

TEST(Layout, FailureBannerNamesTheActionAndWhetherItTimedOut) {
  auto v = MapToView(threeGpus({"A", "A", "A"}));
  ASSERT_TRUE(v.has_value());
  v->Failures = {{"kestrun", "run_benchmark", true, "benchmark execution failed: benchmark failed on GPUs [0] of 3 total"},
                 {"vettrix_benchmark", "run_memtest", false, "exit status 2"}};
  std::string page = strip_ansi(RenderBenchmarkResults(*v, kPortal, 80));
  auto lines = result_lines(page);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "✘ Run failed: 2 actions did not complete");
  EXPECT_TRUE(lines[4].starts_with("  kestrun run_benchmark timed out: benchmark execution failed:")) << lines[4];
  EXPECT_NE(page.find("  vettrix_benchmark run_memtest failed: exit status 2"), std::string::npos) << page;
  // Without failures, no banner.
  v->Failures.clear();
  EXPECT_EQ(strip_ansi(RenderBenchmarkResults(*v, kPortal, 80)).find("Run failed"), std::string::npos);
}

TEST(Colours, NoColorLeavesNoColourEscapesAndTheTraceIdIsReadable) {
  auto v = MapToView(read(kData + "summary_thermal_issues.json"));
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(RenderBenchmarkResults(*v, kPortal, 80).find("38;2;"), std::string::npos);
  term::SetColorsEnabled(false);
  std::string page = RenderBenchmarkResults(*v, kPortal, 80);
  term::SetColorsEnabled(true);
  EXPECT_EQ(page.find("38;2;"), std::string::npos);
  EXPECT_EQ(strip_ansi(page), strip_ansi(RenderBenchmarkResults(*v, kPortal, 80)));

  // WCAG contrast of the trace ID's colour on black and on white.
  auto lum = [](Color c) {
    auto ch = [](uint8_t v) {
      double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  double l = lum(kTraceColor);
  EXPECT_GE((l + 0.05) / 0.05, 4.5) << "on black";
  EXPECT_GE(1.05 / (l + 0.05), 4.5) << "on white";
}

}  // namespace
}  // namespace agent::ui
