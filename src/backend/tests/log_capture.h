#pragma once
// Captures what the logger writes (console lines) and what would reach the
// error tracker, so tests can check reports and that secrets stay out of both.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"

namespace agent::backend::testing {

class RecordingTracker : public log::Tracker {
 public:
  void LogEntry(const std::string& level, const std::string& message, const log::Tags&,
                const std::string&) override {
    entries.push_back(level + " " + message);
  }
  void CaptureError(const agent::Error& err, const log::Tags&, const std::string&) override {
    for (const agent::Error* e = &err; e != nullptr; e = e->cause()) errors.push_back(e->message());
  }
  void SetTransactionTag(const std::string&, const std::string&) override {}
  void FinishTransaction() override { open = false; }
  bool TransactionOpen() const override { return open; }
  std::string TraceHeader() const override { return open ? trace : std::string(); }
  bool Flush(std::chrono::milliseconds) override { return true; }

  std::vector<std::string> entries;
  std::vector<std::string> errors;
  bool open = true;
  std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1";
};

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/backend_log.XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    config::settings().PlainOutput = true;
    config::settings().Mode = "test_api";
    log::SetConsoleFd(fd_);
    log::SetLogger(std::make_unique<log::AppLogger>("test_api", "trace", 0, 0, false));
    log::InstallErrorHandlerState("trace", "test_api");
    log::InstallReporter("test_api");
    auto t = std::make_unique<RecordingTracker>();
    tracker = t.get();
    log::SetTracker(std::move(t));
  }
  ~LogCapture() {
    log::SetTracker(nullptr);
    log::SetConsoleFd(STDOUT_FILENO);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string console() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Everything written anywhere: console, tracker entries and reported errors.
  std::string everything() const {
    std::string all = console();
    for (const auto& e : tracker->entries) all += e + "\n";
    for (const auto& e : tracker->errors) all += e + "\n";
    return all;
  }

  RecordingTracker* tracker = nullptr;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace agent::backend::testing
