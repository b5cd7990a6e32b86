#pragma once
// Captures what the logger writes to the console and what would reach the
// error tracker, so tests can check messages, reports and that secrets stay
// out of both.
//
//   agent::testing::LogCapture logs;                     // logger mode "test"
//   ... code under test ...
//   EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to read system machine ID"));
//   EXPECT_EQ(logs.tracker().matching("grading failed").size(), 1u);
//
// The capture installs a fresh logger and a recording tracker; when it ends
// the tracker is removed, the console goes back to standard output and the
// settings it changed get their old values.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/tracker.h"

namespace agent::testing {

// Keeps what the logger hands the error tracker; safe to use from several threads.
class RecordingTracker : public log::Tracker {
 public:
  struct Entry {
    std::string level;    // the log level, or "capture" for a reported error
    std::string message;  // for a reported error: its outermost message
  };

  void LogEntry(const std::string& level, const std::string& message, const log::Tags&,
                const std::string&) override;
  void CaptureError(const agent::Error& err, const log::Tags&, const std::string&) override;
  void SetTransactionTag(const std::string&, const std::string&) override {}
  void FinishTransaction() override;
  bool TransactionOpen() const override;
  std::string TraceHeader() const override;
  bool Flush(std::chrono::milliseconds) override { return true; }

  // Log entries and reported errors, in order.
  std::vector<Entry> entries() const;
  // Entries whose message contains `part`.
  std::vector<Entry> matching(const std::string& part) const;
  // Every reported error's message and those of its causes, outermost first.
  std::vector<std::string> errors() const;

  // Whether a run transaction is open (the trace header is sent only then).
  void setTransactionOpen(bool open);
  std::string trace() const { return kTrace; }

  static constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1";

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::string> errors_;
  bool open_ = false;
};

class LogCapture {
 public:
  struct Options {
    std::string mode = "test";               // the logger's run mode
    std::optional<std::string> settingsMode;  // config::settings().Mode for the capture's lifetime
    bool handleReports = false;  // log::Handle reports errors to the tracker (InstallErrorHandlerState)
    bool reporter = false;       // the tracker's reporter is installed (InstallReporter)
    bool transactionOpen = false;
  };

  // As the agent runs against the controller ("test_api"): log::Handle reports
  // errors, the tracker's reporter is installed and a run transaction is open.
  static Options controllerRun();
  // As the scripted quick benchmark runs ("test_kestrun"): log::Handle reports errors.
  static Options scriptedRun();

  LogCapture();
  explicit LogCapture(Options options);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every console line written so far.
  std::string console() const;
  // The "msg" of every console line at a level ("DEBUG", "INFO", "WARN", "ERROR").
  std::vector<std::string> messages(const std::string& level) const;
  bool hasMessage(const std::string& level, const std::string& part) const;
  // Whether any tracker entry or reported error contains `part`.
  bool trackerHas(const std::string& part) const;
  // Everything written anywhere: console, tracker entries and reported errors with their causes.
  std::string everything() const;

  RecordingTracker& tracker() { return *tracker_; }
  const RecordingTracker& tracker() const { return *tracker_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  RecordingTracker* tracker_ = nullptr;
  bool saved_plain_ = false;
  std::optional<std::string> saved_mode_;
};

}  // namespace agent::testing
