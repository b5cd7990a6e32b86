// The inference recipe's pure steps: configurations, the test matrix, result
// directory names, GenAI-Perf's export files and the summary.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/paths.h"
#include "benchmark/dgx/llama_inference.h"

namespace agent::dgx {
namespace {

const char* kStreaming = "formats/genai_perf/profile_export_genai_perf_triton_trtllm_streaming_c100.json";
const char* kNonStreaming = "formats/genai_perf/profile_export_genai_perf_triton_trtllm_nonstreaming_c100.json";

std::set<std::string> words(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

TEST(InferenceConfigs, DefaultsAndValidationTexts) {
  auto d = parseInferenceConfigs(ResultMap::object());
  ASSERT_TRUE(d);
  std::vector<InferenceConfig> want = {{1, 128, 128},  {25, 128, 128},  {50, 128, 128},  {100, 128, 128},
                                       {1, 4096, 512}, {25, 4096, 512}, {50, 4096, 512}, {100, 4096, 512}};
  EXPECT_EQ(*d, want);

  struct Case {
    const char* kwargs;
    const char* want;
  } cases[] = {
      {R"({})", "<ok>"},
      {R"({"configs": [{"concurrency": 10000, "isl": 131072, "osl": 1}]})", "<ok>"},
      {R"({"configs": {"concurrency": 1}})", "invalid inference configurations: configs must be an array, got: map[string]interface {}"},
      {R"({"configs": []})", "invalid inference configurations: configs array cannot be empty"},
      {R"({"configs": [5]})", "invalid inference configurations: config[0] must be an object, got: float64"},
      {R"({"configs": [{"concurrency": 1, "isl": 1}]})", "invalid inference configurations: config[0].osl: value is required"},
      {R"({"configs": [{"concurrency": "8", "isl": 1, "osl": 1}]})",
       "invalid inference configurations: config[0].concurrency: must be a number, got: string"},
      {R"({"configs": [{"concurrency": 1, "isl": 1, "osl": 1}, {"concurrency": 0, "isl": 0, "osl": 0}]})",
       "config[1]: concurrency must be between 1-10000, got: 0"},
      {R"({"configs": [{"concurrency": 10001, "isl": 1, "osl": 1}]})", "config[0]: concurrency must be between 1-10000, got: 10001"},
      {R"({"configs": [{"concurrency": 1, "isl": 131073, "osl": 1}]})",
       "config[0]: isl (input sequence length) must be between 1-131072, got: 131073"},
      {R"({"configs": [{"concurrency": 1, "isl": 1, "osl": -3}]})",
       "config[0]: osl (output sequence length) must be between 1-131072, got: -3"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto st = validateInferenceConfigs(ResultMap::parse(c.kwargs));
    EXPECT_EQ(st ? std::string("<ok>") : st.error().message(), c.want) << c.kwargs;
    if (st) {
      EXPECT_TRUE(logs.hasMessage("INFO", "DGX Llama3 Inference: validation completed successfully ("));
    }
  }
}

TEST(InferenceConfigs, MatrixListsDistinctValues) {
  auto d = parseInferenceConfigs(ResultMap::object());
  ASSERT_TRUE(d);
  auto env = buildBenchmarkEnvVars(*d);
  EXPECT_EQ(words(env.ConcurrencyRange), (std::set<std::string>{"1", "25", "50", "100"}));
  EXPECT_EQ(words(env.UseCases), (std::set<std::string>{"config:128/128", "config:4096/512"}));
  EXPECT_EQ(env.ConcurrencyRange.find("  "), std::string::npos);

  // Two points give a two-by-two matrix: all four combinations are run.
  auto two = buildBenchmarkEnvVars({{10, 128, 128}, {20, 4096, 512}});
  EXPECT_EQ(words(two.ConcurrencyRange), (std::set<std::string>{"10", "20"}));
  EXPECT_EQ(words(two.UseCases), (std::set<std::string>{"config:128/128", "config:4096/512"}));
}

TEST(DirName, ParsesTheRunnerScriptsNamesAndRefusesOthers) {
  auto c = parseDirName("llama-3.1-nemotron-nano-4b-v1.1_8_25_config_128_128_1734300000");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Model, "llama-3.1-nemotron-nano-4b-v1.1");
  EXPECT_EQ(c->NumGPUs, 8);
  EXPECT_EQ(c->Concurrency, 25);
  EXPECT_EQ(c->UseCase, "config");
  EXPECT_EQ(c->InputTokens, 128);
  EXPECT_EQ(c->OutputTokens, 128);
  EXPECT_EQ(c->Timestamp, "1734300000");

  // The model part is the shortest that lets the rest match.
  auto m = parseDirName("a_b_1_2_chat_3_4_5");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Model, "a_b");
  EXPECT_EQ(m->UseCase, "chat");

  for (const char* bad : {"llama_8_25_my_case_128_128_1734300000", "llama_8_25_config_128_128", "", "_8_25_config_128_128_1",
                          "llama_8_25_config_128_128_17343x", "llama_99999999999999999999_25_config_1_1_1"}) {
    auto r = parseDirName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("directory name does not match expected pattern: ") + bad);
  }
}

TEST(GenAIPerfExport, ReadsRealExportsAndKeepsAbsentStatisticsAbsent) {
  auto s = parseGenAIPerfExport(testing::readFixture(kStreaming));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->RequestThroughput);
  EXPECT_EQ(s->RequestThroughput->Unit, "requests/sec");
  EXPECT_DOUBLE_EQ(*s->RequestThroughput->Avg, 17.222547659562533);
  EXPECT_FALSE(s->RequestThroughput->P50);
  ASSERT_TRUE(s->InterTokenLatency);
  EXPECT_DOUBLE_EQ(*s->InterTokenLatency->P50, 2.1787205);
  EXPECT_FALSE(s->TimeToSecondToken);
  EXPECT_FALSE(s->RequestCount);
  // Absent figures are left out of the encoded form.
  Json j = *s;
  EXPECT_FALSE(j["request_throughput"].contains("p50"));
  EXPECT_FALSE(j.contains("time_to_second_token"));
  EXPECT_FALSE(j.contains("input_config"));

  auto n = parseGenAIPerfExport(testing::readFixture(kNonStreaming));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_FALSE(n->InterTokenLatency);

  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {R"({"request_latency": {"unit": "ms", "p50": "fast"}})",
       "json: cannot unmarshal string into Go struct field MetricStats.p50 of type float64"},
      {R"({"request_latency": 5})", "json: cannot unmarshal number into Go struct field BenchmarkMetrics.request_latency of type dgx.MetricStats"},
      {"[1]", "json: cannot unmarshal array into Go value of type BenchmarkMetrics"},
  };
  for (const auto& b : bad) {
    auto r = parseGenAIPerfExport(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.want);
  }
  EXPECT_FALSE(parseGenAIPerfExport(R"({"request_latency": {"unit": "ms", "p50": 1.0)"));
}

class ResultsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dgx-results-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/results");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ + "/results/" + name);
    std::ofstream(dir_ + "/results/" + name + "/profile_export_genai_perf.json") << text;
  }
  std::string dir_;
};

TEST_F(ResultsDir, KeysByUseCaseTokensAndConcurrencySkippingForeignNames) {
  const std::string m = "llama-3.1-nemotron-nano-4b-v1.1_1_";
  Put(m + "25_config_128_128_1734300000", testing::readFixture(kStreaming));
  Put(m + "100_config_4096_512_1734300000", testing::readFixture(kNonStreaming));
  Put(m + "25_my_case_128_128_1734300000", "not even JSON");  // skipped by name before it is read
  std::ofstream(dir_ + "/results/notes.txt") << "plain files are ignored";

  testing::LogCapture logs;
  auto r = parseResults(dir_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to parse directory name " + m + "25_my_case_128_128_1734300000"));
  ASSERT_EQ(r->size(), 1u);
  const auto& leaf = (*r)["config"]["128_128"]["concurrency_25"];
  EXPECT_DOUBLE_EQ(leaf["request_latency"]["p50"].get<double>(), 5778.654798);
  EXPECT_TRUE((*r)["config"]["4096_512"].contains("concurrency_100"));
  EXPECT_FALSE((*r)["config"]["4096_512"]["concurrency_100"].contains("inter_token_latency"));

  auto summary = generateSummary(*r);
  const auto& s = summary["config"]["128_128"]["concurrency_25"];
  EXPECT_DOUBLE_EQ(s["request_throughput_avg"].get<double>(), 17.222547659562533);
  EXPECT_DOUBLE_EQ(s["inter_token_latency_p50_ms"].get<double>(), 2.1787205);
  EXPECT_DOUBLE_EQ(s["output_token_throughput_avg"].get<double>(), 44190.56002502682);
  EXPECT_DOUBLE_EQ(s["input_sequence_length_p50"].get<double>(), 202.0);
  // Not in the export: missing from the summary, never 0.
  EXPECT_FALSE(s.contains("time_to_second_token_p50_ms"));
  EXPECT_FALSE(summary["config"]["4096_512"]["concurrency_100"].contains("inter_token_latency_p50_ms"));
  EXPECT_EQ(s.size(), 8u);
}

TEST_F(ResultsDir, BrokenOrMissingExportFailsAndEmptyResultsAreAnError) {
  auto empty = parseResults(dir_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no benchmark results found in " + dir_ + "/results");

  const std::string name = "llama_1_1_config_128_128_1734300000";
  Put(name, R"({"request_latency": {"unit": "ms", "p50": )");
  auto broken = parseResults(dir_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("failed to parse JSON file " + dir_ + "/results/" + name +
                                                    "/profile_export_genai_perf.json: "))
      << broken.error().message();

  std::filesystem::remove(dir_ + "/results/" + name + "/profile_export_genai_perf.json");
  auto missing = parseResults(dir_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read JSON file ")) << missing.error().message();

  auto noDir = parseResults(dir_ + "/nowhere");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("failed to read results directory: ")) << noDir.error().message();
}

}  // namespace
}  // namespace agent::dgx
