#pragma once
// Watches a process and all its descendants while they run, reading each one's
// /proc/<pid>/cmdline and /proc/<pid>/environ as any local user with the same
// uid could: what secrets would another program see there?
//
//   agent::testing::ProcWatch watch(child_pid);
//   ... wait for the child ...
//   watch.stop();
//   for (const auto& p : watch.seen()) { p.cmdline; p.environ; }

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace agent::testing {

class ProcWatch {
 public:
  struct Seen {
    pid_t pid = 0;
    bool root = false;     // the watched process itself
    std::string cmdline;   // arguments joined by spaces
    std::string environ;   // NAME=value entries joined by newlines
    pid_t ppid = 0;
  };

  explicit ProcWatch(pid_t root, std::chrono::milliseconds every = std::chrono::milliseconds(5))
      : root_(root), thread_([this, every] {
          while (!stop_.load()) {
            scan();
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~ProcWatch() { stop(); }
  ProcWatch(const ProcWatch&) = delete;
  ProcWatch& operator=(const ProcWatch&) = delete;

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // One entry per descendant and program (a process that execs shows twice),
  // as first seen; the watched process itself as last seen alive (it may
  // rewrite its own arguments once it has started).
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    if (root_seen_.pid != 0) out.push_back(root_seen_);
    for (const auto& [key, s] : seen_) out.push_back(s);
    return out;
  }

 private:
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static pid_t parentOf(pid_t pid) {
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
  }

  static std::string exeOf(pid_t pid) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  static std::string joined(std::string raw, char sep) {
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& c : raw) {
      if (c == '\0') c = sep;
    }
    return raw;
  }

  void scan() {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        parent[static_cast<pid_t>(pid)] = parentOf(static_cast<pid_t>(pid));
      }
      ::closedir(d);
    }
    std::set<pid_t> family{root_};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, ppid] : parent) {
        if (family.contains(ppid) && family.insert(pid).second) grew = true;
      }
    }
    const std::string root_exe = exeOf(root_);
    for (pid_t pid : family) {
      const std::string dir = "/proc/" + std::to_string(pid);
      // A child between its spawn and its exec still shares the watched
      // process's memory, environment area included: not yet a program of its own.
      if (pid != root_ && !root_exe.empty() && exeOf(pid) == root_exe) continue;
      Seen s{pid, pid == root_, joined(readAll(dir + "/cmdline"), ' '), joined(readAll(dir + "/environ"), '\n'),
             parent[pid]};
      if (s.cmdline.empty()) continue;  // gone, or a zombie
      std::lock_guard lock(mu_);
      if (pid == root_) {
        root_seen_ = std::move(s);
      } else {
        seen_.try_emplace({pid, s.cmdline}, std::move(s));
      }
    }
  }

  const pid_t root_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::pair<pid_t, std::string>, Seen> seen_;
  Seen root_seen_;
  std::thread thread_;
};

}  // namespace agent::testing
