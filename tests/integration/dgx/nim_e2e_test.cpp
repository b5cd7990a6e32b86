// The real executable runs the DGX Llama 3 inference recipe in the scripted
// "test_llama3_inf_single" mode on a simulated 2-GPU host: a private Podman
// engine, and a local registry with htpasswd logins in the place of NVIDIA's
// NGC registry (the test build names it as its NGC registry), so that the
// agent's logins are checked for real; a fake Hugging Face Hub over HTTPS.
//
// The simulated images (tests/fakes/containers, BuildNIMSimImages) are one
// root file system published as both the NIM image and the GenAI-Perf image:
// the NIM's default command serves the model as a NIM does (503 from
// /v1/health/ready while it loads); the runner script's `genai-perf` sends
// real streaming requests to "nim-container" over nim-network and writes
// GenAI-Perf's artifact files. Fault variants of the image make the NIM die
// or never become ready, and GenAI-Perf fail or write odd results.
//
// The agent asks for the GPUs ("--device nvidia.com/gpu=all" through a CDI
// device file) and validates the NGC key with `sudo -n podman login`: it runs in a
// mount namespace of its own where /etc is an overlay adding the CDI device file and
// a sudoers rule that keeps the engine's configuration variables, so the
// machine's own /etc stays untouched. Error reports go to a recording
// tracker endpoint: the key must show in no payload.

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/schema.h"
#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "proc_watch.h"
#include "test_engine.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using agent::testing::printedResults;
using agent::testing::SimHost;
using agent::testing::TestEngine;

constexpr const char* kModel = "nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1";
constexpr const char* kNGCUser = "$oauthtoken";
// The key the registry accepts; distinctive, so that any leak is found.
constexpr const char* kKey = "nvapi-SIMKEY-e2e-4f1c9a7d0b";
constexpr const char* kSimImage = "localhost/agent-test/nim-sim";

std::string registryAddr() { return "127.0.0.1:" + std::to_string(REGISTRY_PORT); }
std::string nimRef() { return registryAddr() + "/nim/nvidia/llama3.1-nemotron-nano-4b-v1.1:latest"; }
std::string genaiPerfRef() { return registryAddr() + "/nvidia/tritonserver:25.01-py3-sdk"; }


// sudo keeps what points podman at the test engine's store and registries.
constexpr const char* kSudoers =
    "Defaults env_keep += \"CONTAINERS_CONF CONTAINERS_STORAGE_CONF CONTAINERS_REGISTRIES_CONF REGISTRY_AUTH_FILE\"\n";

// Runs in a new mount namespace whose mounts are private except /run/netns,
// which stays joined to the machine's: the network namespaces Podman creates
// for containers started from inside must be visible to the engine's service
// outside, or it cannot tear their networks down. $1: a folder whose etc/ tree
// is laid over /etc; then the program and its arguments.
constexpr const char* kEtcOverlayWrap =
    "for m in $(awk '{print $5}' /proc/self/mountinfo); do [ \"$m\" = /run/netns ] || "
    "mount --make-private \"$m\" 2>/dev/null; done; "
    "mkdir -p \"$1/ov\" && mount -t tmpfs -o size=1m tmpfs \"$1/ov\" && mkdir -p \"$1/ov/up\" \"$1/ov/work\" && "
    "cp -a \"$1/etc/.\" \"$1/ov/up/\" && "
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/ov/up,workdir=$1/ov/work\" /etc && shift && exec \"$@\"";

// /run/netns as a shared mount point, as `ip netns add` makes it.
constexpr const char* kSharedNetns =
    "mkdir -p /run/netns && { mountpoint -q /run/netns || mount --bind /run/netns /run/netns; } && "
    "mount --make-shared /run/netns";

TestEngine* g_engine = nullptr;
std::string g_skip, g_error, g_push_auth;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ns = proc::run({.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /mnt"},
                         .timeout = std::chrono::minutes(1)});
    if (!ns || !ns->success()) {
      g_skip = "cannot make a mount namespace here (unshare --mount needs root)";
      return;
    }
    auto netns = proc::run({.argv = {"/bin/sh", "-c", kSharedNetns}, .timeout = std::chrono::minutes(1)});
    if (!netns || !netns->success()) {
      g_error = "cannot make /run/netns a shared mount point: " + (netns ? netns->err : netns.error().message());
      return;
    }
    if (proc::look_path("sudo").empty()) {
      g_skip = "sudo is not installed (scripts/packages.txt installs it)";
      return;
    }
    auto e = TestEngine::Start({.registry = true,
                                .registry_port = REGISTRY_PORT,
                                .registry_login = std::make_pair(std::string(kNGCUser), std::string(kKey))},
                               &g_skip);
    if (!e) {
      if (g_skip.empty()) g_error = e.error().message();
      return;
    }
    engine_ = std::move(*e);
    engine_->Export();
    testing::NIMSimImages sim{.model = kModel};
    for (const char* v : {"ok", "die", "unready", "gp-fail", "gp-underscore", "gp-broken"}) {
      testing::ImageVariant iv{.ref = std::string(kSimImage) + ":" + v};
      std::string name = v;
      if (name == "die" || name == "unready") iv.env.push_back({"VLLM_SIM_SCENARIO", name});
      if (name == "gp-fail") iv.env.push_back({"GENAI_SIM_SCENARIO", "fail"});
      if (name == "gp-underscore") iv.env.push_back({"GENAI_SIM_SCENARIO", "extra_underscore"});
      if (name == "gp-broken") iv.env.push_back({"GENAI_SIM_SCENARIO", "broken_json"});
      sim.variants.push_back(std::move(iv));
    }
    if (auto s = testing::BuildNIMSimImages(*engine_, sim); !s) {
      g_error = "building the simulated NIM images: " + s.error().message();
      return;
    }
    // The test's own pushes use an auth file of their own: the agent's login
    // is the only one in the engine's.
    g_push_auth = engine_->dir() + "/push-auth.json";
    auto login = engine_->Podman({"login", "--authfile", g_push_auth, "--username", kNGCUser, "--password-stdin",
                                  registryAddr()},
                                 std::string(kKey));
    if (!login || !login->success()) {
      g_error = "the test's registry login failed: " + (login ? login->err : login.error().message());
      return;
    }
    g_engine = engine_.get();
  }
  void TearDown() override {
    g_engine = nullptr;
    // The agent keeps its network between runs; the machine keeps nothing of it.
    // This build names it after its own NIM port: two builds' runs at once
    // would otherwise share the network's DNS state on the machine.
    if (engine_) (void)engine_->Podman({"network", "rm", "--force", NIM_NETWORK});
    engine_.reset();
  }

 private:
  std::unique_ptr<TestEngine> engine_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// This build keeps results directories in the run's own TMPDIR, not in the
// machine-wide /dev/shm, where other tests create theirs at the same time.
std::set<std::string> resultDirsOf(const std::string& tmp) {
  std::set<std::string> out;
  for (const auto& n : agent::testing::dirEntries(tmp)) {
    if (n.starts_with("llama-inference-")) out.insert(n);
  }
  return out;
}

struct RunOptions {
  std::string nim = "ok";         // image variant served as the NIM
  std::string genai_perf = "ok";  // and as GenAI-Perf
  std::optional<std::string> key = std::string(kKey);
  bool hub_down = false;
  // `signal` to the agent once it prints this line.
  std::string interrupt_at;
  int signal = SIGINT;
  // A second `signal` this long after the first (0: none).
  int second_signal_ms = 0;
  // How long the tracker endpoint takes to answer.
  int tracker_delay_ms = 0;
};

class NIMInferenceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_NE(g_engine, nullptr) << "the test engine did not start: " << g_error;
  }

  static void publish(const std::string& variant, const std::string& remote) {
    auto pushed = g_engine->PodmanOK(
        {"push", "--authfile", g_push_auth, "--tls-verify=false", std::string(kSimImage) + ":" + variant, remote});
    ASSERT_TRUE(pushed) << pushed.error().message();
  }

  // A fake Hub describing the model (or failing for it).
  agent::testing::PyServer hub(bool down) {
    Json desc = {{"sha", "9a1c2e4f6b8d0a1c"},
                 {"safetensors", {{"total", 4513336320}}},
                 {"config", {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"}}}};
    Json route = {{"method", "GET"}, {"path", std::string("/api/models/") + kModel}};
    if (down) {
      route["status"] = 500;
      route["body"] = "hub down";
    } else {
      route["json"] = desc;
    }
    const std::string dir = host_->tmp() + "/../hub";
    (void)proc::run({.argv = {"mkdir", "-p", dir}});
    auto chain = agent::testing::makeTestChain(dir + "/chain", agent::testing::binaryPath(HUB_CA_DIR));
    agent::testing::writeFile(dir + "/routes.json", Json::array({route}).dump());
    return agent::testing::PyServer::start({agent::testing::fakesDir() + "/tls/server.py", "--routes",
                                            dir + "/routes.json", "--record", dir + "/record.json", "--port",
                                            std::to_string(HUB_PORT), "--cert", chain.path("server"), "--key",
                                            chain.path("server_key")},
                                           dir + "/record.json");
  }

  // Runs the scripted mode; returns the printed action results.
  std::vector<ResultMap> run(const RunOptions& ro) {
    publish(ro.nim, nimRef());
    publish(ro.genai_perf, genaiPerfRef());
    (void)g_engine->Podman({"rm", "--force", "--time", "0", "nim-container", "genai-perf"});
    // Logged out: only the agent's own login lets the engine pull.
    EXPECT_TRUE(fs::write_file(g_engine->dir() + "/auth.json", "{}\n", 0600));

    host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
    if (!host_) return {};
    auto hub_server = hub(ro.hub_down);
    const std::string servers = host_->tmp() + "/../servers";
    (void)proc::run({.argv = {"mkdir", "-p", servers}});
    agent::testing::writeFile(servers + "/tracker.json",
                              Json::array({{{"method", "POST"},
                                            {"path", "*"},
                                            {"json", {{"id", "0"}}},
                                            {"delay_ms", ro.tracker_delay_ms}}})
                                  .dump());
    auto tracker = agent::testing::PyServer::start(
        {agent::testing::fakesDir() + "/tls/server.py", "--routes", servers + "/tracker.json", "--record",
         servers + "/tracker-record.json", "--port", std::to_string(TRACKER_PORT)},
        servers + "/tracker-record.json");
    const std::string etc = host_->tmp() + "/../overlay/etc";
    for (const char* d : {"/cdi", "/sudoers.d"}) (void)proc::run({.argv = {"mkdir", "-p", etc + d}});
    agent::testing::writeFile(etc + "/cdi/nvidia.yaml", agent::testing::kCdiTwoGPUs);
    EXPECT_TRUE(fs::write_file(etc + "/sudoers.d/agent-tests", kSudoers, 0440));

    proc::Options o;
    o.argv = {"unshare", "--mount", "--propagation", "unchanged", "/bin/sh", "-c", kEtcOverlayWrap, "sh",
              host_->tmp() + "/../overlay", agent::testing::binaryPath(AGENT_DGX_INFERENCE_EXE), "benchmark"};
    o.env = host_->agentEnv();
    for (auto& e : g_engine->Environment()) o.env.push_back(e);
    o.env.push_back({"DOCKER_HOST", g_engine->url()});
    if (ro.key) o.env.push_back({"NGC_API_KEY", *ro.key});
    // Every process of the run carries it: none may outlive the run.
    o.env.push_back({"AGENT_TEST_RUN_MARK", marker()});
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(15);
    std::atomic<bool> reached{false};
    if (!ro.interrupt_at.empty()) {
      o.on_line = [&](proc::Stream, std::string_view line) {
        if (line.find(ro.interrupt_at) != std::string_view::npos) reached = true;
      };
    }
    auto child = proc::Child::start(std::move(o));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return {};
    agent::testing::ProcWatch watch((*child)->pid());
    if (!ro.interrupt_at.empty()) {
      // unshare and the shell exec the agent: the child is the agent.
      while (!(*child)->wait_for(std::chrono::milliseconds(100))) {
        if (reached.exchange(false)) {
          // The line is printed just before the next step starts.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          // GenAI-Perf runs in the results directory; the NIM starts before it is made.
          if (ro.interrupt_at.starts_with("genai-perf")) {
            EXPECT_THAT(resultDirsLeft(), ::testing::Not(::testing::IsEmpty())) << "no results directory at the interruption";
          }
          EXPECT_TRUE((*child)->signal(ro.signal));
          if (ro.second_signal_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ro.second_signal_ms));
            EXPECT_TRUE((*child)->signal(ro.signal));
          }
          break;
        }
      }
    }
    proc::Outcome r = (*child)->wait();
    watch.stop();
    seen_ = watch.seen();
    out_ = r.out + r.err;
    exit_code_ = r.exit_code;
    hub_record_ = hub_server.record();
    tracker_record_ = tracker.record();
    return printedResults(r.out);
  }

  // The one action result of a run that got as far as the action.
  ResultMap action(const RunOptions& ro) {
    auto results = run(ro);
    if (results.size() != 1) {
      ADD_FAILURE() << "printed results: " << results.size() << "\n" << out_.substr(0, 8000);
      return ResultMap::object();
    }
    return results[0];
  }

  Json inspect(const std::string& what, const std::string& name) {
    auto out = g_engine->Podman({what, "inspect", name});
    if (!out || !out->success()) return Json();
    auto j = json::parse(out->out);
    return j && j->is_array() && !j->empty() ? (*j)[0] : Json();
  }

  // Tracker payloads that contain `part`.
  int trackerPayloads(const std::string& part) const {
    int n = 0;
    for (const auto& req : tracker_record_.value("requests", Json::array())) {
      if (req.value("body", "").find(part) != std::string::npos) ++n;
    }
    return n;
  }

  // The value of the mark every process of this test's runs carries in its environment.
  static std::string marker() { return "nim-e2e-" + std::to_string(::getpid()); }
  // Processes that still carry it.
  static std::vector<std::string> marked() {
    return agent::testing::processesCarrying("AGENT_TEST_RUN_MARK=" + marker());
  }

  // After every run, however it ended.
  void expectCleanedUp() {
    EXPECT_TRUE(inspect("container", "nim-container").is_null()) << "nim-container left";
    EXPECT_TRUE(inspect("container", "genai-perf").is_null()) << "genai-perf left";
    EXPECT_THAT(resultDirsLeft(), ::testing::IsEmpty()) << "a results directory was left";
    if (host_) host_->expectCleanedUp();
    // A process ends a moment after the agent has signalled it.
    std::vector<std::string> left = marked();
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = marked();
    }
    EXPECT_THAT(left, ::testing::IsEmpty()) << "processes of the run outlived it";
  }

  // The key appears in no child's command line, and in the environment only of
  // the `podman run` that starts the NIM (it is that container's setting); the
  // agent's output (console log lines, printed results) never shows it.
  void expectKeyKeptSecret() {
    EXPECT_THAT(out_, ::testing::Not(HasSubstr(kKey)));
    EXPECT_THAT(tracker_record_.dump(), ::testing::Not(HasSubstr(kKey))) << "tracker payloads";
    // The test's own wrapper (which gave the agent its environment) and the agent itself.
    const std::string agent = agent::testing::binaryPath(AGENT_DGX_INFERENCE_EXE) + " benchmark";
    auto harness = [&](const std::string& cmdline) {
      for (const char* prefix : {"unshare ", "/bin/sh -c for m in", "awk ", "mkdir -p ", "mount ", "cp -a "}) {
        if (cmdline.starts_with(prefix)) return true;
      }
      return cmdline == agent;
    };
    // The NIM's `podman run` and what it starts (network plugins) have it, and
    // so does the NIM container itself: its monitor (conmon, which the agent
    // adopts once `podman run` has left it behind) and what runs inside.
    auto nimMonitor = [](const std::string& cmdline) {
      return cmdline.find("conmon ") != std::string::npos && cmdline.find(" -n nim-container ") != std::string::npos;
    };
    // The NIM's server inside its container, also when it is first seen after
    // its monitor has gone (an interruption kills that first), adopted by
    // another parent: the engine marks every container process's environment.
    auto nimServer = [](const agent::testing::ProcWatch::Seen& p) {
      return ("\n" + p.environ + "\n").find("\ncontainer=podman\n") != std::string::npos &&
             p.cmdline.find(" -m vllm serve ") != std::string::npos && p.cmdline.ends_with(" --nim");
    };
    std::set<pid_t> nim_start;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : seen_) {
        bool mine = p.cmdline.starts_with("podman run --detach --name nim-container") || nimMonitor(p.cmdline) ||
                    nimServer(p) || nim_start.contains(p.ppid);
        if (mine && nim_start.insert(p.pid).second) grew = true;
      }
    }
    int children = 0;
    for (const auto& p : seen_) {
      if (p.root || harness(p.cmdline)) continue;
      ++children;
      EXPECT_THAT(p.cmdline, ::testing::Not(HasSubstr(kKey))) << p.pid;
      if (!nim_start.contains(p.pid)) {
        EXPECT_THAT(p.environ, ::testing::Not(HasSubstr(kKey))) << p.cmdline;
      }
    }
    EXPECT_GT(children, 0) << "no child process was seen";
  }

  std::optional<SimHost> host_;
  std::string out_;
  int exit_code_ = -1;
  Json hub_record_, tracker_record_;
  // Results directories this run left in its own TMPDIR.
  std::set<std::string> resultDirsLeft() const { return host_ ? resultDirsOf(host_->tmp()) : std::set<std::string>{}; }
  std::vector<agent::testing::ProcWatch::Seen> seen_;
};

constexpr const char* kSummaryKeys[] = {
    "request_throughput_avg",      "request_latency_p50_ms",   "time_to_first_token_p50_ms",
    "inter_token_latency_p50_ms",  "output_token_throughput_avg", "output_token_throughput_per_request_p50",
    "output_sequence_length_p50",  "input_sequence_length_p50"};

TEST_F(NIMInferenceMode, ServesTheModelAndMeasuresEveryPoint) {
  auto act = action({});
  ASSERT_EQ(act["state"], "completed") << act.dump().substr(0, 4000) << out_.substr(0, 6000);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(act["benchmark_id"], "llama3_inf_single");
  const ResultMap& res = act["result"];
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(res), "inference_result.schema.json"), "");

  // The scripted configurations name concurrencies 1 and 25 and two use
  // cases; their cross product is measured.
  const ResultMap& full = res["full_results"];
  ASSERT_EQ(full.size(), 1u) << full.dump().substr(0, 2000);
  ASSERT_TRUE(full.contains("config")) << full.dump().substr(0, 2000);
  struct Point {
    const char* tokens;
    const char* concurrency;
    int isl, osl;
  } points[] = {{"128_128", "concurrency_1", 128, 128},
                {"128_128", "concurrency_25", 128, 128},
                {"4096_512", "concurrency_1", 4096, 512},
                {"4096_512", "concurrency_25", 4096, 512}};
  size_t leaves = 0;
  for (const auto& [tokens, by_c] : full["config"].items()) leaves += by_c.size();
  EXPECT_EQ(leaves, 4u) << full.dump().substr(0, 2000);
  for (const auto& p : points) {
    SCOPED_TRACE(std::string(p.tokens) + "/" + p.concurrency);
    const ResultMap& leaf = full["config"][p.tokens][p.concurrency];
    ASSERT_TRUE(leaf.is_object()) << full.dump().substr(0, 2000);
    // Every answer was as long as asked, every prompt as long as configured.
    EXPECT_EQ(leaf["output_sequence_length"]["p50"], p.osl);
    EXPECT_EQ(leaf["output_sequence_length"]["min"], p.osl);
    EXPECT_EQ(leaf["input_sequence_length"]["avg"], p.isl);
    EXPECT_EQ(leaf["request_latency"]["unit"], "ms");
    EXPECT_GT(leaf["request_throughput"]["avg"].get<double>(), 0.0);
    EXPECT_GT(leaf["time_to_first_token"]["p50"].get<double>(), 0.0);
    EXPECT_LE(leaf["time_to_first_token"]["p50"].get<double>(), leaf["request_latency"]["p50"].get<double>());
    // GenAI-Perf's own keys beyond the metrics are not carried.
    EXPECT_FALSE(leaf.contains("input_config"));
    // This GenAI-Perf reports no time to second token: absent, not 0.
    EXPECT_FALSE(leaf.contains("time_to_second_token"));

    const ResultMap& sum = res["summary"]["config"][p.tokens][p.concurrency];
    std::set<std::string> keys;
    for (const auto& [k, v] : sum.items()) keys.insert(k);
    EXPECT_EQ(keys, std::set<std::string>(std::begin(kSummaryKeys), std::end(kSummaryKeys)));
    EXPECT_EQ(sum["output_sequence_length_p50"], p.osl);
    EXPECT_EQ(sum["request_latency_p50_ms"], leaf["request_latency"]["p50"]);
  }
  EXPECT_GT(res["timing"]["nim_startup_time_seconds"].get<double>(), 0.0);
  EXPECT_GT(res["timing"]["genai_perf_duration_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(res.contains("gpu_metrics")) << res.dump().substr(0, 2000);
  EXPECT_EQ(res["model_info"], ResultMap::parse(R"({"model_name": "nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1",
      "model_version": "v1.1", "model_size": "4.5B", "model_architecture": "LlamaForCausalLM",
      "inference_engine": "nim"})"));

  // The steps of the run, in order.
  size_t at = 0;
  for (const char* line : {"Authenticating with NGC registry...", "Ensuring nim-network exists...",
                           "Detected 2 GPU(s)", "NIM server ready (took", "NIM server test successful!",
                           "Concurrency levels: 1 25", "Test configurations: config:128/128 config:4096/512",
                           "genai-perf container completed successfully (exit code 0)",
                           "Llama3 Inference Benchmark completed successfully"}) {
    size_t found = out_.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found;
  }
  // The agent's login is what let the engine pull, and the network stays.
  auto auth = fs::read_file(g_engine->dir() + "/auth.json");
  EXPECT_THAT(auth.value_or(""), HasSubstr(registryAddr()));
  EXPECT_TRUE(inspect("network", NIM_NETWORK).is_object());
  expectCleanedUp();
  expectKeyKeptSecret();
}

TEST_F(NIMInferenceMode, KeyProblemsStopTheRunBeforeAnyContainer) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* want;
  } cases[] = {
      {"missing", std::nullopt,
       "DGX benchmark(s) check failed: NGC API Key not found. Please run the following command to set it:"},
      // The registry itself refuses it.
      {"refused", std::string("nvapi-WRONG-key-0000"),
       "DGX benchmark(s) check failed: NGC API Key validation failed: The provided NGC API Key is not valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = run({.key = c.key});
    EXPECT_EQ(exit_code_, 1);
    EXPECT_TRUE(results.empty()) << "an action ran";
    EXPECT_THAT(out_, HasSubstr(c.want)) << out_.substr(0, 4000);
    EXPECT_THAT(out_, ::testing::Not(HasSubstr("nvapi-WRONG-key-0000")));
    expectCleanedUp();
  }
}

TEST_F(NIMInferenceMode, FaultsFailTheActionWithTheirTexts) {
  struct Case {
    const char* name;
    RunOptions ro;
    std::vector<std::string> want;  // the first is where the error starts
  } cases[] = {
      {"NIM dies while loading", {.nim = "die"},
       {"NIM server failed to become ready: container exited unexpectedly\nStdout:\n",
        "CUDA out of memory while loading the weights"}},
      {"NIM never ready", {.nim = "unready"},
       {"NIM server failed to become ready: timeout: NIM server did not become ready within 45s\nStdout:\n"}},
      {"GenAI-Perf fails", {.genai_perf = "gp-fail"},
       {"genai-perf container failed with exit code 1\nStdout:\n", "ERROR: genai-perf profile failed for",
        "simulated failure"}},
      {"broken export file", {.genai_perf = "gp-broken"},
       {"failed to parse JSON file ", "/llama-inference-", "/profile_export_genai_perf.json: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto act = action(c.ro);
    ASSERT_EQ(act["state"], "failed") << act.dump().substr(0, 3000) << out_.substr(0, 3000);
    std::string err = act["error"].get<std::string>();
    EXPECT_THAT(err, StartsWith(c.want.front())) << err;
    for (const auto& w : c.want) EXPECT_THAT(err, HasSubstr(w)) << err;
    EXPECT_THAT(out_, HasSubstr("Cleaning up benchmark containers..."));
    EXPECT_GE(trackerPayloads(c.want.front().substr(0, 30)), 1) << tracker_record_.dump().substr(0, 3000);
    expectCleanedUp();
    expectKeyKeptSecret();
  }
}

// Interrupted while the NIM loads or while GenAI-Perf runs (its first profile
// takes 10 s), with a tracker that answers at once or slowly, the run reports
// the action only as interrupted and leaves nothing: containers, results
// directory, processes. A second Ctrl-C 200 ms later hurries the clean-up but
// still removes the containers, which hold the GPUs and the key.
TEST_F(NIMInferenceMode, AnInterruptedRunLeavesNothingBehind) {
  struct Case {
    const char* at;
    int sig;
    int tracker_delay_ms;
    int second_signal_ms;
  } cases[] = {
      {"genai-perf container running", SIGINT, 0, 0},
      {"Waiting for NIM server to become ready...", SIGTERM, 100, 0},
      {"genai-perf container running", SIGTERM, 500, 0},
      {"genai-perf container running", SIGINT, 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " " + strsignal(c.sig) + " tracker " + std::to_string(c.tracker_delay_ms) +
                 " ms, second signal " + std::to_string(c.second_signal_ms) + " ms");
    auto results = run({.genai_perf = "gp-fail", .interrupt_at = c.at, .signal = c.sig,
                        .second_signal_ms = c.second_signal_ms, .tracker_delay_ms = c.tracker_delay_ms});
    const std::string name = c.sig == SIGTERM ? "SIGTERM" : "SIGINT";
    // The running action goes out as interrupted, never as anything it did not
    // do; after a second signal the process may end before the report goes out.
    if (c.second_signal_ms == 0) {
      ASSERT_EQ(results.size(), 1u) << out_.substr(0, 4000);
    } else {
      ASSERT_LE(results.size(), 1u) << out_.substr(0, 4000);
    }
    for (const auto& res : results) {
      EXPECT_EQ(res["state"], "failed") << res.dump().substr(0, 2000);
      EXPECT_EQ(res["error"], "interrupted by " + name);
      EXPECT_TRUE(res["result"].empty()) << res.dump().substr(0, 2000);
    }
    EXPECT_EQ(exit_code_, 1) << out_.substr(0, 4000);
    EXPECT_THAT(out_, HasSubstr("Interrupted by " + name + ": ended "));
    // No container of the run under any name: the agent labels every one it starts.
    auto labelled = g_engine->Podman({"ps", "-a", "--filter", "label=ai.quellix.agent.run", "--format", "{{.Names}}"});
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->out, "") << "containers of the run left";
    expectCleanedUp();
    expectKeyKeptSecret();
  }
}

TEST_F(NIMInferenceMode, OddResultDirectoryIsSkippedAndHubOutageOnlyCostsMetadata) {
  auto act = action({.genai_perf = "gp-underscore", .hub_down = true});
  ASSERT_EQ(act["state"], "completed") << act.dump().substr(0, 3000) << out_.substr(0, 4000);
  const ResultMap& res = act["result"];
  size_t leaves = 0;
  for (const auto& [use_case, by_tokens] : res["full_results"].items()) {
    EXPECT_EQ(use_case, "config");
    for (const auto& [tokens, by_c] : by_tokens.items()) leaves += by_c.size();
  }
  EXPECT_EQ(leaves, 4u) << res["full_results"].dump().substr(0, 2000);
  EXPECT_THAT(out_, HasSubstr("Failed to parse directory name llama-3.1-nemotron-nano-4b-v1.1_2_1_config_extra_"));
  EXPECT_EQ(res["model_info"], ResultMap::parse(R"({"model_name": "nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1",
      "model_version": "v1.1", "model_size": "4B", "inference_engine": "nim"})"));
  expectCleanedUp();
  expectKeyKeptSecret();
}

}  // namespace
}  // namespace agent
