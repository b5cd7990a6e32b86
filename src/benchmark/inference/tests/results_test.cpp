// Phase markers, phase timing, rounding, the client's result file and the summary.

#include "benchmark/inference/results.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "agent/testing/paths.h"
#include "util/fs.h"

namespace agent::inference {
namespace {

using namespace std::chrono_literals;

TEST(RoundSigFigs, Examples) {
  struct Case {
    int n;
    double x, want;
  } cases[] = {
      {5, 0, 0},
      {5, 123.456789, 123.46},
      {5, 0.000123456, 0.00012346},
      {5, 12345.678, 12346},
      {5, 1234.5678, 1234.6},
      {5, -1234.5678, -1234.6},
      {5, 100, 100},
      {5, 2.5, 2.5},
      {1, 25, 30},    // halves away from zero
      {1, -25, -30},
      {5, 1.0 / 0.0, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(roundSigFigs(c.n, c.x), c.want) << c.n << " " << c.x;
}

class TempDir {
 public:
  TempDir() {
    auto d = fs::make_temp_dir("inference_results_test");
    path = *d;
  }
  ~TempDir() { (void)fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = path + "/" + name;
    EXPECT_TRUE(fs::write_file(p, text));
    return p;
  }
  std::string path;
};

TEST(ParseResultFile, RealClientOutput) {
  TempDir d;
  std::string p = d.write("benchmark_0.json",
                          testing::readFixture("formats/vllm/bench_serve_save_result_qwen2.5vl3b_ascend.json"));
  auto r = parseResultFile(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_DOUBLE_EQ(r->Duration, 204.45);
  EXPECT_EQ(r->TotalInputTokens, 39800);
  EXPECT_EQ(r->TotalOutputTokens, 25472);
  EXPECT_DOUBLE_EQ(r->RequestThroughput, 0.97332);
  EXPECT_DOUBLE_EQ(r->OutputTokenThroughput, 124.59);  // read from "output_throughput"
  EXPECT_DOUBLE_EQ(r->TotalTokenThroughput, 319.25);
  EXPECT_DOUBLE_EQ(r->MedianTTFT, 98.944);
  EXPECT_DOUBLE_EQ(r->P99ITL, 38.255);
  EXPECT_DOUBLE_EQ(r->MeanE2ELatency, 0);  // the capture has no e2el keys
  // One of the 200 requests failed: the counts travel with the figures.
  EXPECT_EQ(r->NumPrompts, 200);
  EXPECT_EQ(r->Completed, 199);
  EXPECT_EQ(r->Failed, 1);
  Json j = Json(*r);
  EXPECT_EQ(j.size(), 21u);
  EXPECT_EQ(j["output_token_throughput"], 124.59);
  EXPECT_EQ(j["mean_e2el_ms"], 0.0);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["completed"], 199);
  EXPECT_EQ(j["num_prompts"], 200);
}

// Request counts from clients that write "failed" and from those that leave
// it out (benchmarks/benchmark_serving.py writes "completed" and "num_prompts").
TEST(ParseResultFile, RequestCounts) {
  struct Case {
    const char* text;
    int64_t prompts, completed, failed;
  } cases[] = {
      {R"({"num_prompts": 60, "completed": 60, "failed": 0})", 60, 60, 0},
      {R"({"num_prompts": 60, "completed": 21, "failed": 39})", 60, 21, 39},
      {R"({"num_prompts": 60, "completed": 21})", 60, 21, 39},
      {R"({"num_prompts": 60, "completed": 0})", 60, 0, 60},
      {R"({"num_prompts": 60})", 60, 0, 0},  // no count of the answered ones: nothing known failed
      {R"({"completed": 5, "failed": 2})", 0, 5, 2},
  };
  for (const auto& c : cases) {
    auto r = parseResultText(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->NumPrompts, c.prompts) << c.text;
    EXPECT_EQ(r->Completed, c.completed) << c.text;
    EXPECT_EQ(r->Failed, c.failed) << c.text;
  }
}

TEST(ParseResultFile, ValuesAndBadFiles) {
  auto r = parseResultText(R"({"output_throughput": 1234.5678, "request_throughput": "12.5",
                               "total_input_tokens": 99.9, "mean_e2el_ms": 12.3456789, "duration": null})");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->OutputTokenThroughput, 1234.6);
  EXPECT_DOUBLE_EQ(r->RequestThroughput, 0);  // given as text
  EXPECT_EQ(r->TotalInputTokens, 99);
  EXPECT_DOUBLE_EQ(r->MeanE2ELatency, 12.346);
  EXPECT_DOUBLE_EQ(r->Duration, 0);

  TempDir d;
  struct Case {
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {"not json", "failed to parse result JSON: "},
      {"[1, 2]", "failed to parse result JSON: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"", "failed to parse result JSON: "},
  };
  for (const auto& c : cases) {
    auto bad = parseResultFile(d.write("bad.json", c.text));
    ASSERT_FALSE(bad) << c.text;
    EXPECT_TRUE(bad.error().message().starts_with(c.want_prefix)) << bad.error().message();
  }
  auto missing = parseResultFile(d.path + "/benchmark_9.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read result file " + d.path + "/benchmark_9.json: "))
      << missing.error().message();

  // 50 MB: refused before it is read.
  std::string big = d.path + "/big.json";
  {
    std::ofstream f(big);
    std::string chunk(1 << 20, ' ');
    f << "{\"duration\": [";
    for (int i = 0; i < 50; ++i) f << chunk;
    f << "]}";
  }
  auto huge = parseResultFile(big);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("failed to read result file " + big + ": file has ")) << huge.error().message();
}

Clock::time_point T(int s) { return Clock::time_point{} + 1000h + std::chrono::seconds(s); }

TEST(PhaseMarkers, TimedByThePollThatFirstSeesThem) {
  WaitResult w;
  std::string log = "booting\n##PHASE:env_setup:start##\n";
  parsePhaseMarkers(log, w, T(0));
  EXPECT_EQ(w.CurrentPhase, "env_setup");
  EXPECT_EQ(w.LogLines, 3);  // the empty piece after the last newline counts

  log += "  ##PHASE:env_setup:end##  \n##PHASE:server_starting:start##\nnoise ##PHASE:x:start##\n##PHASE:nocolon##\n";
  parsePhaseMarkers(log, w, T(5));
  log += "##PHASE:env_setup:start##\n##PHASE:server_starting:end##\n##PHASE:custom:start##\n##PHASE:custom:weird##\n";
  log += "##PHASE:dep_install:start##";  // not yet finished by a newline
  parsePhaseMarkers(log, w, T(12));
  EXPECT_EQ(w.CurrentPhase, "dep_install");
  parsePhaseMarkers(log + "\n", w, T(20));  // the same line completed: no new timing

  EXPECT_EQ(w.Phases.size(), 4u);  // env_setup, server_starting, custom, dep_install; nothing for "nocolon"
  EXPECT_FALSE(w.Phases.contains("x"));
  EXPECT_DOUBLE_EQ(w.Phases["env_setup"].DurationS, 5);
  EXPECT_EQ(w.Phases["env_setup"].StartedAt, T(0));  // a second start changes nothing
  EXPECT_DOUBLE_EQ(w.Phases["server_starting"].DurationS, 7);
  EXPECT_EQ(w.Phases["dep_install"].StartedAt, T(12));
  EXPECT_EQ(w.LogLines, 12);

  finalizePhases(w, T(30));
  EXPECT_DOUBLE_EQ(w.Phases["dep_install"].DurationS, 18);
  EXPECT_DOUBLE_EQ(w.Phases["custom"].DurationS, 18);
  EXPECT_DOUBLE_EQ(w.Phases["env_setup"].DurationS, 5);

  BenchmarkPhaseTiming t = buildPhaseTiming(w, 123.456789);
  Json j = Json(t);
  EXPECT_EQ(j, Json::parse(R"({"env_setup": {"duration_seconds": 5.0}, "server_starting": {"duration_seconds": 7.0},
                               "dep_install": {"duration_seconds": 18.0}, "total_duration_seconds": 123.46})"));
}

TEST(PhaseMarkers, IncrementalScanMatchesAFullScan) {
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log += "line " + std::to_string(i) + "\n";
    if (i == 50) log += "##PHASE:env_setup:start##\n";
    if (i == 120) log += "##PHASE:env_setup:end##\n##PHASE:benchmark_running:start##\n";
  }
  WaitResult inc;
  for (size_t cut = 0; cut <= log.size(); cut += 97) parsePhaseMarkers(std::string_view(log).substr(0, cut), inc, T(1));
  parsePhaseMarkers(log, inc, T(1));
  WaitResult full;
  parsePhaseMarkers(log, full, T(1));
  EXPECT_EQ(inc.LogLines, full.LogLines);
  EXPECT_EQ(inc.CurrentPhase, "benchmark_running");
  EXPECT_EQ(inc.Phases.size(), full.Phases.size());
  // A log that starts over (a new container of the same name) is scanned from the start.
  parsePhaseMarkers("one\n", inc, T(2));
  EXPECT_EQ(inc.LogLines, 2);
}

// A watch that receives only what is new at each poll times every marker as
// one that re-reads the whole output at the same polls, however the output is
// cut between polls (inside lines and inside markers too).
TEST(PhaseMarkers, PiecesFedAsTheyArriveTimeMarkersAsWholeReads) {
  std::string log;
  for (int i = 0; i < 120; ++i) {
    log += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
    if (i == 10) log += "##PHASE:env_setup:start##\n";
    if (i == 40) log += "##PHASE:env_setup:end##\n  ##PHASE:server_starting:start##  \n";
    if (i == 80) log += "##PHASE:server_starting:end##\n##PHASE:custom:start##";  // this line goes on
  }
  log += "##PHASE:benchmark_running:start##";  // not finished by a newline yet
  for (size_t piece : {1u, 5u, 13u, 64u, 4096u}) {
    SCOPED_TRACE(piece);
    WaitResult fed, whole;
    int poll = 0;
    for (size_t at = 0; at < log.size(); at += piece, ++poll) {
      feedPhaseMarkers(std::string_view(log).substr(at, piece), fed, T(poll));
      // The whole output so far, scanned from its start at every poll.
      whole.scanned_bytes = 0;
      whole.scanned_newlines = 0;
      whole.partial_line.clear();
      parsePhaseMarkers(std::string_view(log).substr(0, std::min(log.size(), at + piece)), whole, T(poll));
      ASSERT_EQ(fed.LogLines, whole.LogLines) << at;
      ASSERT_EQ(fed.CurrentPhase, whole.CurrentPhase) << at;
    }
    ASSERT_EQ(fed.Phases.size(), whole.Phases.size());
    for (const auto& [name, p] : whole.Phases) {
      EXPECT_EQ(fed.Phases[name].StartedAt, p.StartedAt) << name;
      EXPECT_EQ(fed.Phases[name].EndedAt, p.EndedAt) << name;
    }
    EXPECT_EQ(fed.CurrentPhase, "benchmark_running");
    EXPECT_TRUE(fed.Phases.contains("server_starting"));
  }
}

TEST(PhaseMarkers, OverlongLinesAreNoMarkersAndCostNoMemory) {
  WaitResult w;
  std::string big(3 * kMaxMarkerLine, ' ');
  feedPhaseMarkers("##PHASE:env_setup:start##", w, T(0));  // looks like one for now
  EXPECT_EQ(w.CurrentPhase, "env_setup");
  for (size_t at = 0; at < big.size(); at += 1000) feedPhaseMarkers(std::string_view(big).substr(at, 1000), w, T(1));
  EXPECT_LE(w.partial_line.size(), kMaxMarkerLine);
  feedPhaseMarkers("##PHASE:x:start##\n##PHASE:server_starting:start##\n", w, T(2));
  EXPECT_FALSE(w.Phases.contains("x"));  // the end of a line of 196 KiB
  EXPECT_EQ(w.CurrentPhase, "server_starting");
  EXPECT_EQ(w.Phases["server_starting"].StartedAt, T(2));
  EXPECT_EQ(w.LogLines, 3);
}

TEST(Summary, ErrorsAndHeadlineFigures) {
  InferenceBenchmarkResult r;
  r.RequestThroughput = 1.5;
  r.OutputTokenThroughput = 200;
  r.MedianTTFT = 30;
  r.MedianTPOT = 4;
  r.MedianITL = 4.5;
  r.MedianE2ELatency = 900;
  ResultMap full = {{"config_0_tp1_c1_isl1_osl1", {{"error", "tensor parallel size 4 exceeds available GPU count 2"}}},
                    {"config_1_tp1_c4_isl128_osl128", {{"metrics", json::to_map(Json(r))}, {"phase_timing", {}}}},
                    {"odd", 3}};
  ResultMap s = generateSummary(full);
  EXPECT_EQ(s, ResultMap::parse(R"({
    "config_0_tp1_c1_isl1_osl1": {"error": "tensor parallel size 4 exceeds available GPU count 2"},
    "config_1_tp1_c4_isl128_osl128": {"request_throughput": 1.5, "output_token_throughput": 200.0,
      "median_ttft_ms": 30.0, "median_tpot_ms": 4.0, "median_itl_ms": 4.5, "median_e2e_latency_ms": 900.0}})"));
}

TEST(Metadata, EmptyMembersLeftOut) {
  EXPECT_EQ(Json(LLMBenchmarkMetadata{.ModelName = "a/b", .ModelSize = "8B", .InferenceEngine = "vllm"}),
            Json::parse(R"({"model_name": "a/b", "model_size": "8B", "inference_engine": "vllm"})"));
}

}  // namespace
}  // namespace agent::inference
