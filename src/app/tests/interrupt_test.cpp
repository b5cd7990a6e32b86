// The interruption handling of a whole process (interrupt_helper): what one,
// two and three signals leave behind, whatever the error tracker's latency.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::app {
namespace {

using namespace std::chrono_literals;

struct Helper {
  std::unique_ptr<proc::Child> child;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::string output() const {
    std::lock_guard lock(*mu);
    return *out;
  }
  bool saw(const std::string& s) const { return output().find(s) != std::string::npos; }
};

// Polls with a generous deadline: the machine may be busy.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gone, or a zombie left for another parent: it runs no more.
bool gone(pid_t pid) {
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t p = stat->rfind(')');
  return p != std::string::npos && p + 2 < stat->size() && ((*stat)[p + 2] == 'Z' || (*stat)[p + 2] == 'X');
}

Helper start(const std::string& dir, int tracker_ms, int controller_ms, int hook_ms) {
  Helper h;
  proc::Options o = proc::Options::long_running(
      {agent::testing::binaryPath(INTERRUPT_HELPER), dir, std::to_string(tracker_ms), std::to_string(controller_ms),
       std::to_string(hook_ms)},
      5min);
  o.capture = proc::Capture::Combined;
  o.on_line = [mu = h.mu, out = h.out](proc::Stream, std::string_view line) {
    std::lock_guard lock(*mu);
    out->append(line);
    out->push_back('\n');
  };
  auto c = proc::Child::start(std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (c) h.child = std::move(*c);
  return h;
}

struct Case {
  const char* what;
  std::vector<int> signals;  // sent 200 ms apart
  int tracker_ms;
  int hook_ms;
  bool submitted;       // the main flow's report of its action must get out
  const char* line;     // in the output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class InterruptedProcess : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedProcess, CleansUpAndReportsBeforeItExits) {
  const Case& c = GetParam();
  auto dir = fs::TempDir::create("agent-interrupt-");
  ASSERT_TRUE(dir);
  // The controller takes two seconds to take the interrupted action's report.
  Helper h = start(dir->path(), c.tracker_ms, 2000, c.hook_ms);
  ASSERT_TRUE(h.child);
  ASSERT_TRUE(eventually([&] { return h.saw("READY\n") || h.child->wait_for(0ms); })) << h.output();
  ASSERT_FALSE(h.child->wait_for(0ms)) << h.output();
  pid_t detached = 0;
  ASSERT_TRUE(eventually([&] {
    auto text = fs::read_file(dir->path() + "/detached.pid");
    if (!text || text->empty() || text->back() != '\n') return false;
    detached = std::stoi(*text);
    return true;
  }));
  for (size_t i = 0; i < c.signals.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(h.child->signal(c.signals[i]));
  }
  auto outcome = h.child->wait_for(60s);
  ASSERT_TRUE(outcome) << "still running:\n" << h.output();
  EXPECT_EQ(outcome->signal, 0) << outcome->describe();
  EXPECT_FALSE(outcome->core_dumped);
  EXPECT_EQ(outcome->exit_code, 1) << h.output();
  EXPECT_NE(h.output().find(c.line), std::string::npos) << h.output();
  if (c.submitted) {
    EXPECT_TRUE(h.saw("SUBMITTED interrupted by ")) << h.output();
    // The report and the flush come before the exit, however slow the tracker.
    EXPECT_TRUE(h.saw("REPORT ")) << h.output();
    EXPECT_TRUE(h.saw("FLUSHED")) << h.output();
  }
  // What the child left behind, out of its group and session, went too.
  bool detached_gone = eventually([&] { return gone(detached); }, 30s);
  EXPECT_TRUE(detached_gone) << "process " << detached << " outlived the agent";
  if (!detached_gone) ::kill(detached, SIGKILL);
  if (c.hook_ms < 5000) {
    // The container and the scratch directory are gone.
    EXPECT_FALSE(fs::exists(dir->path() + "/container")) << h.output();
    EXPECT_FALSE(fs::exists(dir->path() + "/scratch")) << h.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptedProcess,
    ::testing::Values(
        Case{"sigterm_tracker_0ms", {SIGTERM}, 0, 100, true, "SUBMITTED interrupted by SIGTERM"},
        Case{"sigint_tracker_100ms", {SIGINT}, 100, 100, true, "REPORT SIGINT processes=1 dirs=1"},
        Case{"sighup_tracker_500ms", {SIGHUP}, 500, 100, true, "SUBMITTED interrupted by SIGHUP"},
        Case{"sigquit", {SIGQUIT}, 0, 100, true, "REPORT SIGQUIT"},
        // The second signal cuts the children's grace short, not the hooks.
        Case{"two_signals", {SIGINT, SIGINT}, 0, 300, false, "Interrupted again by SIGINT: exiting now"},
        // A third one ends the process whatever the hooks are doing.
        Case{"three_signals", {SIGINT, SIGTERM, SIGINT}, 0, 120000, false,
             "Interrupted a third time by SIGINT: exiting now"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace agent::app
