// The clean-up registry: what an interruption ends and removes, what it
// refuses afterwards, and children dying with a SIGKILLed parent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/testing/paths.h"
#include "util/cleanup.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::cleanup {
namespace {

using namespace std::chrono_literals;

// The helper programs (beside this file).
const std::string kHelper = agent::testing::binaryPath(PROCESS_HELPER);
const std::string kParent = agent::testing::binaryPath(AGENT_PARENT_HELPER);

// Gone, or a zombie left for some other parent: it runs no more.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X');
}

// Polls with a generous deadline: the machine may be busy.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool contains(const std::vector<pid_t>& v, pid_t pid) { return std::find(v.begin(), v.end(), pid) != v.end(); }
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A child started through the runner, with the pid of the grandchild it forked.
struct Started {
  std::unique_ptr<proc::Child> child;
  pid_t grandchild = 0;
};

Started startWithGrandchild(std::vector<std::string> steps) {
  std::promise<pid_t> first;
  proc::Options o;
  o.argv = {kHelper};
  o.argv.insert(o.argv.end(), steps.begin(), steps.end());
  o.on_line = [&first, sent = false](proc::Stream, std::string_view l) mutable {
    if (!std::exchange(sent, true)) first.set_value(std::stoi(std::string(l)));
  };
  auto future = first.get_future();
  auto child = proc::Child::start(std::move(o));
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return {};
  return {std::move(*child), future.get()};
}

class CleanupTest : public ::testing::Test {
 protected:
  // Whatever other tests left tracked is not this test's to remove.
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(CleanupTest, ChildrenAndTemporaryDirectoriesAreTrackedWhileTheyLive) {
  auto dir = fs::make_temp_dir("cleanup-test-");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(contains(TrackedDirs(), *dir));
  ASSERT_TRUE(fs::remove_all(*dir).has_value());
  EXPECT_FALSE(contains(TrackedDirs(), *dir));

  auto kept = fs::TempDir::create("cleanup-test-").value();
  std::string kept_path = kept.path();
  EXPECT_TRUE(contains(TrackedDirs(), kept_path));
  kept.release();
  EXPECT_FALSE(contains(TrackedDirs(), kept_path)) << "a released directory is kept on purpose";
  fs::remove_all(kept_path).value();

  // A group stays tracked as long as its Child: members may outlive the leader.
  auto group = proc::Child::start(proc::Options{.argv = {kHelper, "exit=0"}}).value();
  pid_t group_pid = group->pid();
  EXPECT_TRUE(contains(TrackedProcesses(), group_pid));
  EXPECT_EQ(group->wait().exit_code, 0);
  EXPECT_TRUE(contains(TrackedProcesses(), group_pid));
  group.reset();
  EXPECT_FALSE(contains(TrackedProcesses(), group_pid));

  // A lone process is forgotten once reaped: its pid may be someone else's next.
  auto lone = proc::Child::start(proc::Options{.argv = {kHelper, "exit=0"}, .own_group = false}).value();
  EXPECT_EQ(lone->wait().exit_code, 0);
  EXPECT_FALSE(contains(TrackedProcesses(), lone->pid()));
}

TEST_F(CleanupTest, InterruptEndsGroupsRunsHooksRemovesDirectoriesAndRefusesNewOnes) {
  // One group ends on SIGTERM; the other ignores it and is killed after the grace period.
  Started polite = startWithGrandchild({"grandchild", "hang"});
  Started stubborn = startWithGrandchild({"ignoreterm", "grandchild", "hang"});
  ASSERT_TRUE(polite.child && stubborn.child);
  proc::Options lone_options{.argv = {kHelper, "hang"}, .own_group = false};
  auto lone = proc::Child::start(lone_options).value();

  auto dir = fs::make_temp_dir("cleanup-test-").value();
  ASSERT_TRUE(fs::write_file(dir + "/partial.json", "{").has_value());
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(fs::write_file(dir + "/sub/x", "x").has_value());
  auto kept = fs::TempDir::create("cleanup-test-kept-").value();
  std::string kept_path = kept.release();

  std::vector<std::string> order;
  bool hook_saw_in_hook = false;
  std::optional<proc::Outcome> hook_child;
  Hook first("first", [&] { order.push_back("first"); });
  Hook second("second", [&] {
    order.push_back("second");
    hook_saw_in_hook = InHook();
    // A hook may start the child that undoes its work.
    auto r = proc::run(proc::Options{.argv = {kHelper, "out=stopped"}, .timeout = 60s});
    if (r) hook_child = *r;
  });
  Hook throwing("throwing", [] { throw std::runtime_error("engine gone"); });
  Hook removed("removed", [&] { order.push_back("removed"); });
  removed.reset();

  EXPECT_FALSE(Interrupted());
  Summary s = Interrupt(3s);
  EXPECT_TRUE(Interrupted());

  EXPECT_EQ(s.processes, 3u);
  EXPECT_EQ(s.killed, 1u) << "only the group that ignores SIGTERM outlives the grace period";
  for (pid_t pid : {polite.child->pid(), polite.grandchild, stubborn.child->pid(), stubborn.grandchild, lone->pid()}) {
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  }
  EXPECT_EQ(polite.child->wait().signal, SIGTERM);
  EXPECT_EQ(stubborn.child->wait().signal, SIGKILL);
  EXPECT_EQ(lone->wait().signal, SIGTERM);

  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(hook_saw_in_hook);
  EXPECT_FALSE(InHook());
  ASSERT_TRUE(hook_child.has_value());
  EXPECT_EQ(hook_child->out, "stopped\n");
  EXPECT_EQ(s.hooks, 3u);
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0], "clean-up throwing failed: engine gone");

  EXPECT_EQ(s.dirs_removed, 1u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_dir(kept_path)) << "a released directory stays";
  EXPECT_TRUE(TrackedDirs().empty());

  // Nothing new starts behind the clean-up.
  auto refused_child = proc::Child::start(proc::Options{.argv = {kHelper, "hang"}});
  ASSERT_FALSE(refused_child.has_value());
  EXPECT_TRUE(refused_child.error().is(kInterrupted)) << refused_child.error().message();
  auto refused_dir = fs::make_temp_dir("cleanup-test-");
  ASSERT_FALSE(refused_dir.has_value());
  EXPECT_TRUE(refused_dir.error().is(kInterrupted)) << refused_dir.error().message();

  fs::remove_all(kept_path).value();
}

TEST_F(CleanupTest, DirectoriesTheirOwnersRemoveDuringTheInterruptionAreCounted) {
  // The owner of a directory removes it once its child has been ended (a
  // scope guard unwinding); the interruption's count still includes it.
  auto by_owner = fs::make_temp_dir("cleanup-test-owner-").value();
  auto left = fs::make_temp_dir("cleanup-test-left-").value();
  Hook owner("owner", [&] {
    std::error_code ec;
    std::filesystem::remove_all(by_owner, ec);
    ForgetDir(by_owner);
  });
  Summary s = Interrupt(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(by_owner));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(s.dirs_removed, 2u);
  EXPECT_TRUE(s.failures.empty());
}

TEST_F(CleanupTest, KillAllEndsEveryTrackedGroupAtOnce) {
  Started a = startWithGrandchild({"ignoreterm", "grandchild", "hang"});
  ASSERT_TRUE(a.child);
  KillAll();
  EXPECT_EQ(a.child->wait().signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(a.grandchild); }));
  EXPECT_FALSE(Interrupted()) << "killing is not an interruption: new children may still start";
}

TEST_F(CleanupTest, StartsRacingAnInterruptionAreEndedOrRefused) {
  // Threads keep starting children while the interruption runs: each one is
  // either refused or ended; none is left running.
  std::mutex mu;
  std::vector<pid_t> started;
  std::vector<std::unique_ptr<proc::Child>> children;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (true) {
        auto c = proc::Child::start(proc::Options{.argv = {kHelper, "hang"}});
        if (!c) {
          if (c.error().is(kInterrupted)) return;
          continue;
        }
        std::lock_guard lock(mu);
        started.push_back((*c)->pid());
        children.push_back(std::move(*c));
      }
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return started.size() >= 3;
  }));
  Interrupt(5s);
  for (auto& t : threads) t.join();
  for (pid_t pid : started) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
}

// The process runner's children die with the agent, even when it is killed by
// SIGKILL and even when the thread that started them has ended.
// What a SIGKILLed run left is removed by the next start; what a living run
// holds is not.
TEST(RunRecords, TheNextStartRemovesWhatAKilledRunLeft) {
  auto base = fs::TempDir::create("agent-records-");
  ASSERT_TRUE(base);
  const std::string records = base->path() + "/runs";
  auto startRun = [&] {
    proc::Options o;
    o.argv = {kParent, "record", records, base->path()};
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    o.on_line = [lines, mu](proc::Stream, std::string_view l) {
      std::lock_guard lock(*mu);
      lines->emplace_back(l);
    };
    auto child = proc::Child::start(std::move(o)).value();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(*mu);
      return lines->size() == 2;
    }));
    std::lock_guard lock(*mu);
    return std::make_pair(std::move(child), *lines);
  };
  auto [killed, killed_dirs] = startRun();
  auto [living, living_dirs] = startRun();
  ASSERT_EQ(killed_dirs.size(), 2u);
  ASSERT_EQ(living_dirs.size(), 2u);
  ASSERT_TRUE(killed->signal(SIGKILL).has_value());
  EXPECT_EQ(killed->wait().signal, SIGKILL);
  for (const auto& d : killed_dirs) EXPECT_TRUE(fs::is_dir(d)) << d;

  // An entry of the same name shape that no run recorded (a link to another
  // directory) stays as it is.
  auto outside = fs::TempDir::create("agent-outside-");
  ASSERT_TRUE(outside);
  ASSERT_EQ(::symlink(outside->path().c_str(), (base->path() + "/kestrun-scripts-link").c_str()), 0);

  auto removed = RemoveLeftovers(records);
  std::sort(removed.begin(), removed.end());
  std::sort(killed_dirs.begin(), killed_dirs.end());
  EXPECT_EQ(removed, killed_dirs);
  for (const auto& d : killed_dirs) EXPECT_FALSE(fs::exists(d)) << d;
  for (const auto& d : living_dirs) EXPECT_TRUE(fs::is_dir(d)) << d;
  EXPECT_TRUE(fs::is_dir(outside->path()));

  // A record directory open to others is not trusted.
  ASSERT_EQ(::chmod(records.c_str(), 0777), 0);
  ASSERT_TRUE(living->signal(SIGKILL).has_value());
  living->wait();
  EXPECT_TRUE(RemoveLeftovers(records).empty());
  for (const auto& d : living_dirs) EXPECT_TRUE(fs::is_dir(d)) << d;
  ASSERT_EQ(::chmod(records.c_str(), 0700), 0);
  EXPECT_EQ(RemoveLeftovers(records).size(), 2u);
  EXPECT_FALSE(fs::exists(records)) << "the records directory outlived its last record";
}

TEST(DieWithAgent, ChildrenDieWhenTheirParentIsKilled) {
  for (bool die : {true, false}) {
    SCOPED_TRACE(die);
    proc::Options o;
    o.argv = {kParent, die ? "die" : "keep", kHelper, "hang"};
    std::promise<pid_t> first;
    o.on_line = [&first, sent = false](proc::Stream, std::string_view l) mutable {
      if (!std::exchange(sent, true)) first.set_value(std::stoi(std::string(l)));
    };
    auto future = first.get_future();
    auto parent = proc::Child::start(std::move(o)).value();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    pid_t child = future.get();
    // The thread that started it has ended: the child runs on.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(gone(child));

    ASSERT_TRUE(parent->signal(SIGKILL).has_value());
    EXPECT_EQ(parent->wait().signal, SIGKILL);
    if (die) {
      EXPECT_TRUE(eventually([&] { return gone(child); }));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(gone(child));
      ::kill(child, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace agent::cleanup
