#pragma once
// What the agent must undo when it is interrupted (SIGINT, SIGTERM, SIGHUP):
// the process groups of the children it started, its temporary directories,
// and anything else registered as a hook (a container to stop, say).
//
// proc::Child tracks every child it starts and fs::make_temp_dir every
// directory it creates, so most code needs nothing from here. Code that makes
// something else that must not outlive the agent holds a Hook for as long as
// that thing exists; code that starts children or creates directories by
// other means tracks them through a Registration.
//
// Once an interruption has begun, starting a child or creating a temporary
// directory fails with kind kInterrupted (hooks excepted: they may start the
// child that undoes their work), so nothing new appears behind the clean-up.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace agent::cleanup {

inline constexpr std::string_view kInterrupted = "interrupted";

// True once Interrupt has begun.
bool Interrupted();

// Sleeps for `d`, or less when an interruption begins meanwhile (checked
// every 50 ms); false then. For the polls of long waits, so that an
// interrupted action reports at once instead of at its next poll.
bool SleepUnlessInterrupted(std::chrono::milliseconds d);

// True on a thread that is running a hook.
bool InHook();

// The registry held while something is started, so the start and its tracking
// are one step as far as Interrupt is concerned:
//
//   cleanup::Registration reg;
//   if (auto st = reg.check(); !st) return st;   // interrupted: start nothing
//   pid_t pid = ...start...;
//   reg.process(pid, /*group=*/true);
//
// Hold it only for the start itself (it blocks Interrupt and other starts).
class Registration {
 public:
  Registration();
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Fails with kind kInterrupted once an interruption has begun, unless
  // `for_hook` (by default: whether this thread runs a hook).
  Status check(bool for_hook = InHook()) const;
  // A started child: with `group`, the process group it leads (signals go to
  // the whole group); otherwise the process alone.
  void process(pid_t pid, bool group);
  // A directory removed (with everything below it) on interruption.
  void dir(std::string path);

 private:
  std::unique_lock<std::mutex> lock_;
};

// Stop tracking: the child was reaped (a lone process, whose pid may be reused
// from then on) or its owner is gone; the directory was removed or is kept on
// purpose.
void ForgetProcess(pid_t pid);
void ForgetDir(const std::string& path);

// Runs `fn` on interruption, once, while it is registered: after the children
// have been ended and before the directories are removed. A hook must finish
// within a few seconds (give any child it starts a time limit) and must not
// wait for the agent's other threads. Hooks run in reverse order of
// registration.
class Hook {
 public:
  Hook() = default;
  Hook(std::string name, std::function<void()> fn);
  ~Hook();
  Hook(Hook&& other) noexcept;
  Hook& operator=(Hook&& other) noexcept;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Unregisters without running it.
  void reset();

 private:
  uint64_t id_ = 0;
};

// What Interrupt did.
struct Summary {
  size_t processes = 0;     // tracked groups and lone processes that were signalled
  size_t killed = 0;        // of those, still there after the grace period: SIGKILL
  size_t hooks = 0;         // hooks run
  size_t dirs_removed = 0;  // tracked directories removed
  std::vector<std::string> failures;  // directories left, hooks that threw
};

// Ends everything tracked: SIGTERM to every tracked process group and lone
// process, up to `grace` for them to go, SIGKILL to what is left; then the
// hooks; a last SIGKILL to anything a hook started; then every tracked
// directory is removed. From its start on, Interrupted() is true. Later calls
// do the same for whatever is tracked by then.
Summary Interrupt(std::chrono::milliseconds grace);

// SIGKILL to every tracked process group and lone process, at once, without
// waiting for anything (the second signal). Does not block on the registry
// for longer than the signals take.
void KillAll();

// The second signal: SIGKILL at once to every tracked child except those a
// hook started (they are undoing something), and no more waiting for children
// to end in a running Interrupt: it goes straight on to its hooks and
// directories. Never blocks for longer than the signals take.
void Hurry();

// Waits at most `limit` for a running Interrupt to have run its hooks and
// removed its directories; true when it has.
bool WaitCleaned(std::chrono::milliseconds limit);

// Asks for the same stop as a SIGINT from the terminal: the signal goes to the
// agent's own process (kill, not raise: every thread but the interruption's
// keeps it blocked, and raise would aim it at the calling one), whose
// interruption handling then takes it on its own thread. Safe from any thread;
// returns at once. A second call is a second signal.
void RequestInterrupt();

// Makes the agent the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER): a process that a child leaves behind, even one
// that left the child's process group or session, becomes the agent's child
// instead of init's. A thread of its own reaps those that exit, and from now
// on Interrupt, KillAll and KillDescendants also end every one still running.
// Children started through proc::Child are reaped by their runner as before.
Status BecomeSubreaper();

// SIGKILL to every process the agent is the parent of (and its process group,
// when it has one of its own), again and again as their orphans come to the
// agent, until none runs or `limit` has passed; returns how many were
// signalled. Without BecomeSubreaper only tracked children are ended. For the
// way out of the agent: every child it started should be over by then.
size_t KillDescendants(std::chrono::milliseconds limit);

// A record of this run's temporary directories, kept up to date in a file of
// `records_dir` named after this process (pid and start time), so that a
// later start can remove what a SIGKILL left behind. The directory is made
// private to this user (0700) and refused when it is anything else (a link,
// another owner, open to others). The file is gone whenever no directory is
// tracked, and `records_dir` too once it is empty.
Status KeepRunRecord(const std::string& records_dir);

// For the way out: the record keeps only the tracked directories still on
// disk, and goes (with `records_dir`, once empty) when there are none.
void CloseRunRecord();

// For the start of a run: the records in `records_dir` of runs whose process
// no longer lives; each directory they name that is still a directory of this
// user (not a link) is removed, then the record. Returns what was removed.
std::vector<std::string> RemoveLeftovers(const std::string& records_dir);

// Containers carry two labels that name the run that started them, so that
// a later run can tell what a SIGKILL left behind from what another run, or
// someone else, still uses: kRunLabel is this process's pid and start time
// ("<pid>-<start>", as its run record), kHostLabel where that pid means
// something: the host name it saw and its PID namespace ("<host>/<inode>").
// An engine may be shared with other machines or containers, whose processes
// this one cannot see; a container started with the host's network even
// shares the host's name, but never its PID namespace.
inline constexpr std::string_view kRunLabel = "ai.quellix.agent.run";
inline constexpr std::string_view kHostLabel = "ai.quellix.agent.host";

// The two labels of this run's containers: {kRunLabel, value}, {kHostLabel, value}.
std::vector<std::pair<std::string, std::string>> RunLabels();

// True when `run` and `host` are the labels of a run on this host, in this
// PID namespace, whose process no longer lives (pid gone, or reused by a later process). False for
// a living run, for this one, for another host and for anything that is not
// such a label: what is not surely left over is left alone.
bool RunEnded(std::string_view run, std::string_view host);

// What is tracked now.
std::vector<pid_t> TrackedProcesses();
std::vector<std::string> TrackedDirs();

// Tests only: forgets everything tracked and clears the interrupted state.
void ResetForTesting();

}  // namespace agent::cleanup
