#include "app/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>

namespace agent::app {
namespace {

struct Handling {
  std::mutex mu;
  InterruptActions actions;    // guarded by mu
  bool started = false;        // guarded by mu
  bool interrupted = false;    // guarded by mu: the clean-up has begun
  bool closing = false;        // guarded by mu: the main flow is ending the process
  bool settled = false;        // guarded by mu: the main flow says nothing more to the controller
  std::condition_variable settled_cv;
  std::atomic<int> signal{0};  // the signal that began the interruption
};

// Never destroyed: the thread uses it until the process ends.
Handling& handling() {
  static Handling* h = new Handling;
  return *h;
}

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

InterruptActions currentActions() {
  std::lock_guard lock(handling().mu);
  return handling().actions;
}

void endProcess(const InterruptActions& a, int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (a.exit) a.exit(status);
  ::_exit(status);
}

// The first signal: everything in order, on a thread of its own so that the
// signal thread stays free for a second one.
void cleanUpAndExit(int sig) {
  InterruptActions a = currentActions();
  cleanup::Summary summary = cleanup::Interrupt(a.grace);
  cleanup::CloseRunRecord();
  if (a.report) a.report(sig, summary);
  // The main flow reports the action it was running as interrupted; the
  // process does not end under it while it does (within a bound: the
  // controller may be slow or gone).
  {
    std::unique_lock lock(handling().mu);
    handling().settled_cv.wait_for(lock, a.settle, [] { return handling().settled; });
  }
  if (a.finish_ui) a.finish_ui();
  if (a.flush) a.flush();
  endProcess(a, 1);
}

// However the clean-up goes, the process ends this long after the first signal.
constexpr auto kCleanUpLimit = std::chrono::seconds(20);
// After a second signal: the time left for what holds GPUs or secrets
// (containers, their environment files) before the process ends regardless.
constexpr auto kHurriedLimit = std::chrono::seconds(5);

timespec toTimespec(std::chrono::milliseconds ms) {
  return timespec{static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1000000};
}

// The second signal: the children are killed at once, while the hooks and the
// directories of the clean-up get a short while more. A third signal, or the
// end of that while, ends the process.
int hurry() {
  cleanup::Hurry();
  auto deadline = std::chrono::steady_clock::now() + kHurriedLimit;
  sigset_t set = interruptSignals();
  while (std::chrono::steady_clock::now() < deadline) {
    if (cleanup::WaitCleaned(std::chrono::milliseconds(0))) return 0;
    timespec ts = toTimespec(std::chrono::milliseconds(50));
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
  }
  return -1;
}

void waitForSignals() {
  sigset_t set = interruptSignals();
  bool first = true;
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (true) {
    int sig = 0;
    if (first) {
      if (::sigwait(&set, &sig) != 0) continue;
    } else {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        timespec ts = toTimespec(left);
        sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig < 0 && errno != EAGAIN) continue;  // EINTR: wait again
      } else {
        sig = -1;
      }
    }
    if (first) {
      {
        std::lock_guard lock(handling().mu);
        // The process is ending anyway, its command done: nothing to clean up.
        if (handling().closing) {
          first = false;
          deadline = std::chrono::steady_clock::now() + kCleanUpLimit;
          continue;
        }
        handling().interrupted = true;
        handling().signal.store(sig);
      }
      deadline = std::chrono::steady_clock::now() + kCleanUpLimit;
      first = false;
      try {
        std::thread(cleanUpAndExit, sig).detach();
        continue;
      } catch (const std::system_error&) {
        // No thread to spare: the second signal then has nothing to cut short.
        cleanUpAndExit(sig);
      }
    }
    // The second signal, or a clean-up that takes too long: no more waiting,
    // except, after a second signal, a short while for what the clean-up
    // must not leave behind.
    InterruptActions a = currentActions();
    bool interrupted;
    {
      std::lock_guard lock(handling().mu);
      interrupted = handling().interrupted;
    }
    int third = sig > 0 && interrupted ? hurry() : 0;
    cleanup::KillAll();
    if (a.restore_terminal) a.restore_terminal();
    std::string line;
    if (third > 0) {
      line = fmt::format("\nInterrupted a third time by {}: exiting now\n", SignalName(third));
    } else if (sig > 0) {
      line = fmt::format("\nInterrupted again by {}: exiting now\n", SignalName(sig));
    } else {
      line = "\nClean-up after the interruption took too long: exiting now\n";
    }
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    endProcess(a, 1);
  }
}

}  // namespace

int InterruptSignal() { return handling().signal.load(); }

void MainFlowSettled() {
  {
    std::lock_guard lock(handling().mu);
    handling().settled = true;
  }
  handling().settled_cv.notify_all();
}

void EndInterruptHandling() {
  bool interrupted;
  {
    std::lock_guard lock(handling().mu);
    handling().closing = true;
    handling().settled = true;
    interrupted = handling().interrupted;
  }
  handling().settled_cv.notify_all();
  // The interruption's thread ends the process; its clean-up must not be cut
  // short by this thread's exit.
  while (interrupted) ::pause();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return fmt::format("signal {}", sig);
  }
}

void StartInterruptHandling(InterruptActions actions) {
  Handling& h = handling();
  std::lock_guard lock(h.mu);
  h.actions = std::move(actions);
  if (h.started) return;
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals).detach();
  h.started = true;
}

}  // namespace agent::app
