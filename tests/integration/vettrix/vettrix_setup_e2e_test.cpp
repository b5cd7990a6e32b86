// Set-up of the GPU audit with the real executable: cuda_memtest cloned from a
// local git repository made at test time (the project's own small CUDA
// program, tests/fakes/memtest_repo), compiled with the real nvcc and
// installed in the agent's base directory, in the scripted
// "test_vettrix_install_only" mode; then an audit run with the tester built.
// The build's repository setting names an address git is told, through its
// own configuration, to take from the local repository instead.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "install_guard.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using agent::testing::InstallGuard;
using agent::testing::SimHost;

constexpr const char* kRepoSetting = "https://git.vettrix.invalid/cuda_memtest.git";

class SetupMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::create("vettrix-setup-repo-");
    ASSERT_TRUE(d);
    repos_ = std::move(*d);
  }
  void TearDown() override {
    if (!host_) return;
    host_->expectCleanedUp();
    EXPECT_THAT(agent::testing::dirEntries(host_->tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    EXPECT_THAT(guard_->survivors(), ::testing::IsEmpty()) << "children of the agent outlived it";
  }

  // The fixture repository at `dir`; its commit.
  std::string makeRepo(const std::string& dir) {
    auto out = proc::output({"/bin/bash", agent::testing::fakesDir() + "/memtest_repo/make_repo.sh", dir});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? std::string(strings::trim(*out)) : "";
  }

  // Runs `exe benchmark -setup` on a fresh host, git fetching the repository
  // setting from `repo`; the combined output.
  std::string run(const char* exe, const std::string& repo, const Json& description) {
    host_ = SimHost::make(description);
    if (!host_) return {};
    guard_.emplace(*host_);
    proc::Options o;
    o.argv = {agent::testing::binaryPath(exe), "benchmark", "-setup"};
    o.env = guard_->env(host_->agentEnv(), "/usr/local/cuda/bin");
    o.env.emplace_back("GIT_CONFIG_COUNT", "1");
    o.env.emplace_back("GIT_CONFIG_KEY_0", "url." + repo + ".insteadOf");
    o.env.emplace_back("GIT_CONFIG_VALUE_0", kRepoSetting);
    // A built tester that finds no GPU hands over to the simulated one.
    o.env.emplace_back("CUDA_MEMTEST_SIMULATOR", host_->bin() + "/cuda_memtest");
    o.cwd = host_->tmp();
    o.timeout = std::chrono::minutes(10);
    auto r = proc::run(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << (r->out + r->err).substr(0, 4000);
    stdout_ = r->out;
    return r->out + r->err;
  }

  std::string installed() const { return host_->home() + "/.local/norvane/bin/cuda_memtest"; }

  fs::TempDir repos_;
  std::optional<SimHost> host_;
  std::optional<InstallGuard> guard_;
  std::string stdout_;
};

TEST_F(SetupMode, InstallOnlyBuildsTheTesterFromTheRepository) {
  const std::string repo = repos_.path() + "/cuda_memtest";
  ASSERT_EQ(makeRepo(repo), AGENT_VETTRIX_FIXTURE_COMMIT) << "the build pinned another revision of the fixture";
  const std::string out = run(AGENT_VETTRIX_INSTALL_EXE, repo, Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"));
  EXPECT_THAT(out, HasSubstr("Setup mode enabled: installing cuda_memtest"));
  EXPECT_THAT(out, HasSubstr("Dependency install complete: cuda_memtest downloaded and installed"));
  EXPECT_THAT(out, HasSubstr("Dependency check: cuda_memtest version 0.9.1-fixture"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Validation failed")));
  EXPECT_TRUE(agent::testing::printedResults(stdout_).empty()) << "install-only runs no action";
  EXPECT_THAT(guard_->calls(), ::testing::IsEmpty()) << "every tool was there";

  // The build's product, installed in the base directory.
  struct stat st {};
  ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string bytes = fs::read_file(installed()).value_or("");
  EXPECT_TRUE(bytes.starts_with("\x7f" "ELF"));
  EXPECT_THAT(bytes, HasSubstr(".nv_fatbin"));
  EXPECT_THAT(agent::testing::dirEntries(fs::dir_name(installed())),
              ::testing::UnorderedElementsAre("cuda_memtest", "cuda_memtest.revision"));
  // Stamped with its revision: the next set-up keeps it.
  EXPECT_EQ(fs::read_file(installed() + ".revision").value_or(""), std::string(AGENT_VETTRIX_FIXTURE_COMMIT) + "\n");
  EXPECT_TRUE(host_->runs("cuda_memtest").empty());
}

TEST_F(SetupMode, ARepositoryThatDoesNotExistIsAClearError) {
  const std::string out = run(AGENT_VETTRIX_INSTALL_EXE, repos_.path() + "/missing.git",
                              Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"));
  EXPECT_THAT(out, HasSubstr("Validation failed for benchmark vettrix_benchmark: failed to install cuda_memtest in "
                             "setup mode: installer command failed: exit status 1: [cuda_memtest-install] [ERROR] "
                             "Failed to clone cuda_memtest source from " + std::string(kRepoSetting)));
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(SetupMode, TheAuditRunsTheTesterSetUpBuilt) {
  const std::string repo = repos_.path() + "/cuda_memtest";
  ASSERT_EQ(makeRepo(repo), AGENT_VETTRIX_FIXTURE_COMMIT);
  const std::string out = run(AGENT_VETTRIX_SETUP_EXE, repo, Json::parse(R"({"vendor": "nvidia", "gpu_count": 1})"));
  EXPECT_THAT(out, HasSubstr("Dependency check: cuda_memtest version 0.9.1-fixture"));
  auto results = agent::testing::printedResults(stdout_);
  ASSERT_EQ(results.size(), 1u) << out.substr(0, 4000);
  const ResultMap& action = results[0];
  ASSERT_EQ(action["state"], "completed") << action.dump().substr(0, 3000);
  const ResultMap& tr = action["result"]["test_results"];
  EXPECT_EQ(tr["summary"]["test_status"], "PASS");
  EXPECT_EQ(tr["modules"]["memory"]["test_details"].size(), 20u);
  // Both passes went through the installed tester, which found no GPU here
  // and handed its command line to the simulated one.
  auto runs = host_->runs("cuda_memtest");
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_EQ(r["launcher"], "fixture-0.9.1") << r.dump();
}

}  // namespace
}  // namespace agent
