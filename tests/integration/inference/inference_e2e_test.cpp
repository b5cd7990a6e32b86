// The real executable runs the LLM inference benchmark in the scripted
// "test_inference_benchmark" mode on a simulated 2-GPU host: a private Podman
// engine with a local registry (tests/fakes/containers), the simulated vLLM
// image (its `vllm serve` streams tokens at set latencies, its nvidia-smi and
// torch see GPUs only when the engine gave the container their devices), the
// serving client of this project fetched with git from inside the image, and a
// fake Hugging Face Hub over HTTPS.
//
// Podman gives a container the GPUs the agent asks for ("--device
// nvidia.com/gpu=all") through a CDI device file; this one, written by the test,
// maps harmless devices. Podman here reads CDI device files only from /etc/cdi and
// /var/run/cdi, so the agent runs in a mount namespace of its own where /etc
// is an overlay adding cdi/nvidia.yaml: the machine's own /etc stays untouched.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/schema.h"
#include "agent/testing/paths.h"
#include "agent/testing/run_labels.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "test_engine.h"
#include "ui/results.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using agent::testing::printedResults;
using agent::testing::SimHost;
using agent::testing::TestEngine;

constexpr int kTtftMs = 300;
constexpr int kItlMs = 40;
// A server that logs its download for this long before it is healthy: longer
// than the build's stall limit (40 s), as a 65 GB model on a slow link takes
// longer than the agent's 20 minutes.
constexpr int kSlowStartS = 56;
// Both images exist only under local tags. publish() pushes one of them to the single reference in
// g_remote, so a test switches the served image without changing any setting of the agent.
constexpr const char* kGoodImage = "localhost/agent-test/vllm-sim:1";
constexpr const char* kBrokenImage = "localhost/agent-test/vllm-sim-broken:1";


// $1: a folder holding spec.yaml; then the program and its arguments.
constexpr const char* kCdiWrap =
    "mkdir -p \"$1/ov\" && mount -t tmpfs -o size=1m tmpfs \"$1/ov\" && mkdir -p \"$1/ov/up/cdi\" \"$1/ov/work\" && "
    "cp \"$1/spec.yaml\" \"$1/ov/up/cdi/nvidia.yaml\" && "
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/ov/up,workdir=$1/ov/work\" /etc && shift && exec \"$@\"";

// The left operand is taken by value, so the caller's vector stays unchanged while the copy grows
// and is returned.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Not owned; the Environment below keeps the engine. It is set only after both images are built,
// so a non-null value means the whole setup succeeded.
TestEngine* g_engine = nullptr;
// g_skip holds why this machine cannot run the tests, g_error why a possible setup broke. The
// fixture turns the first into a skip and the second into a failure.
std::string g_skip, g_error, g_remote;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A namespace of our own with /run replaced is needed for the CDI device file.
    auto ns = proc::run({.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /mnt"},
                         .timeout = std::chrono::minutes(1)});
    if (!ns || !ns->success()) {
      g_skip = "cannot make a mount namespace here (unshare --mount needs root)";
      return;
    }
    auto e = TestEngine::Start({.registry = true, .registry_alias = "sim-registry.test"}, &g_skip);
    if (!e) {
      if (g_skip.empty()) g_error = e.error().message();
      return;
    }
    engine_ = std::move(*e);
    engine_->Export();
    host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
    if (!host_) {
      g_error = "no simulated host";
      return;
    }
    testing::VllmSimImage sim{.host_dir = host_->dir(), .ttft_ms = kTtftMs, .itl_ms = kItlMs,
                              .scenarios = {{"sim/die", "die"}, {"sim/stall", "stall"}, {"sim/noresult", "noresult"},
                                            {"sim/slow", "slowstart"}, {"sim/flaky", "flaky"},
                                            {"sim/gated", "gated"}},
                              .slowstart_s = kSlowStartS};
    if (auto s = testing::BuildVllmSimImage(*engine_, kGoodImage, sim); !s) {
      g_error = "building the simulated vLLM image: " + s.error().message();
      return;
    }
    sim.import_fails = true;
    if (auto s = testing::BuildVllmSimImage(*engine_, kBrokenImage, sim); !s) {
      g_error = "building the broken image: " + s.error().message();
      return;
    }
    g_remote = engine_->registry() + "/vllm/vllm-openai:latest-x86_64";
    g_engine = engine_.get();
  }
  void TearDown() override {
    g_engine = nullptr;
    host_.reset();
    engine_.reset();
  }

 private:
  std::unique_ptr<TestEngine> engine_;
  std::optional<SimHost> host_;
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here may delete it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// This build keeps results directories in the run's own TMPDIR, not in the
// machine-wide /dev/shm, where other tests create theirs at the same time.
std::set<std::string> resultDirsOf(const std::string& tmp) {
  std::set<std::string> out;
  for (const auto& n : agent::testing::dirEntries(tmp)) {
    if (n.starts_with("inference-benchmark-")) out.insert(n);
  }
  return out;
}

class InferenceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip has to come before the assertion, because g_engine is null in both cases and a
    // skipped setup would otherwise be reported as a failure.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_NE(g_engine, nullptr) << "the test engine did not start: " << g_error;
    // Each test starts from the good image, whatever an earlier test pushed to the same reference.
    publish(kGoodImage);
    // Containers outlive a run, so those of earlier tests are removed first. Otherwise the checks
    // that no container exists could find an old one.
    std::vector<std::string> names = {"inference-benchmark-setup"};
    for (int i = 0; i < 4; ++i) names.push_back("inference-benchmark-" + std::to_string(i));
    (void)g_engine->Podman(std::vector<std::string>{"rm", "--force", "--time", "0"} + names);
  }
  // host_ is empty when the test was skipped or never called run(). Only the host of the last run
  // is checked here, so a test with several runs must check the earlier hosts itself.
  void TearDown() override {
    if (host_) {
      host_->expectCleanedUp();
      EXPECT_THAT(agent::testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    }
  }

  // Every push goes to the same tag, so the last image pushed is the one the next run pulls.
  static void publish(const std::string& local) {
    auto pushed = g_engine->PodmanOK({"push", "--tls-verify=false", local, g_remote});
    ASSERT_TRUE(pushed) << pushed.error().message();
  }

  // A fake Hub: "sim/missing" unknown, "sim/down" failing, every other "sim/" model described.
  agent::testing::PyServer hub() {
    Json desc = {{"sha", "0123456789abcdef"},
                 {"safetensors", {{"total", 494032768}}},
                 {"config", {{"architectures", {"Qwen2ForCausalLM"}}, {"model_type", "qwen2"}}}};
    Json routes = Json::array({
        {{"method", "GET"}, {"path", "/api/models/sim/missing"}, {"status", 404}, {"json", {{"error", "Repository not found"}}}},
        {{"method", "GET"}, {"path", "/api/models/sim/down"}, {"status", 500}, {"body", "hub down"}},
    });
    for (const char* m : {"sim/fast", "sim/die", "sim/stall", "sim/noresult", "sim/slow", "sim/flaky", "sim/gated"}) {
      routes.push_back({{"method", "GET"}, {"path", std::string("/api/models/") + m}, {"json", desc}});
    }
    const std::string dir = host_->tmp() + "/../hub";
    (void)proc::run({.argv = {"mkdir", "-p", dir}});
    auto chain = agent::testing::makeTestChain(dir + "/chain", agent::testing::binaryPath(HUB_CA_DIR));
    agent::testing::writeFile(dir + "/routes.json", routes.dump());
    return agent::testing::PyServer::start({agent::testing::fakesDir() + "/tls/server.py", "--routes",
                                            dir + "/routes.json", "--record", dir + "/record.json", "--port",
                                            std::to_string(HUB_PORT), "--cert", chain.path("server"), "--key",
                                            chain.path("server_key")},
                                           dir + "/record.json");
  }

  // The agent's run on the current host for one configuration of `model`
  // (concurrency 2, 32 input tokens), in a mount namespace where the host's
  // two GPUs have their CDI device file.
  proc::Options agentRun(const std::string& model) {
    const std::string cdi = host_->tmp() + "/../cdi";
    (void)proc::run({.argv = {"mkdir", "-p", cdi}});
    agent::testing::writeFile(cdi + "/spec.yaml", agent::testing::kCdiTwoGPUs);
    proc::Options o;
    o.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kCdiWrap, "sh", cdi,
              agent::testing::binaryPath(AGENT_INFERENCE_EXE), "benchmark"};
    o.env = host_->agentEnv();
    for (auto& e : g_engine->Environment()) o.env.push_back(e);
    o.env.push_back({"DOCKER_HOST", g_engine->url()});
    o.env.push_back({"DEBUG_INFER_BENCHM_MODEL", model});
    o.env.push_back({"DEBUG_INFER_BENCHM_CONCURRENCY", "2"});
    o.env.push_back({"DEBUG_INFER_BENCHM_ISL", "32"});
    return o;
  }

  // Runs the scripted benchmark for one configuration from DEBUG_INFER_BENCHM_*;
  // returns the one printed action result.
  ResultMap run(const std::string& model, std::vector<std::pair<std::string, std::string>> env = {}) {
    host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
    if (!host_) return {};
    auto hub_server = hub();
    proc::Options o = agentRun(model);
    o.env.push_back({"DEBUG_INFER_BENCHM_OSL", "16  # short answers"});
    o.env.push_back({"DEBUG_INFER_BENCHM_NUM_PROMPTS", "6"});
    for (auto& e : env) o.env.push_back(e);
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(15);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    out_ = r->out + r->err;
    exit_code_ = r->exit_code;
    hub_record_ = hub_server.record();
    auto results = printedResults(r->out);
    if (results.size() != 1) {
      ADD_FAILURE() << "printed results: " << results.size() << "\n" << out_.substr(0, 6000);
      return {};
    }
    return results[0];
  }

  // Gives the first element of Podman's array, or a null Json when the command fails or prints no
  // such array. Tests read null as "this container does not exist".
  Json inspect(const std::string& name) {
    auto out = g_engine->Podman({"container", "inspect", name});
    if (!out || !out->success()) return Json();
    auto j = json::parse(out->out);
    return j && j->is_array() && !j->empty() ? (*j)[0] : Json();
  }

  std::optional<SimHost> host_;
  std::string out_;
  int exit_code_ = -1;
  Json hub_record_;
  // Results directories this run left in its own TMPDIR.
  std::set<std::string> resultDirsLeft() const { return host_ ? resultDirsOf(host_->tmp()) : std::set<std::string>{}; }
};

TEST_F(InferenceMode, ServesTheModelAndReportsItsLatencies) {
  auto action = run("sim/fast");
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 4000) << out_.substr(0, 4000);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(action["benchmark_id"], "inference_benchmark");
  const ResultMap& res = action["result"];
  const std::string cname = "config_0_tp1_c2_isl32_osl16";
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(res), "inference_result.schema.json"), "");
  const ResultMap& cfg = res["full_results"][cname];
  ASSERT_TRUE(cfg.contains("metrics")) << res.dump(2).substr(0, 4000);
  const ResultMap& m = cfg["metrics"];
  EXPECT_EQ(m["total_output_tokens"], 6 * 16);
  auto near = [](double got, double want) { return std::fabs(got - want) <= 0.15 * want; };
  EXPECT_TRUE(near(m["median_ttft_ms"].get<double>(), kTtftMs)) << m.dump();
  EXPECT_TRUE(near(m["median_itl_ms"].get<double>(), kItlMs)) << m.dump();
  EXPECT_TRUE(near(m["median_tpot_ms"].get<double>(), kItlMs)) << m.dump();
  EXPECT_TRUE(near(m["median_e2el_ms"].get<double>(), kTtftMs + 15 * kItlMs)) << m.dump();
  for (const char* p : {"env_setup", "server_starting", "dep_install", "benchmark_running"}) {
    EXPECT_TRUE(cfg["phase_timing"].contains(p)) << p << " " << cfg["phase_timing"].dump();
  }
  EXPECT_EQ(res["model_info"][cname], ResultMap::parse(R"({"model_name": "sim/fast", "model_version": "01234567",
      "model_size": "494M", "model_architecture": "Qwen2ForCausalLM", "inference_engine": "vllm",
      "inference_engine_version": "0.10.1+sim"})"));
  EXPECT_EQ(res["image"], "sim-registry.test/vllm/vllm-openai:latest-x86_64");
  EXPECT_EQ(res["gpu_info"]["gpu_name"], "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(res["gpu_info"]["container_runtime_version"], "12.8.1");
  EXPECT_TRUE(res["summary"][cname].contains("median_ttft_ms"));
  for (const char* k : {"image_pull_duration_seconds", "setup_duration_seconds", "setup_total_duration_seconds",
                        "benchmark_duration_seconds"}) {
    EXPECT_GT(res["timing"][k].get<double>(), 0.0) << k;
  }
  EXPECT_TRUE(res.contains("gpu_metrics")) << res.dump().substr(0, 2000);

  // The results page shows the LLM block of this run.
  Json summary = {{"benchmark_results", {{"inference_benchmark", {{"results", res}}}}}};
  auto view = ui::MapToView(summary.dump());
  ASSERT_TRUE(view) << view.error().message();
  std::string page = ui::RenderBenchmarkResults(*view, "https://portal.example");
  EXPECT_THAT(page, HasSubstr("LLM Benchmarks"));
  EXPECT_THAT(page, HasSubstr("sim/fast"));
  EXPECT_THAT(page, HasSubstr("Qwen2ForCausalLM"));

  // The client of the image's own vLLM drove its server.
  auto logs = g_engine->PodmanOK({"logs", "inference-benchmark-0"});
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_THAT(*logs, HasSubstr("Serving benchmark client: vllm bench serve of the image's vLLM"));

  // The container got the GPUs it asked for, and is the only one left, stopped.
  Json c = inspect("inference-benchmark-0");
  ASSERT_TRUE(c.is_object()) << "the last configuration's container is gone";
  EXPECT_FALSE(c["State"]["Running"].get<bool>());
  EXPECT_THAT(c.dump(), HasSubstr("/dev/nvidiactl"));
  EXPECT_TRUE(inspect("inference-benchmark-setup").is_null());
  EXPECT_THAT(resultDirsLeft(), ::testing::IsEmpty()) << "a results directory was left";
  // The Hub was asked for the model, without a token.
  ASSERT_TRUE(hub_record_.is_object());
  bool asked = false;
  for (const auto& r : hub_record_["requests"]) asked |= r["path"] == "/api/models/sim/fast";
  EXPECT_TRUE(asked) << hub_record_.dump();
}

// A server that works through a start longer than the stall limit, its log
// growing all along, is waited for; one whose log has gone silent is not (the
// stall case below).
TEST_F(InferenceMode, AServerLoggingThroughALongStartIsWaitedFor) {
  auto action = run("sim/slow");
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& cfg = action["result"]["full_results"]["config_0_tp1_c2_isl32_osl16"];
  ASSERT_TRUE(cfg.contains("metrics")) << cfg.dump().substr(0, 4000);
  EXPECT_EQ(cfg["metrics"]["total_output_tokens"], 6 * 16);
  // Markers are timed at the watch's polls: the phase outlived the stall limit.
  EXPECT_GT(cfg["phase_timing"]["server_starting"]["duration_seconds"].get<double>(), 40.0) << cfg["phase_timing"].dump();
}

// A gated model: the Hub token reaches the serving container through its
// environment (never a command line, never the agent's output), and the
// model lands in the machine's Hugging Face cache under the agent's base
// directory, bound into the container.
TEST_F(InferenceMode, GatedModelGetsTheTokenAndTheMachinesCache) {
  const std::string token = "hf_e2eGatedModelToken0123456789";
  auto action = run("sim/gated", {{"HF_TOKEN", token}});
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& cfg = action["result"]["full_results"]["config_0_tp1_c2_isl32_osl16"];
  ASSERT_TRUE(cfg.contains("metrics")) << cfg.dump().substr(0, 4000);
  Json c = inspect("inference-benchmark-0");
  ASSERT_TRUE(c.is_object());
  EXPECT_THAT(c["Config"]["Env"].dump(), HasSubstr("HF_TOKEN=" + token));
  EXPECT_THAT(c["Config"]["Env"].dump(), HasSubstr("HF_HOME=/root/.cache/huggingface"));
  const std::string cache = host_->home() + "/.local/norvane/huggingface";
  EXPECT_THAT(c["HostConfig"]["Binds"].dump(), HasSubstr(cache + ":/root/.cache/huggingface"));
  EXPECT_TRUE(fs::exists(cache + "/hub/models--sim--gated/snapshots/0123456789abcdef/config.json"));
  for (const char* field : {"Args", "Path"}) EXPECT_THAT(c[field].dump(), Not(HasSubstr(token))) << field;
  EXPECT_THAT(c["Config"]["Cmd"].dump(), Not(HasSubstr(token)));
  EXPECT_THAT(out_, Not(HasSubstr(token)));

  // Without the token the download fails inside the container.
  auto refused = run("sim/gated");
  ASSERT_EQ(refused["state"], "completed") << refused.dump().substr(0, 3000);
  const ResultMap& failed = refused["result"]["full_results"]["config_0_tp1_c2_isl32_osl16"];
  ASSERT_TRUE(failed.contains("error")) << failed.dump().substr(0, 3000);
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("Cannot access gated repo"));
}

// Requests the server failed are counted beside the figures, and the
// configuration carries a warning: its throughput is that of the rest.
TEST_F(InferenceMode, FailedRequestsTravelWithTheFigures) {
  auto action = run("sim/flaky");
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& cfg = action["result"]["full_results"]["config_0_tp1_c2_isl32_osl16"];
  ASSERT_TRUE(cfg.contains("metrics")) << cfg.dump().substr(0, 4000);
  const ResultMap& m = cfg["metrics"];
  EXPECT_EQ(m["num_prompts"], 6);
  EXPECT_EQ(m["completed"], 4);
  EXPECT_EQ(m["failed"], 2);
  EXPECT_EQ(m["total_output_tokens"], 4 * 16);
  EXPECT_EQ(cfg["warning"], "2 of 6 requests failed; the figures count the 4 that completed");
  EXPECT_THAT(out_, HasSubstr("Warning: benchmark configuration config_0_tp1_c2_isl32_osl16: 2 of 6 requests failed"));
}

TEST_F(InferenceMode, ContainerFaultsEndAsTheirTexts) {
  struct Case {
    const char* model;
    std::vector<std::string> want;
  } cases[] = {
      {"sim/die", {"inference benchmark failed: container exited with code 1\nStdout:\n",
                   "Server died before becoming healthy. Exiting.", "CUDA out of memory"}},
      {"sim/stall", {"inference benchmark failed: stall detected: no new log output for 40s (stuck in phase: "
                     "server_starting)\nStdout:\n", "still loading weights"}},
      {"sim/noresult", {"failed to parse benchmark results: failed to read result file "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto action = run(c.model);
    ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
    const ResultMap& full = action["result"]["full_results"];
    ASSERT_EQ(full.size(), 1u) << full.dump();
    std::string err = full.begin()->at("error").get<std::string>();
    EXPECT_THAT(err, StartsWith(c.want.front())) << err;
    for (const auto& w : c.want) EXPECT_THAT(err, HasSubstr(w)) << err;
    EXPECT_LT(err.size(), 9000u);
    EXPECT_TRUE(action["result"]["model_info"].empty());
    EXPECT_FALSE(inspect("inference-benchmark-0")["State"]["Running"].get<bool>());
    EXPECT_THAT(resultDirsLeft(), ::testing::IsEmpty());
    host_->expectCleanedUp();
  }
}

// Interrupted while its GPU container runs, the agent removes the container
// (also after a second signal 200 ms later) and reports the action only as
// interrupted.
TEST_F(InferenceMode, AnInterruptionRemovesTheRunningContainer) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
    ASSERT_TRUE(host_);
    auto hub_server = hub();
    proc::Options o = agentRun("sim/stall");
    o.env.push_back({"DEBUG_INFER_BENCHM_OSL", "16"});
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(15);
    auto started = proc::Child::start(std::move(o));  // the wrapper execs the agent: same process
    ASSERT_TRUE(started) << started.error().message();
    auto& agent = *started;
    auto running = [&] {
      Json state = inspect("inference-benchmark-0")["State"];
      return state.is_object() && state.value("Running", false);
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    while (!running() && !agent->wait_for(std::chrono::milliseconds(200))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the benchmark container never ran";
    }
    ASSERT_TRUE(running()) << "the agent ended before its container ran";
    ASSERT_TRUE(agent->signal(SIGINT));
    if (signals == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(agent->signal(SIGINT));
    }
    proc::Outcome r = agent->wait();
    EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 3000) << r.err.substr(0, 3000);
    auto results = printedResults(r.out);
    // After a second signal the process may end before the report goes out.
    ASSERT_LE(results.size(), 1u);
    if (signals == 1) {
      ASSERT_EQ(results.size(), 1u) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0)
                                    << r.err.substr(0, 3000);
    }
    for (const auto& res : results) {
      EXPECT_EQ(res["state"], "failed") << res.dump().substr(0, 2000);
      EXPECT_EQ(res["error"], "interrupted by SIGINT");
    }
    EXPECT_TRUE(inspect("inference-benchmark-0").is_null()) << "the container was left";
    EXPECT_THAT(resultDirsLeft(), ::testing::IsEmpty());
    host_->expectCleanedUp();
    EXPECT_THAT(agent::testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
  }
}


// A run killed by SIGKILL removes nothing: the next run that reaches the
// engine removes the containers labelled as the killed run's, whatever their
// names, and leaves alone those of living runs, of other hosts and unlabelled ones.
TEST_F(InferenceMode, TheNextRunRemovesTheContainersOfAKilledRun) {
  host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
  ASSERT_TRUE(host_);
  auto hub_server = hub();
  proc::Options o = agentRun("sim/stall");
  o.env.push_back({"DEBUG_INFER_BENCHM_OSL", "16"});
  o.cwd = host_->tmp();
  o.timeout = std::chrono::minutes(15);
  auto started = proc::Child::start(std::move(o));  // the wrapper execs the agent: same process
  ASSERT_TRUE(started) << started.error().message();
  auto& killed = *started;
  const std::string killed_run = agent::testing::runLabelOf(killed->pid());
  auto running = [&](const std::string& name) {
    Json state = inspect(name)["State"];
    return state.is_object() && state.value("Running", false);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  while (!running("inference-benchmark-0") && !killed->wait_for(std::chrono::milliseconds(200))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the benchmark container never ran";
  }
  ASSERT_TRUE(running("inference-benchmark-0")) << "the agent ended before its container ran";
  Json labels = inspect("inference-benchmark-0")["Config"]["Labels"];
  if (!labels.is_object()) labels = Json::object();
  const std::string host = agent::testing::hostLabelOfThisProcess();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(labels.value("ai.quellix.agent.run", ""), killed_run) << labels.dump();
  EXPECT_EQ(labels.value("ai.quellix.agent.host", ""), host) << labels.dump();
  ASSERT_TRUE(killed->signal(SIGKILL));
  (void)killed->wait();
  ASSERT_TRUE(running("inference-benchmark-0")) << "the killed run's container should outlive it";
  // Under a name no run knows (a run of another benchmark or version, say),
  // only its labels say whose it is.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(killed->pid());
  const std::string left = "left-by-killed-run-" + tag;
  ASSERT_TRUE(g_engine->PodmanOK({"rename", "inference-benchmark-0", left}));

  // Containers that are not the killed run's: of this living process, of a
  // dead process on another host, and one without labels.
  const std::string self_run = agent::testing::runLabelOf(::getpid());
  struct Other {
    std::string name;
    std::vector<std::string> labels;
  };
  const std::vector<Other> others = {
      {"live-run-" + tag, {"ai.quellix.agent.run=" + self_run, "ai.quellix.agent.host=" + host}},
      {"other-host-" + tag, {"ai.quellix.agent.run=" + killed_run, "ai.quellix.agent.host=elsewhere.test"}},
      {"unlabelled-" + tag, {}},
  };
  for (const auto& c : others) {
    std::vector<std::string> args = {"run", "--detach", "--name", c.name};
    for (const auto& l : c.labels) args = args + std::vector<std::string>{"--label", l};
    ASSERT_TRUE(g_engine->PodmanOK(args + std::vector<std::string>{kGoodImage, "sleep", "600"}));
  }

  // The next run: a model the Hub does not know, so no container of its own stays.
  auto next = agentRun("sim/missing");
  next.cwd = host_->tmp();
  next.timeout = std::chrono::minutes(10);
  auto r = proc::run(std::move(next));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(printedResults(r->out).size(), 1u) << r->out.substr(0, 4000) << r->err.substr(0, 3000);
  EXPECT_TRUE(inspect(left).is_null()) << "the killed run's container was left";
  EXPECT_THAT(r->out + r->err, HasSubstr("left running by an earlier run that was killed (run " + killed_run + ")"));
  for (const auto& c : others) {
    EXPECT_TRUE(running(c.name)) << c.name << " was touched";
    (void)g_engine->Podman({"rm", "--force", "--time", "0", c.name});
  }
  (void)g_engine->Podman({"rm", "--force", "--time", "0", left});
}

TEST_F(InferenceMode, HubAnswersDecideWhatRuns) {
  // An outage only costs the metadata.
  auto down = run("sim/down");
  ASSERT_EQ(down["state"], "completed") << down.dump().substr(0, 3000);
  const std::string cname = "config_0_tp1_c2_isl32_osl16";
  EXPECT_TRUE(down["result"]["full_results"][cname].contains("metrics")) << down.dump().substr(0, 3000);
  // Without an answer from the Hub, the version, size and architecture keys must be absent, not
  // empty. What remains comes from the request and the image.
  EXPECT_EQ(down["result"]["model_info"][cname],
            ResultMap::parse(R"({"model_name": "sim/down", "inference_engine": "vllm", "inference_engine_version": "0.10.1+sim"})"));
  host_->expectCleanedUp();

  // A model the Hub does not know is skipped with the Hub's answer; no container starts.
  (void)g_engine->Podman({"rm", "--force", "--time", "0", "inference-benchmark-0"});
  auto missing = run("sim/missing");
  ASSERT_EQ(missing["state"], "completed") << missing.dump().substr(0, 3000);
  std::string err = missing["result"]["full_results"][cname]["error"].get<std::string>();
  EXPECT_THAT(err, StartsWith("model \"sim/missing\" is not usable for LLM Benchmarks (model \"sim/missing\" not found "
                              "on HuggingFace Hub, or set the HF_TOKEN environment variable"));
  EXPECT_THAT(err, HasSubstr("); you need a model registered on the HuggingFace Hub to run LLM Benchmarks"));
  EXPECT_TRUE(missing["result"]["model_info"].empty());
  // The first run left a container of this name. Only because it was removed before the second run
  // does a null here show that none was started.
  EXPECT_TRUE(inspect("inference-benchmark-0").is_null());
}

TEST_F(InferenceMode, RefusedBeforeAnyContainer) {
  // More tensor-parallel GPUs than the host has.
  auto tp = run("sim/fast", {{"DEBUG_INFER_BENCHM_TP", "4"}});
  // The host has 2 GPUs, so a size of 4 is refused. The text is looked for in out_, which holds
  // both streams.
  EXPECT_THAT(out_, HasSubstr("config[0]: tensor parallel size 4 exceeds available GPU count 2")) << out_.substr(0, 4000);
  EXPECT_TRUE(inspect("inference-benchmark-0").is_null());
}

TEST_F(InferenceMode, UnhealthyImageFailsTheSetup) {
  publish(kBrokenImage);
  auto action = run("sim/fast");
  publish(kGoodImage);
  ASSERT_EQ(action["state"], "failed") << action.dump().substr(0, 3000);
  std::string err = action["error"].get<std::string>();
  EXPECT_THAT(err, StartsWith("container setup failed: inference setup failed: container exited with code 10\n Host "
                              "CUDA version: "))
      << err;
  EXPECT_THAT(err, HasSubstr("Container CUDA version: \"12.8.1\""));
  EXPECT_THAT(err, HasSubstr("cannot load the compiled kernels"));
  EXPECT_TRUE(inspect("inference-benchmark-setup").is_null());
  EXPECT_TRUE(inspect("inference-benchmark-0").is_null());
  EXPECT_THAT(resultDirsLeft(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace agent
