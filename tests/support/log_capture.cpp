#include "agent/testing/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace agent::testing {

void RecordingTracker::LogEntry(const std::string& level, const std::string& message, const log::Tags&,
                                const std::string&) {
  std::lock_guard lock(mu_);
  entries_.push_back({level, message});
}

void RecordingTracker::CaptureError(const agent::Error& err, const log::Tags&, const std::string&) {
  std::lock_guard lock(mu_);
  entries_.push_back({"capture", err.message()});
  for (const agent::Error* e = &err; e != nullptr; e = e->cause()) errors_.push_back(e->message());
}

void RecordingTracker::FinishTransaction() {
  std::lock_guard lock(mu_);
  open_ = false;
}

bool RecordingTracker::TransactionOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string RecordingTracker::TraceHeader() const { return TransactionOpen() ? kTrace : std::string(); }

std::vector<RecordingTracker::Entry> RecordingTracker::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<RecordingTracker::Entry> RecordingTracker::matching(const std::string& part) const {
  std::vector<Entry> out;
  for (auto& e : entries()) {
    if (strings::contains(e.message, part)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingTracker::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void RecordingTracker::setTransactionOpen(bool open) {
  std::lock_guard lock(mu_);
  open_ = open;
}

LogCapture::Options LogCapture::controllerRun() {
  return Options{.mode = "test_api", .settingsMode = "test_api", .handleReports = true, .reporter = true,
                 .transactionOpen = true};
}

LogCapture::Options LogCapture::scriptedRun() {
  return Options{.mode = "test_kestrun", .settingsMode = "test_kestrun", .handleReports = true};
}

LogCapture::LogCapture() : LogCapture(Options{}) {}

LogCapture::LogCapture(Options options) {
  auto dir = fs::make_temp_dir("agent-test-log-");
  if (!dir) throw std::runtime_error("log capture: " + dir.error().message());
  dir_ = *dir;
  path_ = dir_ + "/console.log";
  fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("log capture: cannot create " + path_);

  // Plain output: every logging function also writes its console line.
  saved_plain_ = config::settings().PlainOutput;
  config::settings().PlainOutput = true;
  if (options.settingsMode) {
    saved_mode_ = config::settings().Mode;
    config::settings().Mode = *options.settingsMode;
  }
  log::SetConsoleFd(fd_);
  log::SetLogger(std::make_unique<log::AppLogger>(options.mode, "trace", 0, 0, false));
  if (options.handleReports) log::InstallErrorHandlerState("trace", options.mode);
  if (options.reporter) log::InstallReporter(options.mode);
  auto tracker = std::make_unique<RecordingTracker>();
  tracker->setTransactionOpen(options.transactionOpen);
  tracker_ = tracker.get();
  log::SetTracker(std::move(tracker));
}

LogCapture::~LogCapture() {
  log::SetTracker(nullptr);
  log::SetConsoleFd(STDOUT_FILENO);
  ::close(fd_);
  config::settings().PlainOutput = saved_plain_;
  if (saved_mode_) config::settings().Mode = *saved_mode_;
  (void)fs::remove_all(dir_);
}

std::string LogCapture::console() const { return fs::read_file(path_).value_or(""); }

std::vector<std::string> LogCapture::messages(const std::string& level) const {
  std::vector<std::string> out;
  const std::string text = console();
  for (auto line : strings::split(text, "\n")) {
    auto j = json::parse(line);
    if (j && j->is_object() && j->value("level", "") == level) out.push_back(j->value("msg", ""));
  }
  return out;
}

bool LogCapture::hasMessage(const std::string& level, const std::string& part) const {
  for (const auto& m : messages(level)) {
    if (strings::contains(m, part)) return true;
  }
  return false;
}

bool LogCapture::trackerHas(const std::string& part) const { return !tracker_->matching(part).empty(); }

std::string LogCapture::everything() const {
  std::string all = console();
  for (const auto& e : tracker_->entries()) all += e.level + " " + e.message + "\n";
  for (const auto& e : tracker_->errors()) all += e + "\n";
  return all;
}

}  // namespace agent::testing
