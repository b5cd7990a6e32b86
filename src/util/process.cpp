#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include <fmt/core.h>

#include "util/cleanup.h"
#include "util/format.h"
#include "util/fs.h"

extern char** environ;

namespace agent::proc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
// How long descendants may keep the output pipes open once the child itself
// has exited (killed or not). After it the rest of the child's group is
// killed, what the pipes still hold is read, and they are closed: a process
// that left the group (a daemon, a detached helper) cannot hold the child's
// end.
constexpr std::chrono::milliseconds kPipeGrace{500};
// What is read from a pipe at that point, at most: enough for any pipe buffer.
constexpr size_t kFinalDrain = 16 << 20;
// Exit polling interval when the kernel has no pidfd_open (before 5.3).
constexpr int kExitPollMs = 20;

// errno text the way Go prints a syscall.Errno: the C text, first letter lower-case.
std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Go's names of the Linux signals (syscall.Signal.String()).
std::string signal_name(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Go's findExecutable: exists, is not a directory, and we may execute it.
int check_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

std::string exec_error(std::string_view name, std::string_view what) {
  return fmt::format("exec: {}: {}", fmtx::quote(name), what);
}

// Go's exec.LookPath with its error texts.
// `for_start`: the program is about to run. Run as root, a program the
// search path gives is then used only when nobody but root or this user can
// have put it there.
Result<std::string> lookup(std::string_view program, bool for_start) {
  std::string name(program);
  if (name.find('/') != std::string::npos) {
    int err = check_executable(name);
    if (err == 0) return name;
    std::string what = err == ENOENT || err == ENOTDIR
                           ? fmt::format("stat {}: {}", name, errno_text(err))
                           : errno_text(err);
    return std::unexpected(Error(exec_error(name, what), std::string(kNotFound)));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  if (!path.empty()) {
    size_t start = 0;
    while (true) {
      size_t colon = path.find(':', start);
      std::string_view dir = path.substr(start, colon == std::string_view::npos ? path.npos : colon - start);
      std::string candidate = fs::join(dir.empty() ? "." : dir, name);
      if (check_executable(candidate) == 0) {
        if (candidate.empty() || candidate[0] != '/') {
          return std::unexpected(Error(
              exec_error(name, "cannot run executable found relative to current directory"),
              std::string(kNotFound)));
        }
        if (for_start && ::geteuid() == 0) {
          if (auto st = fs::check_owned_path(candidate, S_IWOTH); !st) {
            return std::unexpected(Error(exec_error(name, fmt::format("refusing {} found in $PATH: {}", candidate,
                                                                      st.error().message())),
                                         std::string(kUntrusted)));
          }
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return std::unexpected(Error(exec_error(name, "executable file not found in $PATH"), std::string(kNotFound)));
}

// The child's environment: inherited (unless cleared) without the secrets it
// was not given, then PWD for a changed working directory, then the overrides;
// for a repeated name the last entry wins.
std::vector<std::string> build_env(const Options& o) {
  std::vector<std::string> all;
  if (!o.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv = *e;
      std::string_view name = kv.substr(0, kv.find('='));
      if (isSecretEnv(name) && std::find(o.keep_secrets.begin(), o.keep_secrets.end(), name) == o.keep_secrets.end()) {
        continue;
      }
      all.emplace_back(kv);
    }
    if (!o.cwd.empty()) {
      std::string dir = o.cwd;
      if (dir[0] != '/') {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) != nullptr) dir = fs::join(buf, dir);
      }
      all.push_back("PWD=" + fs::clean_path(dir));
    }
  }
  for (const auto& [k, v] : o.env) all.push_back(k + "=" + v);

  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string_view kv = *it;
    std::string_view name = kv.substr(0, kv.find('='));
    if (seen.insert(name).second) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

bool isSecretEnv(std::string_view name) {
  return std::find(std::begin(kSecretEnv), std::end(kSecretEnv), name) != std::end(kSecretEnv);
}

namespace {

bool has_nul(const std::vector<std::string>& v) {
  return std::any_of(v.begin(), v.end(), [](const std::string& s) { return s.find('\0') != std::string::npos; });
}

// Splits one stream into lines for the callback.
class LineSplitter {
 public:
  LineSplitter(Stream stream, size_t max_line) : stream_(stream), max_(max_line) {}

  template <typename Emit>
  void feed(const char* p, size_t n, Emit&& emit) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : n;
      if (nl != nullptr && pending_.empty()) {
        line(std::string_view(p, len), emit);
      } else {
        pending_.append(p, len);
        if (nl != nullptr) {
          line(pending_, emit);
          pending_.clear();
        } else if (pending_.size() > max_) {
          // Keep at most max_ bytes waiting: pass on whole pieces, keep the rest.
          size_t pieces = (pending_.size() - 1) / max_;
          std::string_view sv(pending_);
          for (size_t i = 0; i < pieces; ++i) emit(stream_, sv.substr(i * max_, max_));
          pending_.erase(0, pieces * max_);
        }
      }
      size_t used = nl != nullptr ? len + 1 : n;
      p += used;
      n -= used;
    }
  }

  template <typename Emit>
  void finish(Emit&& emit) {
    if (!pending_.empty()) line(pending_, emit);
    pending_.clear();
  }

 private:
  template <typename Emit>
  void line(std::string_view sv, Emit& emit) {
    if (!sv.empty() && sv.back() == '\r') sv.remove_suffix(1);
    while (sv.size() > max_) {
      emit(stream_, sv.substr(0, max_));
      sv.remove_prefix(max_);
    }
    emit(stream_, sv);
  }

  Stream stream_;
  size_t max_;
  std::string pending_;
};

// Drops a SIGPIPE raised for this thread by a write to a closed pipe (the
// reader thread runs with every signal blocked).
void drop_pending_sigpipe() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    timespec zero{};
    ::sigtimedwait(&only, nullptr, &zero);
  }
}

// What the child does before it becomes the program. It is started with
// vfork, as posix_spawn starts one: it runs in the agent's own memory, on the
// stack of the thread that started it, which waits for its exec or its exit.
// (fork copies the agent's page tables, which costs time in proportion to the
// agent's memory, and every page the agent writes afterwards then faults once.)
// So the child side makes raw system calls only: no libc wrapper that a
// sanitizer intercepts, no sanitizer instrumentation, no lock, nothing that
// allocates, and it never returns.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in_fd = -1;   // -1: /dev/null
  int out_fd = -1;  // -1: /dev/null for both output streams
  int err_fd = -1;
  const char* cwd = nullptr;
  bool own_group = true;
  bool die_with_agent = true;
  pid_t parent = 0;
  int report_fd = -1;
  long open_max = 1 << 16;  // for kernels without close_range
};

#define AGENT_CHILD_SIDE __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

// A system call's result, or -errno.
AGENT_CHILD_SIDE long child_sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r = ::syscall(nr, a, b, c, d);
  return r < 0 ? -errno : r;
}

[[noreturn]] AGENT_CHILD_SIDE void child_exit() {
  while (true) ::syscall(SYS_exit, 127);
}

[[noreturn]] AGENT_CHILD_SIDE void child_fail(int report_fd, long neg_err) {
  int err = static_cast<int>(-neg_err);
  while (child_sys(SYS_write, report_fd, reinterpret_cast<long>(&err), sizeof err) == -EINTR) {
  }
  child_exit();
}

// Moves a descriptor above the standard three, so the dup3s below cannot
// overwrite one source with another. Returns the descriptor or -errno.
AGENT_CHILD_SIDE long above_std(long fd) {
  if (fd < 0 || fd > 2) return fd;
  return child_sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
}

// Puts fd (or /dev/null when fd is -1) on target; 0 or -errno.
AGENT_CHILD_SIDE long onto(long fd, long target, long open_flags) {
  if (fd == -1) {
    fd = child_sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), open_flags | O_CLOEXEC);
    if (fd < 0) return fd;
    fd = above_std(fd);
    if (fd < 0) return fd;
  }
  long r = child_sys(SYS_dup3, fd, target, 0);
  return r < 0 ? r : 0;
}

AGENT_CHILD_SIDE void close_from(unsigned long first, unsigned long last, long open_max) {
  if (first > last) return;
  if (child_sys(SYS_close_range, static_cast<long>(first), static_cast<long>(last), 0) == 0) return;
  // Kernels before 5.9.
  for (long fd = static_cast<long>(first); fd < open_max && fd <= static_cast<long>(last); ++fd) {
    child_sys(SYS_close, fd);
  }
}

[[noreturn]] AGENT_CHILD_SIDE void child_exec(const ChildPlan& p) {
  if (p.own_group) child_sys(SYS_setpgid, 0, 0);
  if (p.die_with_agent) {
    // Killed with the agent, even when it is killed by SIGKILL; an agent that
    // died before this line leaves no orphan either.
    child_sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (child_sys(SYS_getppid) != p.parent) child_exit();
  }
  // Default handling of every signal (the agent ignores SIGPIPE), then none
  // blocked: the thread that started the child blocked them all, so no handler
  // of the agent's can run here. The kernel's sigaction for SIG_DFL is all
  // zeros, whatever the architecture's layout of it. (volatile: zeroed by
  // plain stores, never by a call to memset, which a sanitizer intercepts.)
  volatile unsigned long dfl[4] = {0, 0, 0, 0};
  for (long sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      child_sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(dfl), 0, _NSIG / 8);
    }
  }
  volatile unsigned long none[_NSIG / (8 * sizeof(unsigned long))] = {};
  child_sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(none), 0, _NSIG / 8);

  long report = above_std(p.report_fd);
  long in = above_std(p.in_fd);
  long out = above_std(p.out_fd);
  long err = p.err_fd == p.out_fd ? out : above_std(p.err_fd);
  if (report < 0 || (p.in_fd >= 0 && in < 0) || (p.out_fd >= 0 && out < 0) || (p.err_fd >= 0 && err < 0)) {
    child_exit();
  }
  if (long e = onto(in, 0, O_RDONLY)) child_fail(static_cast<int>(report), e);
  if (long e = onto(out, 1, O_WRONLY)) child_fail(static_cast<int>(report), e);
  if (long e = onto(err, 2, O_WRONLY)) child_fail(static_cast<int>(report), e);
  if (p.cwd != nullptr) {
    if (long e = child_sys(SYS_chdir, reinterpret_cast<long>(p.cwd)); e < 0) child_fail(static_cast<int>(report), e);
  }
  // Whatever else this process has open (even without O_CLOEXEC) stays here;
  // the report pipe closes on exec.
  close_from(3, static_cast<unsigned long>(report) - 1, p.open_max);
  close_from(static_cast<unsigned long>(report) + 1, ~0U, p.open_max);
  long e = child_sys(SYS_execve, reinterpret_cast<long>(p.path), reinterpret_cast<long>(p.argv),
                     reinterpret_cast<long>(p.envp));
  child_fail(static_cast<int>(report), e);
}

// Starts the child; its pid, or -errno. Returns once the child has exec'd or
// exited. Every signal stays blocked in this thread meanwhile, and so in the
// child until it has set them all to their defaults. (ThreadSanitizer turns
// vfork into fork, which the child side does not mind.)
pid_t spawn_child(ChildPlan& plan) {
  long max = ::sysconf(_SC_OPEN_MAX);
  plan.open_max = max < 0 || max > 1 << 20 ? 1 << 16 : max;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) child_exec(plan);
  int vfork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid < 0 ? -vfork_errno : pid;
}

// Every child is started from this one thread, which lives as long as the
// process: the kernel sends a child's parent-death signal when the thread that
// forked it ends, not the process, so a child started from a short-lived
// worker thread would otherwise be killed with that thread.
class Spawner {
 public:
  Spawner() {
    // The thread takes no signals; they belong to the program's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;  // starts then run on the caller's thread
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Runs `job` on the spawner thread and returns when it is done.
  void run(const std::function<void()>& job) {
    if (!running_) {
      job();
      return;
    }
    Item item{&job};
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&item);
    }
    work_cv_.notify_one();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return item.done; });
  }

 private:
  struct Item {
    const std::function<void()>* job;
    bool done = false;
  };

  void loop() {
    while (true) {
      Item* item;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return !queue_.empty(); });
        item = queue_.front();
        queue_.pop_front();
      }
      (*item->job)();
      {
        std::lock_guard lock(mu_);
        item->done = true;
      }
      done_cv_.notify_all();
    }
  }

  bool running_ = false;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Item*> queue_;
};

// Never destroyed: its thread runs until the process ends.
Spawner& spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

}  // namespace

std::string Outcome::describe() const {
  if (signal != 0) {
    return fmt::format("signal: {}{}", signal_name(signal), core_dumped ? " (core dumped)" : "");
  }
  return fmt::format("exit status {}", exit_code);
}

struct Child::Impl {
  pid_t pid = -1;
  bool own_group = true;
  Capture capture = Capture::Separate;
  std::function<void(Stream, std::string_view)> on_line;
  size_t max_line = 1 << 20;
  size_t max_output = 64 << 20;
  std::chrono::milliseconds timeout{0};
  Clock::time_point started;

  int pidfd = -1;
  int wakefd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
  std::string stdin_data;

  std::thread io;
  std::atomic<bool> stop_requested{false};

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;  // guarded by mu: after this the pid may belong to someone else
  bool done = false;    // guarded by mu
  Outcome outcome;      // guarded by mu

  ~Impl() {
    close_fd(pidfd);
    close_fd(wakefd);
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(in_fd);
  }

  // SIGKILL to the child's group (and the child itself, should it have left
  // the group). Only before the child is reaped.
  void kill_all() const {
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakefd, &one, sizeof one);
  }

  void write_stdin(size_t& offset) {
    while (offset < stdin_data.size()) {
      size_t len = std::min(kWriteChunk, stdin_data.size() - offset);
      ssize_t w = ::write(in_fd, stdin_data.data() + offset, len);
      if (w > 0) {
        offset += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        return;
      } else {
        // EPIPE: the child stopped reading; what it did not take is dropped.
        drop_pending_sigpipe();
        break;
      }
    }
    close_fd(in_fd);
    stdin_data.clear();
    stdin_data.shrink_to_fit();
  }

  void loop();
};

void Child::Impl::loop() {
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = started + timeout;
  std::optional<Clock::time_point> abandon_at;
  bool exited = false;
  bool killed = false;
  bool timed_out = false;
  bool callbacks_ok = static_cast<bool>(on_line);
  size_t stdin_offset = 0;

  std::string out_text;
  std::string err_text;
  LineSplitter out_lines(Stream::Out, max_line);
  LineSplitter err_lines(Stream::Err, max_line);
  auto emit = [&](Stream s, std::string_view line) {
    if (!callbacks_ok) return;
    try {
      on_line(s, line);
    } catch (...) {
      callbacks_ok = false;
    }
  };
  std::string chunk(kReadChunk, '\0');

  auto finish_stream = [&](int& fd, LineSplitter& lines) {
    if (fd < 0) return;
    lines.finish(emit);
    close_fd(fd);
  };
  size_t out_cut = 0, err_cut = 0;
  // Keeps what fits under the limit of the stream, counts the rest.
  auto keepSome = [&](std::string& keep, size_t n) {
    size_t room = keep.size() < max_output ? max_output - keep.size() : 0;
    size_t take = std::min(room, n);
    keep.append(chunk.data(), take);
    (&keep == &err_text ? err_cut : out_cut) += n - take;
  };
  // Reads once from a pipe; false at end of stream.
  auto read_stream = [&](int fd, LineSplitter& lines, std::string* keep) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (keep != nullptr) keepSome(*keep, static_cast<size_t>(n));
    if (callbacks_ok) lines.feed(chunk.data(), static_cast<size_t>(n), emit);
    return true;
  };
  // Reads what a pipe holds now, without waiting for more.
  auto drain = [&](int fd, LineSplitter& lines, std::string* keep) {
    for (size_t taken = 0; fd >= 0 && taken < kFinalDrain;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      taken += static_cast<size_t>(n);
      if (keep != nullptr) keepSome(*keep, static_cast<size_t>(n));
      if (callbacks_ok) lines.feed(chunk.data(), static_cast<size_t>(n), emit);
    }
  };
  // The leader is not reaped yet, so the group's id is still its own. (Members
  // that closed the pipes, as a daemon does, are not this runner's to end.)
  bool group_ended = false;
  auto end_group = [&] {
    if (own_group && !group_ended) ::kill(-pid, SIGKILL);
    group_ended = true;
  };
  std::string* out_keep = capture == Capture::Discard ? nullptr : &out_text;
  std::string* err_keep = capture == Capture::Separate ? &err_text : nullptr;

  if (in_fd >= 0 && stdin_data.empty()) close_fd(in_fd);

  while (true) {
    if (exited) close_fd(in_fd);
    if (exited && out_fd < 0 && err_fd < 0) break;

    pollfd fds[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    auto add = [&](int fd, short events) {
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    int i_wake = add(wakefd, POLLIN);
    if (out_fd >= 0) i_out = add(out_fd, POLLIN);
    if (err_fd >= 0) i_err = add(err_fd, POLLIN);
    if (in_fd >= 0) i_in = add(in_fd, POLLOUT);
    if (!exited && pidfd >= 0) i_pid = add(pidfd, POLLIN);

    int wait_ms = -1;
    auto now = Clock::now();
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      wait_ms = wait_ms < 0 ? v : std::min(wait_ms, v);
    };
    if (deadline && !killed) until(*deadline);
    if (abandon_at) until(*abandon_at);
    if (!exited && pidfd < 0) wait_ms = wait_ms < 0 ? kExitPollMs : std::min(wait_ms, kExitPollMs);

    int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (nfds_t k = 0; k < n; ++k) fds[k].revents = 0;
    }
    now = Clock::now();
    auto ready = [&](int idx) { return idx >= 0 && fds[idx].revents != 0; };

    if (ready(i_wake)) {
      uint64_t v;
      [[maybe_unused]] ssize_t got = ::read(wakefd, &v, sizeof v);
    }
    if (!killed) {
      if (stop_requested.load()) {
        kill_all();
        killed = true;
      } else if (deadline && now >= *deadline) {
        kill_all();
        killed = true;
        timed_out = true;
      }
    }
    if (!exited) {
      if (pidfd >= 0) {
        exited = ready(i_pid);
      } else {
        siginfo_t si{};
        int w = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        exited = (w == 0 && si.si_pid == pid) || (w < 0 && errno == ECHILD);
      }
    }
    if (exited && !abandon_at) abandon_at = now + kPipeGrace;

    if (ready(i_in)) write_stdin(stdin_offset);
    if (ready(i_out) && !read_stream(out_fd, out_lines, out_keep)) finish_stream(out_fd, out_lines);
    if (ready(i_err) && !read_stream(err_fd, err_lines, err_keep)) finish_stream(err_fd, err_lines);

    if (abandon_at && now >= *abandon_at && (out_fd >= 0 || err_fd >= 0)) {
      end_group();
      drain(out_fd, out_lines, out_keep);
      drain(err_fd, err_lines, err_keep);
      finish_stream(out_fd, out_lines);
      finish_stream(err_fd, err_lines);
    }
  }

  std::unique_lock lock(mu);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  reaped = true;
  // A lone process's pid may be reused once it is reaped: no longer tracked
  // (only now: tracked, its zombie is left to this runner by the agent's
  // orphan reaper). A group stays tracked until the Child goes, since its
  // other members may outlive the leader.
  if (!own_group) cleanup::ForgetProcess(pid);
  if (w == pid && WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (w == pid && WIFSIGNALED(status)) {
    outcome.exit_code = -1;
    outcome.signal = WTERMSIG(status);
    outcome.core_dumped = WCOREDUMP(status);
  }
  outcome.timed_out = timed_out;
  outcome.out = std::move(out_text);
  outcome.err = std::move(err_text);
  outcome.out_cut = out_cut;
  outcome.err_cut = err_cut;
  done = true;
  lock.unlock();
  cv.notify_all();
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->reaped) impl_->kill_all();
  }
  impl_->stop_requested.store(true);
  impl_->wake();
  if (impl_->io.joinable()) impl_->io.join();
  if (impl_->own_group) cleanup::ForgetProcess(impl_->pid);
}

Result<std::unique_ptr<Child>> Child::start(Options options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("exec: no command");
  if (has_nul(options.argv)) return fail("exec: {}: invalid argument", fmtx::quote(options.argv[0]));

  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = lookup(path, /*for_start=*/true);
    if (!found) return std::unexpected(std::move(found.error()));
    path = std::move(*found);
  }
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) return fail("chdir {}: {}", options.cwd, errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("chdir {}: {}", options.cwd, errno_text(ENOTDIR));
  }
  std::vector<std::string> env = build_env(options);
  if (has_nul(env)) return fail("exec: {}: invalid argument (environment)", fmtx::quote(options.argv[0]));

  auto impl = std::make_unique<Impl>();
  impl->own_group = options.own_group;
  impl->capture = options.capture;
  impl->on_line = std::move(options.on_line);
  impl->max_line = options.max_line == 0 ? size_t{1} << 20 : options.max_line;
  impl->max_output = options.max_output;
  impl->timeout = options.timeout;

  // Child ends of the pipes, closed in the parent after the spawn.
  int child_in = -1, child_out = -1, child_err = -1;
  struct Closer {
    int* fds[3];
    ~Closer() {
      for (int* fd : fds) close_fd(*fd);
    }
  } closer{{&child_in, &child_out, &child_err}};

  auto make_pipe = [](int& parent_end, int& child_end, bool parent_writes) -> Status {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: {}", errno_text(errno));
    parent_end = parent_writes ? p[1] : p[0];
    child_end = parent_writes ? p[0] : p[1];
    ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
    return {};
  };
  if (options.stdin_data) {
    if (auto s = make_pipe(impl->in_fd, child_in, true); !s) return std::unexpected(s.error());
    impl->stdin_data = std::move(*options.stdin_data);
  }
  bool pipes = options.capture != Capture::Discard || impl->on_line;
  if (pipes) {
    if (auto s = make_pipe(impl->out_fd, child_out, false); !s) return std::unexpected(s.error());
    if (options.capture != Capture::Combined) {
      if (auto s = make_pipe(impl->err_fd, child_err, false); !s) return std::unexpected(s.error());
    }
  }
  impl->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakefd < 0) return fail("eventfd: {}", errno_text(errno));

  std::vector<char*> argv_ptrs;
  for (auto& a : options.argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  // The child reports a failed exec (its errno) on this pipe; it closes on
  // a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe: {}", errno_text(errno));
  int report_read = report[0];
  int report_write = report[1];
  struct ReportCloser {
    int& r;
    int& w;
    ~ReportCloser() {
      close_fd(r);
      close_fd(w);
    }
  } report_closer{report_read, report_write};

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.in_fd = child_in;
  plan.out_fd = pipes ? child_out : -1;
  plan.err_fd = pipes ? (child_err >= 0 ? child_err : child_out) : -1;
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.own_group = options.own_group;
  plan.die_with_agent = options.die_with_agent;
  plan.parent = ::getpid();
  plan.report_fd = report_write;

  pid_t pid = -1;
  int fork_errno = 0;
  Status refused;
  bool for_hook = cleanup::InHook();
  spawner().run([&] {
    // Started and tracked in one step, so an interruption either sees this
    // child or refuses it.
    cleanup::Registration reg;
    if (refused = reg.check(for_hook); !refused) return;
    pid = spawn_child(plan);
    if (pid < 0) {
      fork_errno = -pid;
      return;
    }
    // Also here: a signal to the group must reach the child even before it
    // has run its own setpgid.
    if (options.own_group) ::setpgid(pid, pid);
    reg.process(pid, options.own_group);
  });
  if (!refused) return fail(wrapf(refused.error(), "fork/exec {}: {}", path, refused.error().message()));
  if (pid < 0) return fail("fork/exec {}: {}", path, errno_text(fork_errno));
  close_fd(report_write);
  close_fd(child_in);
  close_fd(child_out);
  close_fd(child_err);

  int exec_errno = 0;
  size_t got = 0;
  while (got < sizeof exec_errno) {
    ssize_t n = ::read(report_read, reinterpret_cast<char*>(&exec_errno) + got, sizeof exec_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof exec_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup::ForgetProcess(pid);
    int rc = exec_errno;
    bool missing = rc == ENOENT || rc == EACCES || rc == ENOTDIR || rc == ENOEXEC || rc == EISDIR ||
                   rc == ELOOP || rc == ENAMETOOLONG;
    return std::unexpected(Error(fmt::format("fork/exec {}: {}", path, errno_text(rc)),
                                 missing ? std::string(kNotFound) : std::string()));
  }

  impl->pid = pid;
  impl->started = Clock::now();
  // Readable once the child exits (close-on-exec by default); -1 before Linux 5.3.
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // The reader thread takes no signals: a SIGPIPE from a stdin write stays
  // with it, and the program's own signals go to the program's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    Impl* raw = impl.get();
    impl->io = std::thread([raw] { raw->loop(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    impl->kill_all();
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup::ForgetProcess(pid);
    return fail("start reader thread: {}", e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

pid_t Child::pid() const { return impl_->pid; }

Status Child::signal(int sig) {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return fail("os: process already finished");
  if (::kill(impl_->pid, sig) != 0) return fail("kill {}: {}", impl_->pid, errno_text(errno));
  return {};
}

Status Child::signal_group(int sig) {
  if (!impl_->own_group) return fail("process {} has no process group of its own", impl_->pid);
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return fail("os: process already finished");
  if (::kill(-impl_->pid, sig) != 0) return fail("kill -{}: {}", impl_->pid, errno_text(errno));
  return {};
}

Outcome Child::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
  return impl_->outcome;
}

Outcome Child::take() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
  return std::move(impl_->outcome);
}

std::optional<Outcome> Child::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->done; })) return std::nullopt;
  return impl_->outcome;
}

Result<Outcome> run(Options options) {
  auto child = Child::start(std::move(options));
  if (!child) return std::unexpected(std::move(child.error()));
  return (*child)->take();
}

Result<Outcome> run_checked(Options options) {
  auto outcome = run(std::move(options));
  if (!outcome || outcome->success()) return outcome;
  std::string text = outcome->describe();
  std::string_view kind = outcome->timed_out ? kTimeout : kExitError;
  ExitDetail detail;
  detail.outcome = std::move(*outcome);
  return std::unexpected(Error(std::move(text), std::string(kind)).with_detail(std::move(detail)));
}

std::string getenv_or_empty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> output(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  Options o;
  o.argv = std::move(argv);
  o.timeout = timeout;
  auto outcome = run_checked(std::move(o));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->out);
}

std::string look_path(std::string_view program) {
  auto found = lookup(program, /*for_start=*/false);
  return found ? *found : std::string();
}

bool keep_memory_private() {
  bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    ok = ::setrlimit(RLIMIT_CORE, &core) == 0 && ok;
  } else {
    ok = false;
  }
  return ok;
}

}  // namespace agent::proc
