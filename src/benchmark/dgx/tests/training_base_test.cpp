// The training base against real programs: the log parse script over log
// trees, the repository setup script against local Git repositories, and the
// image steps with stand-ins of sudo, docker, enroot and python on PATH that
// record how they were called.

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/paths.h"
#include "benchmark/dgx/training_base.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::dgx {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string text(const Status& st) { return st ? "<ok>" : st.error().message(); }

void write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(proc::run({.argv = {"mkdir", "-p", fs::dir_name(path)}}));
  ASSERT_TRUE(fs::write_file(path, content, mode));
}

// "Training epoch 0, iteration I/last | ... | train_step_timing in s: T | ..." for I in [from, to].
std::string nemoLines(int from, int to, int last, const std::string& prefix = "", double base = 1.0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += fmt::format(
        "{}Training epoch 0, iteration {}/{} | lr: 1e-05 | global_batch_size: 16 | global_step: {} | "
        "reduced_train_loss: 2.1 | train_step_timing in s: {} | consumed_samples: {}\n",
        prefix, i, last, i, base + (i % 4) * 0.02, i * 16);
  }
  return out;
}

// A private temporary directory for the whole test, also used as TMPDIR so
// that left-over temporary scripts show.
class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("dgx-base-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    tmp_ = dir_ + "/tmp";
    ASSERT_TRUE(proc::run({.argv = {"mkdir", "-p", tmp_}}));
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_THAT(listDir(tmp_), IsEmpty()) << "temporary scripts left behind";
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    (void)fs::remove_all(dir_);
  }
  static std::string listDir(const std::string& d) {
    auto r = proc::output({"ls", "-A", d});
    return r ? std::string(strings::trim(*r)) : "<unreadable>";
  }

  std::string dir_, tmp_;
  std::optional<std::string> old_tmpdir_;
};

const ResultMap kConfig = ResultMap::parse(R"({"sequence_length": 4096, "global_batch_size": 16})");

TEST_F(BaseTest, ParseMetricsReadsTheIterationWindowOfEveryTrainingLog) {
  DGXTrainingBenchmarkBase base("nemo", "25.11.01");
  const std::string x = dir_ + "/experiments";
  // Iterations 0..49 with rank prefixes; outside the window the step times are far off.
  std::string log = nemoLines(0, 10, 49, " 0: ", 30.0) + nemoLines(11, 44, 49, " 0: ") + nemoLines(45, 49, 49, " 0: ", 30.0);
  write(x + "/llama3_ft/llama3_ft_1/llama3_ft/log-llama3_ft_0_combined.log", log);
  // Left alone: checkpoints, NCCL traces, other file names.
  write(x + "/llama3_ft/checkpoints/x_combined.log", nemoLines(0, 49, 49, "", 99.0));
  write(x + "/llama3_ft/nccltrace_combined.log", nemoLines(0, 49, 49, "", 99.0));
  write(x + "/llama3_ft/other.log", nemoLines(0, 49, 49, "", 99.0));

  auto m = base.ParseMetrics(x, kConfig);
  ASSERT_TRUE(m) << m.error().message();
  auto want = parseTrainingLog(log);
  ASSERT_EQ(want.State, TrainingLogTiming::Status::Success);
  EXPECT_NEAR(m->TrainStepTimeMean, want.Mean, 0.0005);
  EXPECT_NEAR(m->TrainStepTimeStd, want.Std, 0.0005);
  EXPECT_EQ(m->TokensPerStep, 4096 * 16);
  EXPECT_NEAR(m->TokensPerSecond, 4096 * 16 / m->TrainStepTimeMean, 1e-6);

  auto j = base.GenerateJSONResult("run", dir_, kConfig, x, 120);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["tokens_per_step"], 65536);
  EXPECT_TRUE((*j).contains("step_time_cv_percent"));
}

TEST_F(BaseTest, ParseMetricsFailsWithTheScriptOutputWhenNoLogSucceeded) {
  DGXTrainingBenchmarkBase base("nemo", "25.11.01");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want;  // in the error text
  } cases[] = {
      {"stopped before the window ended", {{"a/run_stdout.log", nemoLines(0, 30, 49)}}, "run_stdout.log,Failed,,,30"},
      {"crashed while loading", {{"a/benchmark_launch.log", "NeMo I loading llama\nTraceback (most recent call last):\n"}},
       "benchmark_launch.log,Failed,,,"},
      {"real capture of a 30-step run", {{"a/q_combined.log",
        testing::readFixture("formats/nemo/nemo2_qwen3_30b_a3b_perf_script_srun_prefixed.log")}}, "q_combined.log,Failed,,,11"},
      {"no logs at all", {{"a/notes.txt", "hello"}}, "Found 0 log files"},
  };
  for (const auto& c : cases) {
    const std::string x = dir_ + "/" + strings::join({c.name}, "").substr(0, 4) + "-exp";
    for (const auto& [rel, content] : c.files) write(x + "/" + rel, content);
    auto m = base.ParseMetrics(x, kConfig);
    ASSERT_FALSE(m) << c.name;
    EXPECT_THAT(m.error().message(), StartsWith("script execution failed: exit status 1\nOutput: ")) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr("Error: no successful training run")) << c.name;
    (void)fs::remove_all(x);
  }
  auto missing = base.ParseMetrics(dir_ + "/nowhere", kConfig);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("experiments directory not found"));
}

TEST_F(BaseTest, TheParseScriptAgreesWithTheLogReaderOnRealCaptures) {
  // The bionemo capture has iterations 120-125 only: neither reader finds the window.
  for (const char* f : {"formats/nemo/nemo2_bionemo_esm2_training_lines.log",
                        "formats/nemo/megatron_lm_native_iteration_lines.log"}) {
    const std::string x = dir_ + "/cap";
    write(x + "/r_stdout.log", testing::readFixture(f));
    auto script = writeTempScript("parse_train_timing.sh", trainingScript("parse_train_timing.sh"), "write");
    ASSERT_TRUE(script);
    auto r = proc::run({.argv = {"bash", script->path() + "/parse_train_timing.sh", "--format=json", x}});
    ASSERT_TRUE(r);
    auto reader = parseTrainingLog(testing::readFixture(f));
    EXPECT_NE(reader.State, TrainingLogTiming::Status::Success) << f;
    EXPECT_EQ(r->exit_code, 1) << f << r->out;
    if (reader.State == TrainingLogTiming::Status::NotTraining) {
      EXPECT_THAT(r->out, HasSubstr("[\n]")) << f;
    } else {
      EXPECT_THAT(r->out, HasSubstr(R"("status": "Failed")")) << f;
    }
    (void)fs::remove_all(x);
  }
  auto script = writeTempScript("parse_train_timing.sh", trainingScript("parse_train_timing.sh"), "write");
  ASSERT_TRUE(script);
  auto bad = proc::run({.argv = {"bash", script->path() + "/parse_train_timing.sh", "--format=yaml", dir_}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_THAT(bad->err, HasSubstr("Error: Invalid format"));
}

// ---- repositories ----

// A local repository with two commits; returns {url, first, second}.
std::vector<std::string> makeRepo(const std::string& path) {
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", path, "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = proc::run({.argv = args});
    return r && r->success() ? std::string(strings::trim(r->out)) : std::string("<git failed>");
  };
  (void)proc::run({.argv = {"git", "init", "-q", path}});
  git({"commit", "-q", "--allow-empty", "-m", "one"});
  std::string first = git({"rev-parse", "HEAD"});
  git({"commit", "-q", "--allow-empty", "-m", "two"});
  return {"file://" + path, first, git({"rev-parse", "HEAD"})};
}

TEST_F(BaseTest, SetupRepositoriesClonesThePinnedCommitsAndWritesTheRecipes) {
  auto nemo = makeRepo(dir_ + "/src/nemo.git");
  auto megatron = makeRepo(dir_ + "/src/megatron.git");
  DGXTrainingBenchmarkBase base("nemo", "25.11.01");
  base.StagePath = dir_ + "/stage";
  base.Repositories = {nemo[0], nemo[1], megatron[0], megatron[2]};
  testing::LogCapture logs;
  ASSERT_EQ(text(base.SetupRepositories({{"a.py", "print(1)\n"}, {"b.py", "x = 2\n"}})), "<ok>");
  auto head = [&](const char* tree) {
    auto r = proc::output({"git", "-C", base.StagePath + "/" + tree, "rev-parse", "HEAD"});
    return r ? std::string(strings::trim(*r)) : std::string();
  };
  EXPECT_EQ(head("NeMo"), nemo[1]);
  EXPECT_EQ(head("Megatron-LM"), megatron[2]);
  EXPECT_EQ(*fs::read_file(base.StagePath + "/NeMo/scripts/llm/performance/b.py"), "x = 2\n");
  EXPECT_TRUE(fs::is_executable(base.StagePath + "/NeMo/scripts/llm/performance/a.py"));
  EXPECT_THAT(logs.everything(), HasSubstr("Repository setup completed successfully"));

  // Another pinned commit moves the existing tree; the recipes stay.
  base.Repositories.nemoCommit = nemo[2];
  ASSERT_EQ(text(base.SetupRepositories({{"a.py", "print(1)\n"}})), "<ok>");
  EXPECT_EQ(head("NeMo"), nemo[2]);

  // A commit the repository does not have fails with the script's output.
  base.Repositories.megatronCommit = "1111111111111111111111111111111111111111";
  auto st = base.SetupRepositories({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("repository setup failed: exit status "));
  EXPECT_THAT(st.error().message(), HasSubstr("\nOutput: Updating Megatron-LM"));

  // An unreachable repository for a fresh stage.
  base.StagePath = dir_ + "/stage2";
  base.Repositories.megatronRepo = "file://" + dir_ + "/src/missing.git";
  st = base.SetupRepositories({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("Cloning file://" + dir_ + "/src/missing.git into Megatron-LM"));
}

// ---- image ----

// Stand-ins on PATH: each appends "<name> <args> | stdin=<input>" to calls.log
// and answers as the scenario variables say.
constexpr const char* kRecorder = R"SH(#!/bin/bash
name="$(basename "$0")"
if [ "$name" = sudo ]; then
  [ "$1" = -n ] || { echo "sudo without -n" >&2; exit 9; }
  shift
  FAKE_VIA=sudo exec "$@"
fi
input="$(cat)"
echo "${FAKE_VIA:+$FAKE_VIA }$name $* | stdin=$input" >> "$FAKE_DIR/calls.log"
case "$name" in
  python3|python)
    [ -n "${FAKE_NEMO:-}" ] && [ "$name" = python3 ] && { echo "NeMo version: 2.6.0"; exit 0; }
    echo "ModuleNotFoundError: No module named 'nemo'" >&2; exit 1 ;;
  docker)
    case "$1" in
      images) [ -n "${FAKE_IMAGE_PRESENT:-}" ] && echo 0123456789ab; exit 0 ;;
      login) exit 0 ;;
      pull) [ -n "${FAKE_PULL_FAILS:-}" ] && { echo "Error response from daemon: unauthorized" >&2; exit 1; }; exit 0 ;;
    esac ;;
  enroot)
    [ -n "${FAKE_ENROOT_FAILS:-}" ] && { echo "[ERROR] 401 Unauthorized" >&2; exit 1; }
    touch "$3"; exit 0 ;;
esac
exit 0
)SH";

TEST_F(BaseTest, EnsureContainerFindsOrPullsTheImageWithTheEnrootFallback) {
  const std::string bin = dir_ + "/bin";
  for (const char* n : {"sudo", "python3", "python", "docker"}) write(bin + "/" + n, kRecorder, 0755);
  const std::string enrootBin = dir_ + "/enroot-bin";
  write(enrootBin + "/enroot", kRecorder, 0755);
  const std::string oldPath = std::getenv("PATH");
  const std::string key = "nvapi-secret-key-0123456789";

  struct Case {
    const char* name;
    std::vector<const char*> vars;  // FAKE_* switches
    bool enroot;
    bool key;
    const char* error;  // nullptr: success
    std::vector<std::string> calls;  // in order, without the stdin part
    const char* step;   // a step line expected
  } cases[] = {
      {"NeMo importable", {"FAKE_NEMO"}, false, false, nullptr, {"python3 -c"}, "Already running inside nemo container"},
      {"image present", {"FAKE_IMAGE_PRESENT"}, false, false, nullptr,
       {"python3 -c", "python -c", "sudo docker ps --all --no-trunc --filter label=ai.quellix.agent.run",
        "sudo docker images -q sim.test/nvidia/nemo:25.11.01"},
       "Docker image sim.test/nvidia/nemo:25.11.01 already available"},
      {"pulled", {}, false, true, nullptr,
       {"python3 -c", "python -c", "sudo docker ps --all --no-trunc --filter label=ai.quellix.agent.run",
        "sudo docker images", "sudo docker login sim.test --username $oauthtoken --password-stdin",
        "sudo docker pull sim.test/nvidia/nemo:25.11.01"},
       "Pulling Docker image sim.test/nvidia/nemo:25.11.01"},
      {"pull fails, no enroot", {"FAKE_PULL_FAILS"}, false, false, "failed to pull Docker image: exit status 1",
       {"python3 -c", "python -c", "sudo docker ps --all --no-trunc --filter label=ai.quellix.agent.run",
        "sudo docker images", "sudo docker pull"},
       "[Warn] NGC_API_KEY not set, pulling may fail for private images"},
      {"pull fails, enroot imports", {"FAKE_PULL_FAILS"}, true, true, nullptr,
       {"python3 -c", "python -c", "sudo docker ps --all --no-trunc --filter label=ai.quellix.agent.run",
        "sudo docker images", "sudo docker login", "sudo docker pull",
        "docker login sim.test --username $oauthtoken --password-stdin",
        "enroot import --output STAGE/nvidia+nemo+25.11.01.sqsh docker://sim.test/nvidia/nemo:25.11.01"},
       "Docker pull failed, trying enroot import..."},
      {"pull and enroot fail", {"FAKE_PULL_FAILS", "FAKE_ENROOT_FAILS"}, true, false,
       "failed to pull image and create squash file: exit status 1",
       {"python3 -c", "python -c", "sudo docker ps --all --no-trunc --filter label=ai.quellix.agent.run",
        "sudo docker images", "sudo docker pull", "enroot import"},
       "Docker pull failed, trying enroot import..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stage = dir_ + "/stage-" + std::string(c.name).substr(0, 6);
    (void)fs::remove_all(dir_ + "/calls.log");
    ::setenv("FAKE_DIR", dir_.c_str(), 1);
    for (const char* v : {"FAKE_NEMO", "FAKE_IMAGE_PRESENT", "FAKE_PULL_FAILS", "FAKE_ENROOT_FAILS"}) ::unsetenv(v);
    for (const char* v : c.vars) ::setenv(v, "1", 1);
    ::setenv("PATH", (bin + (c.enroot ? ":" + enrootBin : "") + ":/usr/bin:/bin").c_str(), 1);
    if (c.key) ::setenv("NGC_API_KEY", key.c_str(), 1);
    else ::unsetenv("NGC_API_KEY");

    DGXTrainingBenchmarkBase base("nemo", "25.11.01");
    base.StagePath = stage;
    base.Registry = "sim.test";
    testing::LogCapture logs;
    auto st = base.EnsureContainer();
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("NGC_API_KEY");
    EXPECT_EQ(text(st), c.error ? c.error : "<ok>");
    EXPECT_THAT(logs.everything(), HasSubstr(c.step));
    if (c.error) {
      EXPECT_THAT(logs.everything(), HasSubstr("Docker pull failed: exit status 1, stderr: Error response"));
    }

    auto calls = fs::read_file(dir_ + "/calls.log");
    ASSERT_TRUE(calls);
    std::vector<std::string> lines;
    for (auto l : strings::split(strings::trim(*calls), "\n")) lines.emplace_back(l);
    ASSERT_EQ(lines.size(), c.calls.size()) << *calls;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = c.calls[i];
      for (auto p = want.find("STAGE"); p != std::string::npos; p = want.find("STAGE")) want.replace(p, 5, stage);
      EXPECT_THAT(lines[i], StartsWith(want)) << *calls;
      // The key reaches the logins on standard input, never on a command line.
      if (lines[i].find(" login ") != std::string::npos) {
        EXPECT_THAT(lines[i], HasSubstr("| stdin=" + key));
      } else {
        EXPECT_THAT(lines[i], ::testing::Not(HasSubstr(key)));
      }
    }
    EXPECT_THAT(logs.everything(), ::testing::Not(HasSubstr(key)));
  }
}

}  // namespace
}  // namespace agent::dgx
