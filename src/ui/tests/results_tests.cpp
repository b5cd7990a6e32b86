// The results page: decoding the summary, the cells and cuts, and the whole
// page against golden renderings (colour codes removed).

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

INSTANTIATE_TEST_SUITE_P(Summaries, Golden,
                         ::testing::Values("summary_two_gpus", "summary_thermal_issues", "summary_thermal_nodata",
                                           "summary_llm", "summary_no_qx", "summary_tf32", "summary_verdicts"));

TEST(MapToView, TwoGpusOneScoreGiveThreeRowsWithTheManufacturerLast) {
  auto v = MapToView(read(kData + "summary_two_gpus.json"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->TableResults.size(), 3u);
  const auto& first = v->TableResults[0];
  EXPECT_EQ(first.GPUID, "GPU-4b1c3…");  // 40 characters: the first 9 and an ellipsis
  EXPECT_EQ(first.QXScore, "A");
  EXPECT_EQ(first.FP16TFLOPS, "701.50 TFLOPS");
  EXPECT_EQ(first.TemperatureC, "70 °C");
  EXPECT_EQ(first.PowerW, "648.25 W");
  const auto& second = v->TableResults[1];
  EXPECT_EQ(second.GPUID, "GPU-0a1b2c");  // exactly 10: unchanged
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
  EXPECT_EQ(g->TableResults[0].GPUID, "GPU-1234…");
}

TEST(Cells, ThermalRowsAreOrderedByGpuIndexWithTheirIssues) {
  auto v = MapToView(read(kData + "summary_thermal_issues.json"));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->Thermal.has_value());
  const ThermalView& t = *v->Thermal;
  EXPECT_EQ(t.Preset, "ci_short");
  EXPECT_EQ(t.Warnings, std::vector<std::string>{"shortened_preset_run"});
  ASSERT_EQ(t.Rows.size(), 3u);
  EXPECT_EQ(t.Rows[0].GPUID, "GPU-1a2b");
  EXPECT_EQ(t.Rows[0].KCool, "0.0215 /s");
  EXPECT_EQ(t.Rows[0].FitR2, "0.997");
  EXPECT_EQ(t.Rows[1].GPUID, "GPU-7f3e2…");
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
