// The container scripts run with bash on this machine, with stub GPU tools,
// a stub vLLM server and a serving client fetched from a local Git repository.

#include "benchmark/inference/scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::inference {
namespace {

using namespace std::chrono_literals;

// Stubs: each records its arguments (and what matters of its environment) in $STUB_LOG.
constexpr const char* kNvidiaSmi = R"SH(#!/bin/bash
case "$*" in
  "-L") echo "GPU 0: ${STUB_GPU_NAME} (UUID: GPU-0)";;
  *memory.total*) echo "${STUB_GPU_MIB}";;
  *name*) echo "${STUB_GPU_NAME}";;
esac
)SH";
constexpr const char* kRocmSmi = R"SH(#!/bin/bash
case "$*" in
  *--showfw*) if [ -n "${STUB_FW_FILE:-}" ]; then cat "$STUB_FW_FILE"; fi;;
  *) cat "$STUB_PRODUCT_FILE";;
esac
)SH";
constexpr const char* kVllm = R"SH(#!/bin/bash
if [ "$1" = bench ]; then
  # vLLM before 0.10 has no "bench" command (argparse: invalid choice, status 2).
  [ "${STUB_VLLM_BENCH:-}" = 1 ] || exit 2
  [ "$3" = --help ] && exit 0
  echo "vllm $*" >>"$STUB_LOG"
  dir="" name=""
  while [ $# -gt 0 ]; do
    case "$1" in --result-dir) dir=$2 ;; --result-filename) name=$2 ;; esac
    shift
  done
  echo '{"completed": 7, "failed": 0, "num_prompts": 7}' >"$dir/$name"
  exit 0
fi
{
  echo "vllm $*"
  for v in TORCH_CUDA_ARCH_LIST VLLM_MXFP4_USE_MARLIN VLLM_USE_FLASHINFER_MOE_MXFP4_MXFP8 HSA_NO_SCRATCH_RECLAIM \
           HIP_VISIBLE_DEVICES VLLM_ROCM_USE_AITER PYTHONNOUSERSITE; do
    echo "env $v=${!v:-<unset>}"
  done
  prev=""
  for a in "$@"; do
    if [ "$prev" = "--config" ]; then sed 's/^/config /' "$a"; fi
    prev=$a
  done
} >>"$STUB_LOG"
echo "server log line" >&2
if [ "${STUB_SERVER_DIES:-}" = 1 ]; then exit 3; fi
exec sleep 300
)SH";
// Healthy from the third probe on (the waiting loop runs a little while).
constexpr const char* kCurl = R"SH(#!/bin/bash
if [ "${STUB_SERVER_DIES:-}" = 1 ]; then exit 7; fi
echo probe >>"$STUB_LOG.probes"
[ "$(wc -l <"$STUB_LOG.probes")" -ge 3 ] || exit 7
exit 0
)SH";
constexpr const char* kPip = R"SH(#!/bin/bash
echo "pip $*" >>"$STUB_LOG"
)SH";
// The client as the serving scripts fetch it: records its arguments, writes a result file.
constexpr const char* kClient = R"SH(import json, os, sys
args = sys.argv[1:]
with open(os.environ["STUB_LOG"], "a") as f:
    f.write("client " + " ".join(args) + "\n")
d = args[args.index("--result-dir") + 1]
name = args[args.index("--result-filename") + 1]
with open(os.path.join(d, name), "w") as f:
    json.dump({"output_throughput": 10.0}, f)
)SH";

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("inference_scripts_test");
    scripts_ = root_ + "/inference_setup";
    bin_ = root_ + "/bin";
    results_ = root_ + "/results";
    ASSERT_EQ(::mkdir(scripts_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    // The client's repository, with a tag as the revision.
    std::string repo = root_ + "/client";
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((repo + "/benchmarks").c_str(), 0755), 0);
    ASSERT_TRUE(fs::write_file(repo + "/benchmarks/benchmark_serving.py", kClient));
    for (std::vector<std::string> cmd : {std::vector<std::string>{"git", "init", "-q", repo},
                                         {"git", "-C", repo, "add", "-A"},
                                         {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit",
                                          "-q", "-m", "client"},
                                         {"git", "-C", repo, "tag", "r1"}}) {
      auto r = proc::run(proc::Options::tool(cmd, 60s));
      ASSERT_TRUE(r && r->success()) << strings::join(cmd, " ");
    }
    ASSERT_TRUE(writeInferenceScripts(scripts_, {"file://" + repo, "r1"}));
    stub("nvidia-smi", kNvidiaSmi);
    stub("vllm", kVllm);
    stub("curl", kCurl);
    stub("pip", kPip);
  }
  void TearDown() override { (void)fs::remove_all(root_); }

  void stub(const std::string& name, const std::string& text) {
    ASSERT_TRUE(fs::write_file(bin_ + "/" + name, text, 0755));
    ::chmod((bin_ + "/" + name).c_str(), 0755);
  }

  proc::Outcome run(const std::string& script, std::map<std::string, std::string> env) {
    proc::Options o = proc::Options::tool({"/bin/bash", scripts_ + "/" + script}, 120s);
    o.clear_env = true;
    std::map<std::string, std::string> all = {
        {"PATH", bin_ + ":/usr/bin:/bin"}, {"HOME", root_}, {"STUB_LOG", root_ + "/stub.log"},
        {"MODEL", "Qwen/Qwen2.5-0.5B-Instruct"}, {"TP", "1"}, {"CONC", "4"}, {"ISL", "1024"}, {"OSL", "1024"},
        {"RANDOM_RANGE_RATIO", "0.80"}, {"RESULT_FILENAME", "benchmark_0"}, {"PORT", "9001"},
        {"RESULT_DIR", results_}, {"STUB_GPU_NAME", "NVIDIA H100 80GB HBM3"}, {"STUB_GPU_MIB", "81559"}};
    for (auto& [k, v] : env) {
      if (v == "<unset>") all.erase(k);
      else all[k] = v;
    }
    for (auto& [k, v] : all) o.env.emplace_back(k, v);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : proc::Outcome{};
  }
  std::string stubLog() {
    auto t = fs::read_file(root_ + "/stub.log");
    (void)::unlink((root_ + "/stub.log").c_str());
    (void)::unlink((root_ + "/stub.log.probes").c_str());
    return t ? *t : "";
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::string root_, scripts_, bin_, results_;
};

TEST_F(ScriptsTest, WrittenExecutableWithTheClientSourceFilledIn) {
  auto scripts = inferenceScripts({"file:///opt/it's", "r1"});
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_EQ(scripts[3].name, "benchmark_lib.sh");
  EXPECT_TRUE(has(scripts[3].text, "SERVING_CLIENT_REPO='file:///opt/it'\\''s'"));
  EXPECT_FALSE(has(scripts[3].text, "@SERVING_CLIENT_"));
  for (const char* name : {"vllm_stage_1_check.sh", "vllm_stage_2_install.sh", "vllm_stage_2_check.sh",
                           "benchmark_lib.sh", "vllm_serve_nvidia.sh", "vllm_serve_amd.sh"}) {
    struct stat st{};
    ASSERT_EQ(::stat((scripts_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  auto st = writeInferenceScripts(root_ + "/missing/dir");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to write vllm_stage_1_check.sh: ")) << st.error().message();
}

TEST_F(ScriptsTest, NvidiaRunPhasesSettingsAndResult) {
  auto r = run("vllm_serve_nvidia.sh", {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("client")).empty(), false);
  std::vector<std::string> markers;
  for (auto line : strings::split(r.out, "\n"))
    if (strings::starts_with(line, "##PHASE:")) markers.emplace_back(line);
  EXPECT_EQ(markers, (std::vector<std::string>{"##PHASE:env_setup:start##", "##PHASE:env_setup:end##",
                                               "##PHASE:server_starting:start##", "##PHASE:server_starting:end##",
                                               "##PHASE:dep_install:start##", "##PHASE:dep_install:end##",
                                               "##PHASE:benchmark_running:start##", "##PHASE:benchmark_running:end##"}));
  EXPECT_TRUE(has(r.err, "server log line"));  // the server's log is followed on standard error only
  EXPECT_FALSE(has(r.out, "server log line"));
  std::string log = stubLog();
  EXPECT_TRUE(has(log, "vllm serve Qwen/Qwen2.5-0.5B-Instruct --host 0.0.0.0 --port 9001 --config ")) << log;
  EXPECT_TRUE(has(log, "--gpu-memory-utilization 0.9623 --tensor-parallel-size 1 --max-num-seqs 4")) << log;
  EXPECT_TRUE(has(log, "config max-model-len: 3708")) << log;
  EXPECT_TRUE(has(log, "config async-scheduling: true"));
  EXPECT_FALSE(has(log, "kv-cache-dtype"));
  EXPECT_TRUE(has(log, "env TORCH_CUDA_ARCH_LIST=9.0"));
  EXPECT_TRUE(has(log, "env VLLM_MXFP4_USE_MARLIN=1"));
  EXPECT_TRUE(has(log, "env PYTHONNOUSERSITE=1"));
  EXPECT_TRUE(has(log, "pip install -q datasets==3.2.0 pandas==2.2.3"));
  // NUM_PROMPTS unset: ten times CONC.
  EXPECT_TRUE(has(log, "client --model Qwen/Qwen2.5-0.5B-Instruct --backend vllm --base-url http://0.0.0.0:9001 "
                       "--dataset-name random --random-input-len 1024 --random-output-len 1024 --random-range-ratio "
                       "0.80 --num-prompts 40 --max-concurrency 4 --request-rate inf --ignore-eos --save-result "
                       "--percentile-metrics ttft,tpot,itl,e2el --result-dir " + results_ +
                       " --result-filename benchmark_0.json"))
      << log;
  EXPECT_TRUE(fs::exists(results_ + "/benchmark_0.json"));
  // This vLLM carries no client of its own: the pinned one ran, with a warning.
  EXPECT_TRUE(has(r.err, "has no 'vllm bench serve'; using the serving client at ")) << r.err;
}

// A vLLM that carries its own serving client (vllm bench serve) is driven by
// it, with the same arguments: client and server of one release.
TEST_F(ScriptsTest, TheImagesOwnClientIsPreferred) {
  auto r = run("vllm_serve_nvidia.sh", {{"STUB_VLLM_BENCH", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Serving benchmark client: vllm bench serve of the image's vLLM")) << r.out;
  std::string log = stubLog();
  EXPECT_TRUE(has(log, "vllm bench serve --model Qwen/Qwen2.5-0.5B-Instruct --backend vllm --base-url "
                       "http://0.0.0.0:9001 --dataset-name random --random-input-len 1024 --random-output-len 1024 "
                       "--random-range-ratio 0.80 --num-prompts 40 --max-concurrency 4 --request-rate inf "
                       "--ignore-eos --save-result --percentile-metrics ttft,tpot,itl,e2el --result-dir " +
                       results_ + " --result-filename benchmark_0.json"))
      << log;
  EXPECT_FALSE(has(log, "client --model")) << "the pinned client ran too";
  EXPECT_FALSE(has(r.err, "has no 'vllm bench serve'"));
  EXPECT_TRUE(fs::exists(results_ + "/benchmark_0.json"));
}

TEST_F(ScriptsTest, NvidiaFamiliesAndModelLengths) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
    std::string want_err;
  } cases[] = {
      {{{"STUB_GPU_NAME", "Tesla V100-SXM2-32GB"}, {"ISL", "8192"}, {"OSL", "100"}, {"NUM_PROMPTS", "7"},
        {"RANDOM_RANGE_RATIO", "0"}},
       {"env TORCH_CUDA_ARCH_LIST=8.0", "env VLLM_MXFP4_USE_MARLIN=1", "config max-model-len: 8492", "--num-prompts 7"},
       "using the a100 settings"},
      {{{"GPU_FAMILY", "b200"}, {"ISL", "100"}, {"OSL", "8192"}, {"RANDOM_RANGE_RATIO", "0.00"}},
       {"env TORCH_CUDA_ARCH_LIST=10.0", "env VLLM_USE_FLASHINFER_MOE_MXFP4_MXFP8=1", "env VLLM_MXFP4_USE_MARLIN=<unset>",
        "--max-num-seqs 512", "config kv-cache-dtype: fp8", "fuse_allreduce_rms", "config max-model-len: 8492"},
       ""},
      {{{"ISL", "2048"}, {"OSL", "1024"}, {"RANDOM_RANGE_RATIO", "0"}}, {"config max-model-len: 10240"}, ""},
      {{{"ISL", "2048"}, {"OSL", "1024"}, {"RANDOM_RANGE_RATIO", "0"}, {"MAX_MODEL_LEN", "4096"}},
       {"config max-model-len: 4096"}, ""},
      // The client draws lengths up to N * (1 + ratio): the context covers the longest request.
      {{{"ISL", "1024"}, {"OSL", "1024"}, {"RANDOM_RANGE_RATIO", "0.50"}}, {"config max-model-len: 3092"}, ""},
      {{{"ISL", "8192"}, {"OSL", "1024"}, {"RANDOM_RANGE_RATIO", "0.25"}}, {"config max-model-len: 11720"}, ""},
      {{{"ISL", "2048"}, {"OSL", "1024"}, {"RANDOM_RANGE_RATIO", "0.90"}, {"MAX_MODEL_LEN", "4096"}},
       {"config max-model-len: 5858"}, "shorter than the longest request (5838 tokens)"},
      {{{"ISL", "100"}, {"OSL", "100"}, {"RANDOM_RANGE_RATIO", "0.10"}}, {"config max-model-len: 10240"}, ""},
      {{{"GPU_FAMILY", "l4"}}, {"env TORCH_CUDA_ARCH_LIST=8.0"}, "unknown GPU family 'l4'"},
  };
  for (const auto& c : cases) {
    auto r = run("vllm_serve_nvidia.sh", c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = stubLog();
    for (const auto& w : c.want) EXPECT_TRUE(has(log, w)) << w << "\n" << log;
    if (!c.want_err.empty()) {
      EXPECT_TRUE(has(r.err, c.want_err)) << r.err;
    }
  }
}

TEST_F(ScriptsTest, AmdFamilyAndFirmware) {
  stub("rocm-smi", kRocmSmi);
  std::string allinfo = testing::fixture("gpu-tools/rocm-smi/allinfo__MI300X_x4.txt");  // MEC 138
  std::string new_fw = root_ + "/fw.txt";
  ASSERT_TRUE(fs::write_file(new_fw, "GPU[0]\t\t: MEC firmware version: \t180\nGPU[0]\t\t: MEC2 firmware version: \t90\n"));
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{{"STUB_PRODUCT_FILE", allinfo}, {"STUB_FW_FILE", allinfo}, {"ROCR_VISIBLE_DEVICES", "0,1"}},
       {"env HSA_NO_SCRATCH_RECLAIM=1", "env HIP_VISIBLE_DEVICES=0,1", "env VLLM_ROCM_USE_AITER=1",
        "--gpu-memory-utilization 0.95 --max-model-len 3708", "--block-size=64 --no-enable-prefix-caching"}},
      {{{"STUB_PRODUCT_FILE", allinfo}, {"STUB_FW_FILE", new_fw}},
       {"env HSA_NO_SCRATCH_RECLAIM=<unset>", "env HIP_VISIBLE_DEVICES=<unset>"}},
      {{{"STUB_PRODUCT_FILE", allinfo}}, {"env HSA_NO_SCRATCH_RECLAIM=1"}},  // no MEC line at all
  };
  for (const auto& c : cases) {
    auto r = run("vllm_serve_amd.sh", c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "GPU family: mi300x")) << r.err;
    std::string log = stubLog();
    for (const auto& w : c.want) EXPECT_TRUE(has(log, w)) << w << "\n" << log;
  }
  ::unlink((bin_ + "/rocm-smi").c_str());
  auto r = run("vllm_serve_amd.sh", {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "rocm-smi not found")) << r.err;
}

TEST_F(ScriptsTest, Failures) {
  auto missing = run("vllm_serve_nvidia.sh", {{"MODEL", "<unset>"}, {"OSL", ""}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(has(missing.err, "Error: The following required environment variables are not set:\n  MODEL\n  OSL\n"))
      << missing.err;
  auto bad = run("vllm_serve_nvidia.sh", {{"CONC", "a[$(touch pwned)]"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(has(bad.err, "CONC must be a whole number")) << bad.err;
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));

  auto died = run("vllm_serve_nvidia.sh", {{"STUB_SERVER_DIES", "1"}});
  EXPECT_EQ(died.exit_code, 1);
  EXPECT_TRUE(has(died.err, "Server died before becoming healthy. Exiting.")) << died.err;
  EXPECT_TRUE(has(died.out, "##PHASE:server_starting:start##"));
  EXPECT_FALSE(has(died.out, "##PHASE:server_starting:end##"));

  auto nosmi = run("vllm_serve_nvidia.sh", {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(nosmi.exit_code, 1);
  EXPECT_TRUE(has(nosmi.err, "set GPU_FAMILY to one of a100, h100, h200, b200")) << nosmi.err;
}

// The server's log may appear only after the wait has begun: it is still followed.
TEST_F(ScriptsTest, ServerLogCreatedLateIsFollowed) {
  std::string log = root_ + "/late.log";
  std::string cmd = "source " + scripts_ + "/benchmark_lib.sh; "
                    "(sleep 0.3; echo 'late server line' >>" + log + "; exec sleep 30) </dev/null >/dev/null 2>&1 & "
                    "pid=$!; wait_for_server_ready --port 9001 --server-log " + log + " --server-pid $pid; "
                    "rc=$?; kill $pid; exit $rc";
  proc::Options o = proc::Options::tool({"/bin/bash", "-c", cmd}, 60s);
  o.clear_env = true;
  o.env = {{"PATH", bin_ + ":/usr/bin:/bin"}, {"STUB_LOG", root_ + "/stub.log"}};
  auto r = proc::run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(has(r->err, "late server line")) << r->err;
  EXPECT_FALSE(has(r->err, "cannot open")) << r->err;
}

TEST_F(ScriptsTest, SetupChain) {
  // The set-up container's command with the scripts where this test wrote them.
  std::string chain = "bash " + scripts_ + "/vllm_stage_1_check.sh || exit 10; bash " + scripts_ +
                      "/vllm_stage_2_install.sh && bash " + scripts_ + "/vllm_stage_2_check.sh";
  ::unlink((bin_ + "/nvidia-smi").c_str());
  proc::Options o = proc::Options::tool({"/bin/bash", "-c", chain}, 60s);
  o.clear_env = true;
  o.env = {{"PATH", bin_ + ":/usr/bin:/bin"}};
  auto r = proc::run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 10);
  EXPECT_TRUE(has(r->err, "No GPU management tool found (rocm-smi or nvidia-smi required).")) << r->err;

  ::unlink((bin_ + "/vllm").c_str());
  auto check = run("vllm_stage_2_check.sh", {});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_TRUE(has(check.err, "Missing dependency: vllm")) << check.err;
  stub("vllm", "#!/bin/sh\n");
  auto ok = run("vllm_stage_2_check.sh", {});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(has(ok.out, "=== vLLM stage 2 VERIFIED ==="));
}

}  // namespace
}  // namespace agent::inference
