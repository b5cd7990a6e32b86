#pragma once
// Test helpers shared by the monitoring and quick-benchmark tests: the log
// capture, scoped environment variables, and small executable scripts written
// into a temporary directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/testing/log_capture.h"
#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/fs.h"

namespace agent::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes an executable script.
inline std::string writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  (void)fs::write_file(path, body, 0755);
  return path;
}

// True when no process with this pid exists any more (zombies of others count as gone).
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Entries of `dir` whose name starts with `prefix`.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace agent::testing
