// Stands in for the agent under a signal: the real interruption handling, a
// child that ignores SIGTERM (the grace period runs out), a clean-up hook
// standing for a container to remove, a tracked scratch directory, and a main
// flow that reports its interrupted action to a slow controller.
//
//   interrupt_helper DIR TRACKER_MS CONTROLLER_MS HOOK_MS
//
// The child leaves a detached process behind, its pid in DIR/detached.pid.
//
// Prints "READY" once everything is in place; each stage prints a line.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "app/interrupt.h"
#include "util/cleanup.h"
#include "util/fs.h"
#include "util/process.h"

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, l.data(), l.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace agent;
  using std::chrono::milliseconds;
  app::StartInterruptHandling({});
  if (!cleanup::BecomeSubreaper()) return 2;
  if (argc != 5) return 2;
  const std::string dir = argv[1];
  const milliseconds tracker(std::atoll(argv[2])), controller(std::atoll(argv[3])), hook_time(std::atoll(argv[4]));

  app::InterruptActions a;
  a.report = [tracker](int sig, const cleanup::Summary& s) {
    std::this_thread::sleep_for(tracker);
    say(fmt::format("REPORT {} processes={} dirs={}", app::SignalName(sig), s.processes, s.dirs_removed));
  };
  a.flush = [tracker] {
    std::this_thread::sleep_for(tracker);
    say("FLUSHED");
  };
  app::StartInterruptHandling(std::move(a));

  const std::string container = dir + "/container";
  if (!fs::write_file(container, "running")) return 2;
  cleanup::Hook hook("remove container", [container, hook_time] {
    std::this_thread::sleep_for(hook_time);
    ::unlink(container.c_str());
    say("HOOK DONE");
  });
  const std::string scratch = dir + "/scratch";
  if (!fs::write_file(dir + "/.made", "")) return 2;
  {
    cleanup::Registration reg;
    if (::mkdir(scratch.c_str(), 0700) != 0) return 2;
    reg.dir(scratch);
  }
  // The child leaves a process of its own session behind: out of its group.
  auto child = proc::Child::start(proc::Options::long_running(
      {"/bin/sh", "-c", "trap '' TERM; setsid sleep 3600 & echo $! > \"$1\"; exec sleep 3600", "sh",
       dir + "/detached.pid"}));
  if (!child) return 2;
  say("READY");
  (*child)->wait();
  int sig = app::InterruptSignal();
  if (sig == 0) {
    say("NOT INTERRUPTED");
    return 0;
  }
  std::this_thread::sleep_for(controller);
  say("SUBMITTED interrupted by " + app::SignalName(sig));
  app::MainFlowSettled();
  app::EndInterruptHandling();
  return 0;
}
