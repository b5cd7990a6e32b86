#pragma once
// Shared pieces of the inventory tests: a log capture (console lines and the
// error tracker's entries), the fake GPU tools on PATH, fixture paths and a
// builder for file-system trees that stand in for /proc and /sys.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace agent::systeminfo::testing {

inline std::string fixture(const std::string& rel) { return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/" + rel; }
inline std::string readFixture(const std::string& rel) {
  auto r = fs::read_file(fixture(rel));
  EXPECT_TRUE(r.has_value()) << rel;
  return r ? *r : std::string();
}
inline std::string sourcePath(const std::string& rel) { return std::string(AGENT_SOURCE_DIR) + "/" + rel; }

class RecordingTracker : public log::Tracker {
 public:
  void LogEntry(const std::string& level, const std::string& message, const log::Tags&, const std::string&) override {
    entries.push_back(level + " " + message);
  }
  void CaptureError(const agent::Error& err, const log::Tags&, const std::string&) override {
    errors.push_back(err.message());
  }
  void SetTransactionTag(const std::string&, const std::string&) override {}
  void FinishTransaction() override {}
  bool TransactionOpen() const override { return false; }
  std::string TraceHeader() const override { return {}; }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::vector<std::string> entries;
  std::vector<std::string> errors;
};

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/inventory_log.XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    config::settings().PlainOutput = true;
    config::settings().Mode = "test_kestrun";
    log::SetConsoleFd(fd_);
    log::SetLogger(std::make_unique<log::AppLogger>("test_kestrun", "trace", 0, 0, false));
    log::InstallErrorHandlerState("trace", "test_kestrun");
    auto t = std::make_unique<RecordingTracker>();
    tracker = t.get();
    log::SetTracker(std::move(t));
  }
  ~LogCapture() {
    log::SetTracker(nullptr);
    log::SetConsoleFd(STDOUT_FILENO);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string console() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The "msg" of every console line at a level ("DEBUG", "INFO", "WARN", "ERROR").
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    const std::string text = console();
    for (auto line : strings::split(text, "\n")) {
      auto j = json::parse(line);
      if (j && j->is_object() && j->value("level", "") == level) out.push_back(j->value("msg", ""));
    }
    return out;
  }
  bool hasMessage(const std::string& level, const std::string& part) const {
    for (const auto& m : messages(level)) {
      if (strings::contains(m, part)) return true;
    }
    return false;
  }
  bool trackerHas(const std::string& part) const {
    for (const auto& e : tracker->entries) {
      if (strings::contains(e, part)) return true;
    }
    return false;
  }
  RecordingTracker* tracker = nullptr;

 private:
  int fd_ = -1;
  std::string path_;
};

// The fake vendor tools first on PATH, answering from a scenario directory;
// every call is recorded.
class FakeGPUTools {
 public:
  explicit FakeGPUTools(const std::string& scenario) {
    dir_ = *fs::TempDir::create("gpufake-");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string scen = scenario.find('/') == std::string::npos
                           ? sourcePath("tests/fakes/gputools/scenarios/" + scenario)
                           : scenario;
    ::setenv("PATH", (sourcePath("tests/fakes/gputools/bin") + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_GPU_SCENARIO", scen.c_str(), 1);
    ::setenv("FAKE_GPU_LOG", log_path().c_str(), 1);
    config::settings().PythonPath = "/usr/bin/python3";
  }
  ~FakeGPUTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_GPU_SCENARIO");
    ::unsetenv("FAKE_GPU_LOG");
  }
  std::string log_path() const { return dir_.path() + "/calls.log"; }
  const std::string& dir() const { return dir_.path(); }
  // Each recorded call as "tool arg arg ..." (prefixed "[group] " when run through sg).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto text = fs::read_file(log_path());
    if (!text) return out;
    for (auto line : strings::split(*text, "\n")) {
      auto j = json::parse(line);
      if (!j || !j->is_object()) continue;
      std::string c = (*j)["tool"].get<std::string>();
      for (const auto& a : (*j)["args"]) c += " " + a.get<std::string>();
      std::string g = (*j)["group"].get<std::string>();
      out.push_back(g.empty() ? c : "[" + g + "] " + c);
    }
    return out;
  }

 private:
  fs::TempDir dir_;
  std::string old_path_;
};

// Writes files (and symbolic links) below a fresh root directory.
class Tree {
 public:
  Tree() : dir_(*fs::TempDir::create("systree-")) {}
  const std::string& root() const { return dir_.path(); }
  Tree& file(const std::string& abs, const std::string& content) {
    mkdirs(fs::dir_name(abs));
    EXPECT_TRUE(fs::write_file(root() + abs, content).has_value()) << abs;
    return *this;
  }
  Tree& link(const std::string& abs, const std::string& target) {
    mkdirs(fs::dir_name(abs));
    EXPECT_EQ(::symlink(target.c_str(), (root() + abs).c_str()), 0) << abs;
    return *this;
  }
  Tree& dir(const std::string& abs) {
    mkdirs(abs);
    return *this;
  }

 private:
  void mkdirs(const std::string& abs) {
    std::string p = root();
    for (auto part : strings::split(abs, "/")) {
      if (part.empty()) continue;
      p += "/" + std::string(part);
      ::mkdir(p.c_str(), 0755);
    }
  }
  fs::TempDir dir_;
};

}  // namespace agent::systeminfo::testing
