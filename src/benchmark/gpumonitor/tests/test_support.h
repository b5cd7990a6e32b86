#pragma once
// Test helpers shared by the monitoring and quick-benchmark tests: a captured
// logger and error tracker, scoped environment variables, and small
// executable scripts written into a temporary directory.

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

#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"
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

// Error-tracker entries.
class CapturingTracker : public log::Tracker {
 public:
  struct Entry {
    std::string level;
    std::string message;
  };
  void LogEntry(const std::string& level, const std::string& message, const log::Tags&,
                const std::string&) override {
    std::lock_guard lock(mu_);
    entries_.push_back({level, message});
  }
  void CaptureError(const agent::Error& err, const log::Tags&, const std::string&) override {
    std::lock_guard lock(mu_);
    entries_.push_back({"capture", err.message()});
  }
  void SetTransactionTag(const std::string&, const std::string&) override {}
  void FinishTransaction() override {}
  bool TransactionOpen() const override { return false; }
  std::string TraceHeader() const override { return {}; }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::vector<Entry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Entries whose text contains `part`.
  std::vector<Entry> matching(const std::string& part) {
    std::vector<Entry> out;
    for (auto& e : entries()) {
      if (e.message.find(part) != std::string::npos) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs a logger writing console lines to a file, and a tracker.
class CapturedOutput {
 public:
  CapturedOutput() {
    // Plain output: every logging function also writes its console line.
    saved_plain_ = config::settings().PlainOutput;
    config::settings().PlainOutput = true;
    auto dir = fs::TempDir::create("agent-test-log-");
    dir_ = std::move(*dir);
    path_ = dir_.path() + "/console.log";
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    log::SetConsoleFd(fd_);
    log::SetLogger(std::make_unique<log::AppLogger>("test", "trace", 0, 0, false));
    auto tracker = std::make_unique<CapturingTracker>();
    tracker_ = tracker.get();
    log::SetTracker(std::move(tracker));
  }
  ~CapturedOutput() {
    log::SetTracker(nullptr);
    log::SetConsoleFd(STDOUT_FILENO);
    ::close(fd_);
    config::settings().PlainOutput = saved_plain_;
  }
  std::string console() { return fs::read_file(path_).value_or(""); }
  CapturingTracker& tracker() { return *tracker_; }

 private:
  fs::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  CapturingTracker* tracker_ = nullptr;
  bool saved_plain_ = false;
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
