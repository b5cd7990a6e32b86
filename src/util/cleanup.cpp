#include "util/cleanup.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <thread>
#include <utility>

#include <fmt/core.h>

namespace agent::cleanup {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Tracked {
  pid_t pid;
  bool group;
  bool by_hook;  // started from a hook: spared by Hurry
};

struct State {
  std::mutex mu;
  std::vector<Tracked> processes;           // guarded by mu
  std::vector<std::string> dirs;            // guarded by mu
  std::map<uint64_t, std::pair<std::string, std::function<void()>>> hooks;  // guarded by mu
  uint64_t next_hook = 1;                   // guarded by mu
  std::atomic<bool> interrupted{false};
  std::atomic<bool> hurried{false};
  std::condition_variable cleaned_cv;
  bool cleaned = false;  // guarded by mu: an Interrupt has run its hooks and removed its directories
};

// Never destroyed: children and directories may be tracked until the last moment.
State& state() {
  static State* s = new State;
  return *s;
}

thread_local bool t_in_hook = false;

void signal_one(const Tracked& t, int sig) {
  if (t.group) ::kill(-t.pid, sig);
  ::kill(t.pid, sig);
}

// The state letter and process group of /proc/<pid>/stat; false when gone.
bool read_stat(const std::string& pid, char& state, pid_t& pgrp) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // "pid (comm) S ppid pgrp ...": comm may hold spaces and parentheses.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  pid_t ppid = 0;
  if (!(rest >> state >> ppid >> pgrp)) return false;
  return true;
}

bool running(char state) { return state != 'Z' && state != 'X'; }

// Still running: a member of the group, or the lone process. Zombies do not
// count: an orphan's zombie may wait a long time for a reaper that is not ours.
bool alive(const Tracked& t) {
  char state = 0;
  pid_t pgrp = 0;
  if (read_stat(std::to_string(t.pid), state, pgrp) && running(state)) return true;
  if (!t.group || ::kill(-t.pid, 0) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_stat(name, state, pgrp) && pgrp == t.pid && running(state)) return true;
  }
  return false;
}

std::vector<Tracked> snapshot_processes() {
  std::lock_guard lock(state().mu);
  return state().processes;
}

void kill_tracked(bool spare_hooks = false) {
  std::lock_guard lock(state().mu);
  for (const auto& t : state().processes) {
    if (!(spare_hooks && t.by_hook)) signal_one(t, SIGKILL);
  }
}

std::atomic<bool> g_subreaper{false};

// The run record (guarded by state().mu): its directory and file, empty when none is kept.
std::string g_records_dir;
std::string g_record_file;

// The start time of a process (clock ticks after boot, /proc/<pid>/stat
// field 22); empty when it does not exist.
std::string start_time(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return {};
  }
  return field;
}

// A directory of this user that no one else may write to, not a link.
bool private_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Rewrites the record from what is tracked (state().mu held).
void write_record_locked() {
  if (g_record_file.empty()) return;
  const auto& dirs = state().dirs;
  if (dirs.empty()) {
    ::unlink(g_record_file.c_str());
    ::rmdir(g_records_dir.c_str());  // fails while other runs' records are there
    return;
  }
  if (::mkdir(g_records_dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (!private_dir(g_records_dir)) return;
  std::string text;
  for (const auto& d : dirs) {
    if (d.find('\n') == std::string::npos) text += d + "\n";
  }
  const std::string tmp = g_record_file + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), g_record_file.c_str()) != 0) ::unlink(tmp.c_str());
}

struct ChildProc {
  pid_t pid;
  pid_t pgrp;
  bool zombie;
};

// The processes whose parent is this one.
std::vector<ChildProc> own_children() {
  std::vector<ChildProc> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char st = 0;
    pid_t ppid = 0, pgrp = 0;
    if (!(rest >> st >> ppid >> pgrp) || ppid != self) continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), pgrp, st == 'Z' || st == 'X'});
  }
  return out;
}

bool tracked_locked(pid_t pid) {
  const auto& v = state().processes;
  return std::any_of(v.begin(), v.end(), [&](const Tracked& t) { return t.pid == pid; });
}

// Reaps the exited orphans that came to the agent; the children it started
// itself are left to their runners (they stay tracked until reaped).
void reap_orphans() {
  for (const auto& c : own_children()) {
    if (!c.zombie) continue;
    std::lock_guard lock(state().mu);
    if (tracked_locked(c.pid)) continue;
    int status = 0;
    ::waitpid(c.pid, &status, WNOHANG);
  }
}

// SIGKILL to every running child that is not tracked (an orphan that came to
// the agent) and its own group; the count.
size_t kill_orphans() {
  size_t n = 0;
  const pid_t own_group = ::getpgrp();
  for (const auto& c : own_children()) {
    if (c.zombie) continue;
    {
      std::lock_guard lock(state().mu);
      if (tracked_locked(c.pid)) continue;
    }
    if (c.pgrp != own_group && c.pgrp > 1) ::kill(-c.pgrp, SIGKILL);
    ::kill(c.pid, SIGKILL);
    ++n;
  }
  return n;
}

}  // namespace

Status BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return fail("prctl(PR_SET_CHILD_SUBREAPER): {}", std::strerror(errno));
  }
  if (g_subreaper.exchange(true)) return {};
  try {
    std::thread([] {
      while (true) {
        reap_orphans();
        // A scan of /proc costs a few milliseconds; a zombie may wait a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail("orphan reaper thread: {}", e.what());
  }
  return {};
}

size_t KillDescendants(std::chrono::milliseconds limit) {
  size_t n = 0;
  {
    std::lock_guard lock(state().mu);
    for (const auto& t : state().processes) signal_one(t, SIGKILL);
    n += state().processes.size();
  }
  if (!g_subreaper.load()) return n;
  auto deadline = SteadyClock::now() + limit;
  while (true) {
    size_t killed = kill_orphans();
    n += killed;
    reap_orphans();
    if (killed == 0 || SteadyClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

bool Interrupted() { return state().interrupted.load(); }

bool SleepUnlessInterrupted(std::chrono::milliseconds d) {
  auto until = SteadyClock::now() + d;
  while (!Interrupted()) {
    auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

bool InHook() { return t_in_hook; }

Registration::Registration() : lock_(state().mu) {}

Registration::~Registration() = default;

Status Registration::check(bool for_hook) const {
  if (state().interrupted.load() && !for_hook) {
    return std::unexpected(Error("the agent is shutting down after an interruption", std::string(kInterrupted)));
  }
  return {};
}

void Registration::process(pid_t pid, bool group) {
  if (pid <= 0) return;
  state().processes.push_back({pid, group, t_in_hook});
}

void Registration::dir(std::string path) {
  if (path.empty()) return;
  state().dirs.push_back(std::move(path));
  write_record_locked();
}

// One entry each: a pid tracked twice (reused after its first owner was
// reaped) stays tracked for its second owner.
void ForgetProcess(pid_t pid) {
  std::lock_guard lock(state().mu);
  auto& v = state().processes;
  auto it = std::find_if(v.begin(), v.end(), [&](const Tracked& t) { return t.pid == pid; });
  if (it != v.end()) v.erase(it);
}

void ForgetDir(const std::string& path) {
  std::lock_guard lock(state().mu);
  auto& v = state().dirs;
  auto it = std::find(v.begin(), v.end(), path);
  if (it != v.end()) {
    v.erase(it);
    write_record_locked();
  }
}

Status KeepRunRecord(const std::string& records_dir) {
  if (records_dir.empty() || records_dir[0] != '/') return fail("run records: {} is not an absolute path", records_dir);
  if (::mkdir(records_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("run records: mkdir {}: {}", records_dir, std::strerror(errno));
  }
  if (!private_dir(records_dir)) return fail("run records: {} is not a private directory of this user", records_dir);
  const std::string self = std::to_string(::getpid());
  std::lock_guard lock(state().mu);
  g_records_dir = records_dir;
  g_record_file = records_dir + "/" + self + "-" + start_time(self);
  write_record_locked();
  return {};
}

void CloseRunRecord() {
  std::lock_guard lock(state().mu);
  if (g_record_file.empty()) return;
  std::erase_if(state().dirs, [](const std::string& d) {
    struct stat st {};
    return ::lstat(d.c_str(), &st) != 0;
  });
  write_record_locked();
}

std::vector<std::string> RemoveLeftovers(const std::string& records_dir) {
  std::vector<std::string> removed;
  if (!private_dir(records_dir)) return removed;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(records_dir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t dash = name.find('-');
    if (dash == std::string::npos || name.find_first_not_of("0123456789-") != std::string::npos) continue;
    const std::string pid = name.substr(0, dash);
    if (start_time(pid) == name.substr(dash + 1)) continue;  // that run goes on
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::ifstream f(e.path());
    for (std::string line; std::getline(f, line);) {
      if (line.empty() || line[0] != '/') continue;
      struct stat d {};
      if (::lstat(line.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != ::geteuid()) continue;
      std::error_code rm;
      std::filesystem::remove_all(line, rm);
      if (!rm) removed.push_back(line);
    }
    ::unlink(e.path().c_str());
  }
  ::rmdir(records_dir.c_str());
  return removed;
}

namespace {

// "<host name>/<inode of this PID namespace>", empty when either is unknown.
std::string host_label() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return {};
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return {};
  return std::string(buf) + "/" + std::to_string(ns.st_ino);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RunLabels() {
  const std::string self = std::to_string(::getpid());
  return {{std::string(kRunLabel), self + "-" + start_time(self)}, {std::string(kHostLabel), host_label()}};
}

bool RunEnded(std::string_view run, std::string_view host) {
  const std::string here = host_label();
  if (here.empty() || host != here) return false;
  const size_t dash = run.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == run.size() || dash > 10 ||
      run.find_first_not_of("0123456789-") != std::string_view::npos || run.find('-', dash + 1) != std::string_view::npos) {
    return false;
  }
  const std::string pid(run.substr(0, dash));
  return start_time(pid) != run.substr(dash + 1);
}

Hook::Hook(std::string name, std::function<void()> fn) {
  std::lock_guard lock(state().mu);
  id_ = state().next_hook++;
  state().hooks.emplace(id_, std::make_pair(std::move(name), std::move(fn)));
}

Hook::~Hook() { reset(); }

Hook::Hook(Hook&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Hook& Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Hook::reset() {
  if (id_ == 0) return;
  std::lock_guard lock(state().mu);
  state().hooks.erase(id_);
  id_ = 0;
}

Summary Interrupt(std::chrono::milliseconds grace) {
  State& s = state();
  Summary summary;

  // From here on nothing new starts (except from hooks); what runs is asked to end.
  std::vector<Tracked> running;
  // The directories there were: their owners may remove them while their
  // children end (and forget them), which removes them all the same.
  std::vector<std::string> dirs_at_start;
  {
    std::lock_guard lock(s.mu);
    s.interrupted.store(true);
    dirs_at_start = s.dirs;
    running = s.processes;
    for (const auto& t : running) signal_one(t, SIGTERM);
  }
  summary.processes = running.size();

  auto deadline = SteadyClock::now() + grace;
  while (true) {
    std::erase_if(running, [](const Tracked& t) { return !alive(t); });
    if (running.empty() || SteadyClock::now() >= deadline || s.hurried.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A lone process that is only a zombie waits for its reaper; it counts as ended.
  summary.killed = running.size();
  kill_tracked();

  // Hooks, newest first; each runs once.
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.hooks.rbegin(); it != s.hooks.rend(); ++it) hooks.push_back(std::move(it->second));
    s.hooks.clear();
  }
  for (auto& [name, fn] : hooks) {
    t_in_hook = true;
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      summary.failures.push_back(fmt::format("clean-up {} failed: {}", name, e.what()));
    } catch (...) {
      summary.failures.push_back(fmt::format("clean-up {} failed", name));
    }
    t_in_hook = false;
    ++summary.hooks;
  }
  if (!hooks.empty()) kill_tracked();
  // Whatever the children left behind that came to the agent goes too.
  if (g_subreaper.load()) KillDescendants(std::chrono::milliseconds(500));

  // Directories: a writer still busy in one may add an entry while it goes, so
  // each gets a few tries.
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(s.mu);
    dirs = s.dirs;
  }
  for (const auto& dir : dirs_at_start) {
    bool still_tracked = std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
    std::error_code ec;
    if (!still_tracked && !std::filesystem::exists(dir, ec) && !ec) ++summary.dirs_removed;
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (int attempt = 0; attempt < 5; ++attempt) {
      ec.clear();
      std::filesystem::remove_all(dir, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ec) {
      summary.failures.push_back(fmt::format("remove {}: {}", dir, ec.message()));
      continue;
    }
    ++summary.dirs_removed;
    ForgetDir(dir);
  }
  {
    std::lock_guard lock(s.mu);
    s.cleaned = true;
  }
  s.cleaned_cv.notify_all();
  return summary;
}

void KillAll() {
  kill_tracked();
  if (g_subreaper.load()) kill_orphans();
}

void Hurry() {
  state().hurried.store(true);
  kill_tracked(/*spare_hooks=*/true);
}

bool WaitCleaned(std::chrono::milliseconds limit) {
  std::unique_lock lock(state().mu);
  return state().cleaned_cv.wait_for(lock, limit, [] { return state().cleaned; });
}

void RequestInterrupt() { ::kill(::getpid(), SIGINT); }

std::vector<pid_t> TrackedProcesses() {
  std::vector<pid_t> out;
  for (const auto& t : snapshot_processes()) out.push_back(t.pid);
  return out;
}

std::vector<std::string> TrackedDirs() {
  std::lock_guard lock(state().mu);
  return state().dirs;
}

void ResetForTesting() {
  std::lock_guard lock(state().mu);
  if (!g_record_file.empty()) ::unlink(g_record_file.c_str());
  g_record_file.clear();
  g_records_dir.clear();
  state().processes.clear();
  state().dirs.clear();
  state().hooks.clear();
  state().interrupted.store(false);
  state().hurried.store(false);
  state().cleaned = false;
}

}  // namespace agent::cleanup
