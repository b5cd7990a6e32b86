// The real executable runs the DGX Llama 3 fine-tuning recipe in the scripted
// "test_llama3_ft_single" mode on a simulated 2-GPU host, through both routes:
//
// - directly: the simulated NeMo (tests/fakes/nemo_sim) is importable by the
//   agent's own interpreter (the host's venv), which then runs the recipe;
// - in the NeMo container: `sudo docker ...` with Debian's sudo and Debian's
//   docker client (docker.io) speaking to a private Podman engine; the
//   simulated NeMo image is pulled from the engine's local registry under the
//   build's NGC registry name "sim-registry.test".
//
// This machine runs the tests as root, where sudo asks no password but still
// resets the environment and searches its secure path. The agent therefore
// runs in a mount namespace of its own whose /etc is an overlay adding a
// sudoers rule: keep DOCKER_HOST (the test engine's socket) and the engine's
// configuration variables, and search only the system directories, where
// Debian's docker client lives. The machine's own /etc stays untouched.
//
// The fake Hub answers the token check; a recording endpoint stands in for the
// error tracker. The token must show in no child's command line, no log line
// and no tracker payload.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../proc_watch.h"
#include "agent/testing/schema.h"
#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "test_engine.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using agent::testing::printedResults;
using agent::testing::SimHost;
using agent::testing::TestEngine;

constexpr const char* kToken = "hf_simTokenDoNotLeak0123456789abcdef";
constexpr const char* kLocalImage = "localhost/agent-test/nemo-sim:1";
constexpr const char* kAgentImage = "sim-registry.test/nvidia/nemo:25.11.01";

// The sudoers rule of the agent's namespace (see the top of the file).
constexpr const char* kSudoers =
    "Defaults env_keep += \"DOCKER_HOST CONTAINERS_CONF CONTAINERS_STORAGE_CONF CONTAINERS_REGISTRIES_CONF "
    "REGISTRIES_CONFIG_PATH REGISTRY_AUTH_FILE XDG_RUNTIME_DIR\"\n"
    "Defaults secure_path=\"/usr/sbin:/usr/bin:/sbin:/bin\"\n";

// $1: a folder holding sudoers; then the program and its arguments.
constexpr const char* kEtcWrap =
    "mkdir -p \"$1/ov\" && mount -t tmpfs -o size=1m tmpfs \"$1/ov\" && mkdir -p \"$1/ov/up/sudoers.d\" \"$1/ov/work\" && "
    "cp \"$1/sudoers\" \"$1/ov/up/sudoers.d/agent-finetune-test\" && chmod 0440 \"$1/ov/up/sudoers.d/agent-finetune-test\" && "
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/ov/up,workdir=$1/ov/work\" /etc && shift && exec \"$@\"";

// df as the agent runs it (-BG PATH): a roomy disk, whatever the machine has.
constexpr const char* kDf =
    "#!/bin/sh\n"
    "echo 'Filesystem     1G-blocks  Used Available Use% Mounted on'\n"
    "echo '/dev/simdisk       2000G   100G     1900G   5% /'\n";

TestEngine* g_engine = nullptr;
std::string g_skip, g_error, g_no_namespace;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ns = proc::run({.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /mnt"},
                         .timeout = std::chrono::minutes(1)});
    if (!ns || !ns->success()) g_no_namespace = "cannot make a mount namespace here (unshare --mount needs root)";
    if (proc::look_path("sudo").empty() || !fs::is_executable("/usr/bin/docker")) {
      g_no_namespace = "sudo or Debian's docker client (docker.io) is not installed";
    }
    auto e = TestEngine::Start({.registry = true, .registry_alias = "sim-registry.test"}, &g_skip);
    if (!e) {
      if (g_skip.empty()) g_error = e.error().message();
      return;
    }
    engine_ = std::move(*e);
    engine_->Export();
    const std::string site = "/usr/local/lib/python3.11/dist-packages";
    testing::RootfsSpec spec;
    spec.programs = {"sh", "bash", "cat", "env", "ls", "mkdir", "rm", "sleep", "true", "false",
                     "/usr/bin/python3", "/usr/bin/python3.11"};
    spec.host_trees = {"/usr/lib/python3.11"};
    spec.library_trees = {"/usr/lib/python3.11/lib-dynload"};
    spec.copied_trees = {{testing::fakesDir() + "/nemo_sim/nemo", site + "/nemo"},
                         {testing::fakesDir() + "/nemo_sim/nemo_run", site + "/nemo_run"},
                         {testing::fakesDir() + "/nemo_sim/torchx", site + "/torchx"}};
    spec.files = {{"/etc/nemo-sim-image", "simulated NeMo 25.11.01\n"}};
    spec.cmd = {"/usr/bin/python3"};
    if (auto s = testing::BuildImage(*engine_, kLocalImage, spec); !s) {
      g_error = "building the simulated NeMo image: " + s.error().message();
      return;
    }
    g_engine = engine_.get();
  }
  void TearDown() override {
    g_engine = nullptr;
    engine_.reset();
  }

 private:
  std::unique_ptr<TestEngine> engine_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

enum class Route { Direct, Docker };

struct RunSpec {
  Route route = Route::Docker;
  Json scenario = Json::object();          // the simulated NeMo's scenario.json
  bool enroot = false;                     // an `enroot` on the agent's PATH
  std::string enroot_script;               // its body (after the shebang)
  std::function<void(const std::string& stage)> prepare;  // before the run
  bool interrupt = false;  // `signal` to the agent once its job container runs
  int signal = SIGINT;
  int tracker_delay_ms = 0;  // how long the tracker endpoint takes to answer
};

class FinetuneMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_NE(g_engine, nullptr) << "the test engine did not start: " << g_error;
    // Every run pulls the image afresh.
    (void)g_engine->Podman({"rmi", "--force", kAgentImage});
  }

  static void publish() {
    auto pushed = g_engine->PodmanOK({"push", "--tls-verify=false", kLocalImage,
                                      g_engine->registry() + "/nvidia/nemo:25.11.01"});
    ASSERT_TRUE(pushed) << pushed.error().message();
  }

  // Runs the scripted benchmark; returns the one printed action result.
  ResultMap run(const RunSpec& spec) {
    if (spec.route == Route::Docker && !g_no_namespace.empty()) {
      skipped_ = g_no_namespace;
      return {};
    }
    host_ = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
    if (!host_) return {};
    const std::string work = fs::dir_name(host_->tmp());
    stage_ = work + "/stage";
    (void)proc::run({.argv = {"mkdir", "-p", stage_ + "/.sim", work + "/bin", work + "/etc"}});
    testing::writeFile(stage_ + "/.sim/scenario.json", spec.scenario.dump());
    if (spec.prepare) spec.prepare(stage_);
    (void)fs::write_file(work + "/bin/df", kDf, 0755);
    if (spec.enroot) (void)fs::write_file(work + "/bin/enroot", "#!/bin/sh\n" + spec.enroot_script, 0755);
    if (spec.route == Route::Direct) {
      // The agent's interpreter imports the simulated NeMo.
      auto purelib = proc::run({.argv = {host_->python(), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"}});
      EXPECT_TRUE(purelib && purelib->success());
      if (purelib) testing::writeFile(std::string(strings::trim(purelib->out)) + "/nemo_sim.pth", testing::fakesDir() + "/nemo_sim\n");
    }
    testing::writeFile(work + "/etc/sudoers", kSudoers);

    const std::string dir = work + "/servers";
    (void)proc::run({.argv = {"mkdir", "-p", dir}});
    testing::writeFile(dir + "/hub.json",
                       Json::array({{{"method", "GET"}, {"path", "/api/whoami-v2"}, {"json", {{"name", "sim-user"}}}}}).dump());
    testing::writeFile(dir + "/tracker.json", Json::array({{{"method", "POST"},
                                                            {"path", "*"},
                                                            {"json", {{"id", "0"}}},
                                                            {"delay_ms", spec.tracker_delay_ms}}})
                                                  .dump());
    auto hub = testing::PyServer::start({testing::fakesDir() + "/tls/server.py", "--routes", dir + "/hub.json", "--record",
                                         dir + "/hub-record.json", "--port", std::to_string(FT_HUB_PORT)},
                                        dir + "/hub-record.json");
    auto tracker = testing::PyServer::start({testing::fakesDir() + "/tls/server.py", "--routes", dir + "/tracker.json",
                                             "--record", dir + "/tracker-record.json", "--port",
                                             std::to_string(FT_TRACKER_PORT)},
                                            dir + "/tracker-record.json");

    proc::Options o;
    const std::string exe = testing::binaryPath(AGENT_FINETUNE_EXE);
    if (spec.route == Route::Docker) {
      o.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kEtcWrap, "sh", work + "/etc", exe,
                "benchmark"};
    } else {
      o.argv = {exe, "benchmark"};
    }
    o.env = host_->agentEnv();
    for (auto& [k, v] : o.env) {
      if (k == "PATH") v = work + "/bin:" + v;
    }
    for (auto& e : g_engine->Environment()) o.env.push_back(e);
    o.env.push_back({"DOCKER_HOST", g_engine->url()});
    o.env.push_back({"HF_TOKEN", kToken});
    o.env.push_back({"STAGE_PATH", stage_});
    // Every process of the run carries it: none may outlive the run.
    o.env.push_back({"AGENT_TEST_RUN_MARK", marker()});
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(10);
    o.capture = proc::Capture::Separate;
    auto child = proc::Child::start(std::move(o));
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return {};
    testing::ProcWatch watch((*child)->pid());
    if (spec.interrupt) {
      bool running = false;
      for (int i = 0; i < 600 && !running; ++i) {
        auto ps = g_engine->Podman({"ps", "--format", "{{.Names}}"});
        running = ps && ps->out.find("llama3-ft-") != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      EXPECT_TRUE(running) << "the job container never ran";
      (void)(*child)->signal(spec.signal);
    }
    auto r = (*child)->wait();
    watch.stop();
    seen_ = watch.seen();
    out_ = r.out + r.err;
    exit_code_ = r.exit_code;
    hub_record_ = hub.record();
    tracker_record_ = tracker.record();
    record_ = json::parse(fs::read_file(stage_ + "/.sim/record.json").value_or("{}")).value_or(Json::object());
    auto results = printedResults(r.out);
    interrupted_results_ = results;
    if (spec.interrupt) return {};
    if (results.size() != 1) {
      ADD_FAILURE() << "printed results: " << results.size() << "\n" << out_.substr(0, 8000);
      return {};
    }
    return results[0];
  }

  // Nothing the run left anywhere carries the token.
  void expectNoTokenAnywhere() {
    EXPECT_THAT(out_, Not(HasSubstr(kToken))) << "the agent's output";
    EXPECT_THAT(tracker_record_.dump(), Not(HasSubstr(kToken))) << "tracker payloads";
    EXPECT_FALSE(seen_.empty());
    for (const auto& p : seen_) EXPECT_THAT(p.cmdline, Not(HasSubstr(kToken))) << "pid " << p.pid;
    if (record_.contains("cmdline")) {
      EXPECT_THAT(record_["cmdline"].get<std::string>(), Not(HasSubstr(kToken)));
    }
  }

  // The parallelism the agent chose, from its step line.
  static std::string chosenParallelism(const std::string& out) {
    auto at = out.find("Using parallelism config: ");
    if (at == std::string::npos) return "";
    auto end = out.find(" for ", at);
    return out.substr(at + 26, end - at - 26);
  }

  // Every tracker payload that contains `part`.
  int trackerPayloads(const std::string& part) const {
    int n = 0;
    for (const auto& req : tracker_record_.value("requests", Json::array())) {
      if (req.value("body", "").find(part) != std::string::npos) ++n;
    }
    return n;
  }

  // The value of the mark every process of this test's runs carries in its environment.
  static std::string marker() { return "finetune-e2e-" + std::to_string(::getpid()); }
  // Processes that still carry it, after a moment for those the agent has just signalled.
  static std::vector<std::string> marked() {
    std::vector<std::string> out = testing::processesCarrying("AGENT_TEST_RUN_MARK=" + marker());
    for (int attempt = 0; attempt < 100 && !out.empty(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = testing::processesCarrying("AGENT_TEST_RUN_MARK=" + marker());
    }
    return out;
  }

  void TearDown() override {
    EXPECT_THAT(marked(), ::testing::IsEmpty()) << "processes of the run outlived it";
    if (host_) {
      EXPECT_THAT(testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    }
    if (g_engine) {
      auto ps = g_engine->Podman({"ps", "-a", "--format", "{{.Names}}"});
      if (ps) {
        EXPECT_THAT(ps->out, Not(HasSubstr("llama3-ft-"))) << "a job container was left";
      }
    }
  }

  std::optional<SimHost> host_;
  std::string stage_, out_, skipped_;
  int exit_code_ = -1;
  Json hub_record_, tracker_record_, record_;
  std::vector<testing::ProcWatch::Seen> seen_;
  std::vector<ResultMap> interrupted_results_;  // what an interrupted run printed
};

// First, before the image is in the registry: the pull fails.
TEST_F(FinetuneMode, APullThatFailsEndsTheActionWithAndWithoutEnroot) {
  auto action = run({.route = Route::Docker});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(action["state"], "failed") << out_.substr(0, 6000);
  EXPECT_THAT(action["error"].get<std::string>(),
              HasSubstr("failed to setup benchmark environment: container setup failed: failed to pull Docker image: exit status "));
  EXPECT_THAT(out_, HasSubstr("Docker pull failed: exit status"));
  EXPECT_THAT(out_, HasSubstr("[Warn] NGC_API_KEY not set, pulling may fail for private images"));
  expectNoTokenAnywhere();

  // With enroot on the path the import is tried; it fails too.
  auto withEnroot = run({.route = Route::Docker, .enroot = true,
                         .enroot_script = "echo \"enroot $*\" >> \"$(dirname \"$0\")/enroot.log\"\n"
                                          "echo '[ERROR] URL https://sim-registry.test/v2/ returned error code: 404' >&2\nexit 1\n"});
  EXPECT_EQ(withEnroot["state"], "failed") << out_.substr(0, 6000);
  EXPECT_THAT(withEnroot["error"].get<std::string>(),
              HasSubstr("container setup failed: failed to pull image and create squash file: exit status 1"));
  EXPECT_THAT(out_, HasSubstr("Docker pull failed, trying enroot import..."));
  auto enrootLog = fs::read_file(fs::dir_name(host_->tmp()) + "/bin/enroot.log");
  ASSERT_TRUE(enrootLog);
  EXPECT_EQ(strings::trim(*enrootLog),
            "enroot import --output " + stage_ + "/nvidia+nemo+25.11.01.sqsh docker://sim-registry.test/nvidia/nemo:25.11.01");
}

TEST_F(FinetuneMode, RunsTheJobInTheNeMoContainerThroughSudoDocker) {
  publish();
  auto action = run({.route = Route::Docker, .scenario = {{"step_time", 0.8}, {"jitter", 0.02}}});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000) << "\n" << out_.substr(0, 8000);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(action["benchmark_id"], "llama3_ft_single");
  const ResultMap& res = action["result"];
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(res), "finetune_result.schema.json"), "");
  EXPECT_NEAR(res["train_step_time_mean"].get<double>(), 0.8, 0.02) << res.dump();
  EXPECT_LT(res["train_step_time_std"].get<double>(), 0.02);
  // 2 GPUs of 80 GB: TP 1, DP 2, global batch size 4; 4096 tokens each.
  EXPECT_EQ(chosenParallelism(out_), "TP=1, DP=2, GBS=4");
  EXPECT_EQ(res["tokens_per_step"], 4096 * 4);
  EXPECT_NEAR(res["tokens_per_second"].get<double>(), 4096 * 4 / res["train_step_time_mean"].get<double>(), 1e-6);
  EXPECT_FALSE(res.contains("parsing_warning"));

  // What the job received inside the container: the same parallelism, given
  // on its command line, and the token from its environment.
  EXPECT_EQ(record_["in_nemo_image"], true) << record_.dump();
  EXPECT_EQ(record_["tensor_parallel"], 1);
  EXPECT_EQ(record_["pipeline_parallel"], 1);
  EXPECT_EQ(record_["global_batch_size"], 4);
  EXPECT_EQ(record_["devices"], 2);
  const std::string argv = strings::join(record_["argv"].get<std::vector<std::string>>(), " ");
  EXPECT_THAT(argv, HasSubstr("-gbs 4 -tp 1 -pp 1 -s 50"));
  EXPECT_THAT(argv, Not(HasSubstr("-hf")));
  EXPECT_EQ(record_["hf_token_sha256"].get<std::string>().size(), 64u);

  // The job ran through sudo and Debian's docker client; the client kept the token in its environment.
  bool sudoDocker = false;
  for (const auto& p : seen_) {
    if (p.cmdline.starts_with("sudo -n --preserve-env=HF_TOKEN docker run ")) {
      sudoDocker = true;
      EXPECT_THAT(p.cmdline, HasSubstr(" -e HF_TOKEN -e "));
      EXPECT_THAT(p.environ, HasSubstr(std::string("HF_TOKEN=") + kToken));
    }
  }
  EXPECT_TRUE(sudoDocker) << "no sudo docker run among the children";
  // The source trees at the pinned commits, the recipe beside NeMo's scripts.
  EXPECT_TRUE(fs::exists(stage_ + "/NeMo/scripts/llm/performance/llama3_finetune_local.py"));
  EXPECT_TRUE(fs::is_dir(stage_ + "/Megatron-LM/.git"));
  EXPECT_THAT(out_, HasSubstr("Repository setup completed successfully"));
  EXPECT_THAT(out_, HasSubstr("Pulling Docker image sim-registry.test/nvidia/nemo:25.11.01"));
  expectNoTokenAnywhere();
}

// Interrupted while its job container runs, with a tracker that answers at
// once or slowly, the run reports the job only as interrupted and takes the
// container with it (killing the docker client alone would leave it running).
TEST_F(FinetuneMode, AnInterruptedJobTakesItsContainerWithIt) {
  publish();
  struct Case {
    int sig;
    int tracker_delay_ms;
  } cases[] = {{SIGINT, 0}, {SIGTERM, 100}, {SIGTERM, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " tracker " + std::to_string(c.tracker_delay_ms) + " ms");
    run({.route = Route::Docker, .scenario = {{"sleep_s", 2}}, .interrupt = true, .signal = c.sig,
         .tracker_delay_ms = c.tracker_delay_ms});
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    EXPECT_EQ(exit_code_, 1) << out_.substr(0, 4000);
    const std::string name = c.sig == SIGTERM ? "SIGTERM" : "SIGINT";
    ASSERT_EQ(interrupted_results_.size(), 1u) << out_.substr(0, 4000);
    EXPECT_EQ(interrupted_results_[0]["state"], "failed") << interrupted_results_[0].dump().substr(0, 2000);
    EXPECT_EQ(interrupted_results_[0]["error"], "interrupted by " + name);
    EXPECT_TRUE(interrupted_results_[0]["result"].empty());
    auto ps = g_engine->Podman({"ps", "-a", "--format", "{{.Names}}"});
    ASSERT_TRUE(ps);
    EXPECT_THAT(ps->out, Not(HasSubstr("llama3-ft-")));
    // Nor under any other name: the agent labels every container it starts.
    auto labelled = g_engine->Podman({"ps", "-a", "--filter", "label=ai.quellix.agent.run", "--format", "{{.Names}}"});
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->out, "") << "containers of the run left";
    EXPECT_THAT(marked(), ::testing::IsEmpty()) << "processes of the run outlived it";
    EXPECT_THAT(testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    expectNoTokenAnywhere();
  }
}

// Killed by SIGKILL, the agent removes nothing: its job container runs on. The
// next run's first look at the engine removes it by its labels.
TEST_F(FinetuneMode, TheNextRunRemovesTheJobContainerOfAKilledRun) {
  publish();
  run({.route = Route::Docker, .scenario = {{"sleep_s", 600}}, .interrupt = true, .signal = SIGKILL});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  auto ps = g_engine->Podman({"ps", "--format", "{{.Names}}"});
  ASSERT_TRUE(ps);
  ASSERT_THAT(ps->out, HasSubstr("llama3-ft-")) << "the killed run's container should outlive it";
  auto action = run({.route = Route::Docker, .scenario = {{"step_time", 0.5}}});
  EXPECT_EQ(action["state"], "completed") << out_.substr(0, 6000);
  EXPECT_THAT(out_, HasSubstr("left running by an earlier run that was killed (run "));
  ps = g_engine->Podman({"ps", "-a", "--format", "{{.Names}}"});
  ASSERT_TRUE(ps);
  EXPECT_THAT(ps->out, Not(HasSubstr("llama3-ft-")));
}

TEST_F(FinetuneMode, RunsTheJobDirectlyWhenTheAgentsPythonHasNeMo) {
  auto action = run({.route = Route::Direct, .scenario = {{"step_time", 1.5}, {"jitter", 0.1}}});
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000) << "\n" << out_.substr(0, 8000);
  const ResultMap& res = action["result"];
  EXPECT_NEAR(res["train_step_time_mean"].get<double>(), 1.5, 0.05) << res.dump();
  EXPECT_GT(res["step_time_cv_percent"].get<double>(), 0.0);
  EXPECT_EQ(res["tokens_per_step"], 4096 * 4);
  EXPECT_NEAR(res["time_to_1t_tokens_days"].get<double>(),
              1e12 / (4096 * 4 / res["train_step_time_mean"].get<double>()) / 86400, 1e-6);
  EXPECT_TRUE(res.contains("gpu_metrics"));
  EXPECT_THAT(out_, HasSubstr("Found NeMo installation: NeMo version: 2.6.0+sim"));
  EXPECT_THAT(out_, HasSubstr("Executing benchmark directly (already in NeMo container)"));
  EXPECT_EQ(record_["in_nemo_image"], false);
  EXPECT_EQ(record_["tensor_parallel"], 1);
  EXPECT_EQ(record_["global_batch_size"], 4);
  EXPECT_EQ(chosenParallelism(out_), "TP=1, DP=2, GBS=4");
  // No image was needed.
  EXPECT_THAT(out_, Not(HasSubstr("Pulling Docker image")));
  // The token check asked the fake Hub with the token as bearer.
  EXPECT_THAT(hub_record_.dump(), HasSubstr("/api/whoami-v2"));
  expectNoTokenAnywhere();
}

TEST_F(FinetuneMode, UnparsableLogsGiveTheConfigurationWithAWarning) {
  auto action = run({.route = Route::Direct, .scenario = {{"mode", "unparsable"}}});
  ASSERT_EQ(action["state"], "completed") << out_.substr(0, 6000);
  const ResultMap& res = action["result"];
  EXPECT_EQ(res["parsing_warning"], "Metrics parsing failed, returning configuration only");
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(res), "finetune_result.schema.json"), "");
  EXPECT_EQ(res["model_size"], "8b");
  EXPECT_EQ(res["dtype"], "fp8");
  EXPECT_EQ(res["fine_tune_type"], "lora");
  EXPECT_EQ(res["global_batch_size"], 4);
  EXPECT_EQ(res["gpus_per_node"], 2);
  EXPECT_THAT(res["run_id"].get<std::string>(), ::testing::StartsWith("llama3_ft_8b_fp8_"));
  EXPECT_FALSE(res.contains("train_step_time_mean"));
  EXPECT_THAT(out_, HasSubstr("[Warn] Failed to parse full metrics: script execution failed: exit status 1"));
}

TEST_F(FinetuneMode, AFailingJobReportsItsLaunchLog) {
  auto action = run({.route = Route::Direct, .scenario = {{"mode", "crash"}}});
  EXPECT_EQ(action["state"], "failed") << out_.substr(0, 6000);
  EXPECT_THAT(action["error"].get<std::string>(), HasSubstr("benchmark execution failed after "));
  EXPECT_THAT(action["error"].get<std::string>(), HasSubstr(" seconds: exit status 1"));
  EXPECT_GE(trackerPayloads("Benchmark log contents:"), 1) << tracker_record_.dump().substr(0, 3000);
  EXPECT_GE(trackerPayloads("torch.OutOfMemoryError: CUDA out of memory"), 1);
  expectNoTokenAnywhere();
}

TEST_F(FinetuneMode, ARepositorySetupThatFailsEndsTheAction) {
  // A NeMo folder that is no Git working tree.
  auto action = run({.route = Route::Direct, .prepare = [](const std::string& stage) {
                       (void)proc::run({.argv = {"mkdir", "-p", stage + "/NeMo"}});
                     }});
  EXPECT_EQ(action["state"], "failed") << out_.substr(0, 6000);
  const std::string err = action["error"].get<std::string>();
  EXPECT_THAT(err, HasSubstr("failed to setup benchmark environment: repository setup failed: repository setup failed: exit status 1"));
  EXPECT_THAT(err, HasSubstr("NeMo exists but is not a Git working tree"));
  expectNoTokenAnywhere();
}

}  // namespace
}  // namespace agent
