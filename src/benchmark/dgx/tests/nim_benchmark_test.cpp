// The NIM inference recipe's action pieces that run without a container
// engine: the runner script (run by bash with a stand-in genai-perf that
// records its arguments), the smoke test against a loopback server, the
// benchmark's identity, the readiness wait's countdown, and the early ways out of
// the action.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "benchmark/dgx/nim_benchmark.h"
#include "ui/tests/step_budgets.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::dgx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records its arguments (one per line) in <artifact dir>/args and writes an
// export file there, as GenAI-Perf does; fails for a concurrency listed in FAIL_AT.
constexpr const char* kStandIn = R"SH(#!/bin/bash
dir=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--artifact-dir" ]; then dir="$a"; fi
  if [ "$prev" = "--concurrency" ] && [ "$a" = "${FAIL_AT:-none}" ]; then echo "simulated failure" >&2; exit 3; fi
  prev="$a"
done
mkdir -p "$dir"
printf '%s\n' "$@" > "$dir/args"
echo '{"request_throughput": {"unit": "requests/sec", "avg": 1.5}}' > "$dir/profile_export_genai_perf.json"
)SH";

struct ScriptRun {
  proc::Outcome outcome;
  std::string dir;
};

class RunnerScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::create("runner-script-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = std::move(*d);
    ASSERT_TRUE(fs::write_file(dir_.path() + "/benchmark-runner.sh", std::string(benchmarkRunnerScript()), 0755));
    ASSERT_EQ(::mkdir((dir_.path() + "/bin").c_str(), 0755), 0);
    ASSERT_TRUE(fs::write_file(dir_.path() + "/bin/genai-perf", kStandIn, 0755));
  }

  proc::Outcome run(std::vector<std::pair<std::string, std::string>> env) {
    proc::Options o;
    o.argv = {"bash", "-c", "cd \"$0\" && ./benchmark-runner.sh", dir_.path()};
    const char* path = std::getenv("PATH");
    o.env = {{"PATH", dir_.path() + "/bin:" + (path ? path : "/usr/bin:/bin")},
             {"NIM_BENCHMARK_MODEL_NAME", std::string(kNIMModelID)},
             {"NIM_BENCHMARK_MODEL_NAME_cleaned", std::string(kNIMModelCleaned)},
             {"NIM_BENCHMARK_MODEL_TOKENIZER", std::string(kNIMModelID)},
             {"NIM_BENCHMARK_RESULTS_PATH", "./results"},
             {"NIM_BENCHMARK_total_request_multiplier", "5"},
             {"NIM_BENCHMARK_MIN_REQUESTS", "20"},
             {"NIM_BENCHMARK_URL", "http://nim-container:8000"},
             {"NIM_BENCHMARK_NUM_GPUS", "8"}};
    for (auto& e : env) o.env.push_back(std::move(e));
    o.timeout = std::chrono::minutes(1);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : proc::Outcome{};
  }

  std::vector<std::string> resultDirs() {
    std::vector<std::string> out;
    for (const auto& n : agent::testing::dirEntries(dir_.path() + "/results")) out.push_back(n);
    return out;
  }

  fs::TempDir dir_;
};

TEST_F(RunnerScript, MeasuresEveryConcurrencyWithEveryUseCase) {
  // Two configurations listed, four measured: the cross product.
  auto vars = buildBenchmarkEnvVars({{10, 128, 128}, {20, 4096, 512}});
  auto r = run({{"NIM_BENCHMARK_CONCURRENCY_RANGE", vars.ConcurrencyRange}, {"NIM_BENCHMARK_USE_CASES", vars.UseCases}});
  ASSERT_TRUE(r.success()) << r.describe() << "\n" << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Finished Benchmarking"));

  std::set<std::string> points;
  std::set<std::string> stamps;
  for (const auto& name : resultDirs()) {
    auto cfg = parseDirName(name);
    ASSERT_TRUE(cfg) << name;
    EXPECT_EQ(cfg->Model, kNIMModelCleaned);
    EXPECT_EQ(cfg->NumGPUs, 8);
    EXPECT_EQ(cfg->UseCase, "config");
    points.insert(fmt::format("{}/{}/{}", cfg->Concurrency, cfg->InputTokens, cfg->OutputTokens));
    stamps.insert(cfg->Timestamp);

    auto args = fs::read_file(dir_.path() + "/results/" + name + "/args");
    ASSERT_TRUE(args);
    auto lines = strings::split(strings::trim(*args), "\n");
    std::vector<std::string> argv(lines.begin(), lines.end());
    const std::string c = std::to_string(cfg->Concurrency), isl = std::to_string(cfg->InputTokens),
                      osl = std::to_string(cfg->OutputTokens);
    // 5 requests per concurrency level, at least 20.
    const std::string total = std::to_string(std::max<int64_t>(20, 5 * cfg->Concurrency));
    std::vector<std::string> want = {"profile", "-m", std::string(kNIMModelID), "--endpoint-type", "chat",
                                     "--service-kind", "openai", "--streaming", "-u", "http://nim-container:8000",
                                     "--num-prompts", total, "--synthetic-input-tokens-mean", isl,
                                     "--synthetic-input-tokens-stddev", "0", "--concurrency", c,
                                     "--output-tokens-mean", osl, "--extra-inputs", "max_tokens:" + osl,
                                     "--extra-inputs", "min_tokens:" + osl, "--extra-inputs", "ignore_eos:true",
                                     "--artifact-dir", "./results/" + name, "--tokenizer", std::string(kNIMModelID),
                                     "--", "-v", "--max-threads=" + c, "--request-count", total};
    EXPECT_EQ(argv, want);
  }
  EXPECT_EQ(points, (std::set<std::string>{"10/128/128", "10/4096/512", "20/128/128", "20/4096/512"}));
  EXPECT_EQ(stamps.size(), 1u) << "one time stamp for the whole run";

  // And parseResults reads what the run wrote.
  auto results = parseResults(dir_.path());
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ((*results)["config"]["4096_512"]["concurrency_20"]["request_throughput"]["avg"], 1.5);
}

TEST_F(RunnerScript, StopsAtTheFirstFailureOrBadValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* want_err;
  } cases[] = {
      {"failing profile",
       {{"NIM_BENCHMARK_CONCURRENCY_RANGE", "1 25"}, {"NIM_BENCHMARK_USE_CASES", "config:128/128"}, {"FAIL_AT", "25"}},
       "ERROR: genai-perf profile failed for config:128/128 at concurrency 25"},
      {"concurrency not a number",
       {{"NIM_BENCHMARK_CONCURRENCY_RANGE", "1 $(id)"}, {"NIM_BENCHMARK_USE_CASES", "config:128/128"}},
       "ERROR: concurrency is not a whole number: '$(id)'"},
      {"lengths not numbers",
       {{"NIM_BENCHMARK_CONCURRENCY_RANGE", "1"}, {"NIM_BENCHMARK_USE_CASES", "config:a[$(id)]/128"}},
       "ERROR: input sequence length of config:a[$(id)]/128 is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(dir_.path() + "/results");
    auto r = run(c.env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want_err));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Finished Benchmarking")));
  }
}

TEST(NIMSmokeTest, AnswersDecideTheOutcome) {
  struct Case {
    const char* name;
    Json route;
    const char* want_err;  // empty: success
  } cases[] = {
      {"completion", {{"json", {{"choices", {{{"text", " there"}}}}}}}, ""},
      {"server error", {{"status", 500}, {"body", "model not loaded"}},
       "test request failed with status 500: model not loaded"},
      {"not JSON", {{"body", "<html>"}}, "failed to decode test response: "},
      {"not an object", {{"json", {1, 2}}}, "failed to decode test response: json: cannot unmarshal array"},
  };
  agent::testing::TlsWorkspace ws("nim-smoke");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json route = c.route;
    route["method"] = "POST";
    route["path"] = "/v1/completions";
    auto srv = ws.serve(Json::array({route}), "");
    auto st = testNIMServer(srv.port());
    if (std::string(c.want_err).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want_err));
    }
    Json rec = srv.record();
    ASSERT_EQ(rec["requests"].size(), 1u) << rec.dump();
    const Json& req = rec["requests"][0];
    EXPECT_EQ(Json::parse(req["body"].get<std::string>()),
              Json::parse(R"({"max_tokens": 2, "model": "nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1",
                               "prompt": "Once upon a time"})"));
    bool json_type = false;
    for (const auto& h : req["headers"]) {
      json_type |= strings::to_lower(h[0].get<std::string>()) == "content-type" && h[1] == "application/json";
    }
    EXPECT_TRUE(json_type) << req.dump();
  }
}

TEST(NIMSmokeTest, NothingListening) {
  // A port that was free a moment ago: nothing answers there.
  int port = 0;
  {
    agent::testing::TlsWorkspace ws("nim-smoke");
    port = ws.serve(Json::array(), "").port();
  }
  auto st = testNIMServer(port);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to send test request: "));
}

TEST(NIMReadiness, TheStepCountsDownTheReadyLimitWhileItWaits) {
  // No container of this name: the wait ends at its first look, the
  // countdown with it.
  using namespace std::chrono_literals;
  agent::testing::LogCapture logs;
  const std::string absent = fmt::format("agent-test-nim-absent-{}-{}", ::getpid(), std::rand());
  std::optional<ui::testing::StepBudgets> budgets(std::in_place);
  auto ready = waitForNIMReadyWithContainerCheck(absent, std::chrono::system_clock::now(), 600s, 1s, 9);
  const std::vector<int64_t> shown = budgets->seconds();
  budgets.reset();
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().message(), ::testing::StartsWith("failed to check container status"));
  ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
  EXPECT_GE(shown[0], 599);
  EXPECT_LE(shown[0], 600);
  EXPECT_EQ(shown[1], 0);
}

TEST(DGXLlamaInferenceBenchmark, IdentityAndValidation) {
  DGXLlamaInferenceBenchmark b;
  EXPECT_EQ(b.GetID(), "llama3_inf_single");
  EXPECT_EQ(b.GetName(), "Llama3 Inference Single Node");
  EXPECT_EQ(b.GetDescription(), "NVIDIA NIM Llama3 Inference performance benchmark on single server.");
  EXPECT_THAT(b.GetAvailableActions(), ElementsAre("run_benchmark"));
  EXPECT_TRUE(b.GetActionHandler("run_benchmark"));
  EXPECT_TRUE(b.Validate(ResultMap::object()));
  auto bad = b.Validate(ResultMap::parse(R"({"configs": [{"concurrency": 1, "isl": 1, "osl": 0}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "config[0]: osl (output sequence length) must be between 1-131072, got: 0");
}

TEST(DGXLlamaInferenceBenchmark, ImagesComeFromTheNGCRegistryOfTheBuild) {
  EXPECT_EQ(nimImage(), "nvcr.io/nim/nvidia/llama3.1-nemotron-nano-4b-v1.1:latest");
  EXPECT_EQ(genAIPerfImage(), "nvcr.io/nvidia/tritonserver:25.01-py3-sdk");
}

TEST(DGXLlamaInferenceBenchmark, EarlyWaysOut) {
  // No engine is reached here: the stale-container sweep ignores its errors.
  const char* saved = std::getenv("NGC_API_KEY");
  std::string saved_value = saved ? saved : "";
  ::unsetenv("NGC_API_KEY");
  DGXLlamaInferenceBenchmark b;
  auto bad = b.runBenchmark(ResultMap::parse(R"({"configs": "all"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse inference configs: configs must be an array, got: string");
  auto nokey = b.runBenchmark(ResultMap::object());
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().message(), "NGC_API_KEY environment variable not set");
  if (saved) ::setenv("NGC_API_KEY", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace agent::dgx
