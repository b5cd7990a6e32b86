#pragma once
// Child processes: the agent's main way of doing work.
//
// Programs are started directly from an argument list (no shell), optionally in
// their own process group. A time limit kills the whole group. Every child is
// tracked for clean-up (util/cleanup.h): an interruption of the agent ends its
// group, and once one has begun no new child starts (kind
// cleanup::kInterrupted). Children die with the agent (die_with_agent). Output can be
// captured (separately or combined) and/or streamed line by line; both streams
// are read concurrently, so a child writing hundreds of MB to both never
// deadlocks. Every started child is reaped: no zombies, no leaked descriptors.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace agent::proc {

// Error kinds.
inline constexpr std::string_view kNotFound = "executable not found";  // program missing or not executable
inline constexpr std::string_view kExitError = "exit error";            // ran, but failed (status or signal)
inline constexpr std::string_view kTimeout = "timeout";                 // killed by the time limit
// Run as root: found on the search path somewhere other users could have put it.
inline constexpr std::string_view kUntrusted = "untrusted executable";

// Environment variables that hold secrets. A child never inherits them from the
// agent's environment, unless it is started with the name in
// Options::keep_secrets; the sets below name which child may have which.
inline constexpr std::string_view kSecretEnv[] = {
    "DEBUG_API_KEY",           // the controller API key
    "HF_TOKEN",                // Hugging Face Hub
    "HUGGING_FACE_HUB_TOKEN",  // the Hub's older name for the same token
    "NGC_API_KEY",             // NVIDIA's container registry
    "NGC_CLI_API_KEY",         // the same key as NVIDIA's own tools read it
};
// Children that download gated models from the Hub.
inline constexpr std::string_view kHubSecrets[] = {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"};
// Children that pull from NVIDIA's container registry.
inline constexpr std::string_view kNGCSecrets[] = {"NGC_API_KEY", "NGC_CLI_API_KEY"};

bool isSecretEnv(std::string_view name);

enum class Stream { Out, Err };
enum class Capture { Separate, Combined, Discard };

struct Options {
  // argv[0] is looked up on PATH when it holds no '/'.
  std::vector<std::string> argv;
  // Appended to the inherited environment; a later entry for the same name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Start from an empty environment instead of the inherited one.
  bool clear_env = false;
  // Secret variables (kSecretEnv) this child needs from the inherited
  // environment; all others are removed. Entries of `env` are always passed.
  std::vector<std::string_view> keep_secrets;
  // Working directory; empty keeps the agent's.
  std::string cwd;
  // Standard input from memory; without it the child reads /dev/null.
  std::optional<std::string> stdin_data;
  // Separate: out and err kept apart. Combined: the child's standard error is
  // the same pipe as its standard output (as a terminal would see them), all
  // kept in `out`; on_line then reports every line as Stream::Out.
  // Discard: nothing kept (lines still reach on_line; without on_line the
  // child writes to /dev/null).
  Capture capture = Capture::Separate;
  // Called for every complete line (without its "\n" or "\r\n"; a final
  // unterminated line is delivered too), both streams in arrival order, one
  // call at a time, from the child's reader thread. It must not wait for this
  // child; if it throws, no further lines are delivered.
  std::function<void(Stream, std::string_view)> on_line;
  // Lines longer than this are delivered in pieces of at most this size.
  // Zero means the default.
  size_t max_line = 1 << 20;
  // At most this many bytes of each stream are kept in the outcome; the rest
  // is read (and still reaches on_line) but not kept, and counted in
  // Outcome::out_cut / err_cut. A tool gone wild (a gigabyte of lines) then
  // costs no more memory than this.
  size_t max_output = 64 << 20;
  // Zero: no limit. On expiry the whole process group receives SIGKILL.
  std::chrono::milliseconds timeout{0};
  // Run in a new process group (the default): signals and the time limit then
  // reach the child's descendants too.
  bool own_group = true;
  // The kernel kills the child (SIGKILL) when the agent dies, whatever ends
  // it, even SIGKILL (PR_SET_PDEATHSIG). Its descendants are not covered:
  // the agent's interruption handling ends the whole group.
  bool die_with_agent = true;

  // The common shapes, to start from instead of filling the fields by hand.
  // A tool run to its end under a time limit.
  static Options tool(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                      Capture capture = Capture::Separate) {
    Options o;
    o.argv = std::move(argv);
    o.timeout = timeout;
    o.capture = capture;
    return o;
  }
  // A Python program under a time limit: the interpreter, then its arguments
  // (a script and its flags, or "-c" and a program).
  static Options python(std::string interpreter, std::vector<std::string> args, std::chrono::milliseconds timeout,
                        Capture capture = Capture::Separate) {
    args.insert(args.begin(), std::move(interpreter));
    return tool(std::move(args), timeout, capture);
  }
  // A long-running child (a worker, a monitor, a server) in its own process
  // group, so that signals and the time limit (none by default) reach
  // everything it started.
  static Options long_running(std::vector<std::string> argv, std::chrono::milliseconds timeout = {}) {
    Options o = tool(std::move(argv), timeout);
    o.own_group = true;
    return o;
  }
};

struct Outcome {
  int exit_code = -1;    // valid when signal == 0
  int signal = 0;        // terminating signal, 0 for a normal exit
  bool core_dumped = false;
  bool timed_out = false;  // the time limit expired and the child was killed
  std::string out;       // standard output (or both streams with Capture::Combined)
  std::string err;       // standard error with Capture::Separate
  size_t out_cut = 0;    // bytes of `out` not kept (beyond Options::max_output)
  size_t err_cut = 0;    // bytes of `err` not kept

  bool success() const { return signal == 0 && exit_code == 0 && !timed_out; }
  // "exit status 2", "signal: killed", "signal: terminated",
  // "signal: segmentation fault (core dumped)"
  std::string describe() const;
};

// Detail attached to kExitError / kTimeout errors.
struct ExitDetail : ErrorDetail {
  Outcome outcome;
};

// A started child. Its output is read (and its standard input written) by a
// thread of its own from the start, so line callbacks and the time limit work
// whether or not anyone waits yet. The outcome is ready once the child has
// exited and every holder of its output pipes has closed them, or at most a
// short grace period after the child's exit: then what is left of its process
// group is killed, what the pipes hold is read and they are given up, so no
// descendant (one that left the group included) can hold the run.
class Child {
 public:
  // Starts the program. Fails with kind kNotFound when it cannot be found or run
  // (`exec: "foo": executable file not found in $PATH`,
  // "fork/exec /x/foo: no such file or directory"); a missing working directory
  // gives "chdir /x: no such file or directory".
  static Result<std::unique_ptr<Child>> start(Options options);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child's group (if it has its own) and reaps it if still running.
  ~Child();

  pid_t pid() const;
  // Sends a signal to the child alone. Fails with "os: process already
  // finished" once the child has been reaped.
  Status signal(int sig);
  // Sends a signal to the child's whole process group (requires own_group).
  Status signal_group(int sig);
  // Waits for the end (honouring the time limit) and returns the outcome.
  // Never fails for a non-zero status: inspect the outcome.
  Outcome wait();
  // Waits at most `limit`; nullopt if the child is still running.
  std::optional<Outcome> wait_for(std::chrono::milliseconds limit);

  struct Impl;

 private:
  friend Result<Outcome> run(Options options);
  explicit Child(std::unique_ptr<Impl> impl);
  // wait() that hands over the captured text instead of copying it.
  Outcome take();
  std::unique_ptr<Impl> impl_;
};

// Runs to the end and returns the outcome, whatever the exit status.
// Fails only when the program could not be started (kind kNotFound or other).
Result<Outcome> run(Options options);

// Runs to the end; a non-zero status, a signal or the time limit becomes an
// error of kind kExitError / kTimeout with text "exit status N" (Go's form,
// plus ": <first stderr line>" is NOT added: callers decide) and an ExitDetail.
Result<Outcome> run_checked(Options options);

// The agent's environment variable `name`; empty when it is not set.
std::string getenv_or_empty(const std::string& name);

// Shortcut: runs argv with a time limit and returns standard output on success.
Result<std::string> output(std::vector<std::string> argv,
                           std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The agent holds secrets in memory (the API key, tokens) from its start, so
// no core file may be written of it and no other process of its user may read
// its memory: the process is marked not dumpable (PR_SET_DUMPABLE 0; the
// kernel then writes no core whatever the core pattern, and refuses ptrace and
// /proc/<pid>/mem to others of the same uid). The flag is per program: exec
// sets it back, so children are not affected. The soft core limit is set to 0
// as well, for kernels set to dump non-dumpable processes anyway
// (fs.suid_dumpable=2); children inherit that soft limit and may raise it.
// Returns false when the kernel refused.
bool keep_memory_private();

// Looks a program up on the agent's PATH as Go's exec.LookPath does (or checks a
// path with '/'); empty when not found. Matches in relative PATH entries are
// refused, as Go does. Child::start looks its program up the same way and, run as
// root, refuses (kind kUntrusted) one found where a component of its path is
// owned by another user or writable by others (fs::check_owned_path with
// S_IWOTH); this presence check does not.
std::string look_path(std::string_view program);

}  // namespace agent::proc
