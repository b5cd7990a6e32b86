#include "log/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/tracker.h"
#include "util/format.h"
#include "util/json.h"

namespace agent::log {
namespace {

std::unique_ptr<AppLogger> g_logger;
std::unique_ptr<Tracker> g_tracker;
std::mutex g_console_mu;
int g_console_fd = STDOUT_FILENO;

struct ErrorHandlerState {
  std::string traceID;
  std::string mode;
};
std::optional<ErrorHandlerState> g_handler_state;

struct SentryReporter {
  std::string mode;
  int64_t jobID = 0;
  int64_t taskID = 0;
};
std::optional<SentryReporter> g_reporter;

const char* consoleLevel(int level) {
  switch (level) {
    case Critical:
    case ErrorLvl: return "ERROR";
    case Warning: return "WARN";
    case InfoLvl: return "INFO";
    default: return "DEBUG";
  }
}

// Console severity ordering: DEBUG < INFO < WARN < ERROR.
int severity(int level) {
  switch (level) {
    case Critical:
    case ErrorLvl: return 3;
    case Warning: return 2;
    case InfoLvl: return 1;
    default: return 0;
  }
}

std::string scopeLevel(int level) {
  switch (level) {
    case Warning: return "warning";
    case InfoLvl: return "info";
    default: return "error";  // critical, error and (as tracked) debug
  }
}

std::string entryLevel(int level) {
  switch (level) {
    case Critical:
    case ErrorLvl: return "error";
    case Warning: return "warning";
    case InfoLvl: return "info";
    default: return "debug";
  }
}

void writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;  // logging never fails visibly
    off += static_cast<size_t>(n);
  }
}

AppLogger& requireLogger() {
  if (!g_logger) {
    // Calling a logging function before start-up created the logger is a
    // programming error; say so rather than crash.
    writeAll(STDERR_FILENO, "log not initialized\n");
    static AppLogger fallback("prod", "", 0, 0, false);
    return fallback;
  }
  return *g_logger;
}

bool plain() { return config::settings().PlainOutput; }

}  // namespace

AppLogger::AppLogger(std::string mode, std::string trace_id, int64_t job_id, int64_t task_id, bool quiet)
    : mode_(std::move(mode)), trace_id_(std::move(trace_id)), job_id_(job_id), task_id_(task_id), quiet_(quiet) {
  UpdateSentryContext(job_id, task_id);
}

bool AppLogger::enabled(int level) const {
  if (mode_ == "prod") return severity(level) >= (quiet_ ? 3 : 1);
  return true;
}

void AppLogger::CLI(int level, const std::string& message) {
  if (!enabled(level)) return;
  Json line = Json::object();
  line["time"] = fmtx::rfc3339_millis(std::chrono::system_clock::now());
  line["level"] = consoleLevel(level);
  line["msg"] = message;
  std::string text = json::dump(line) + "\n";
  std::lock_guard lock(g_console_mu);
  writeAll(g_console_fd, text);
}

void AppLogger::Sentry(int level, const std::string& message, const std::vector<agent::Error>& errors) {
  Tracker* t = tracker();
  if (t == nullptr) return;
  std::string text = fmt::format(" job_id: {} task_id: {} {}", job_id_, task_id_, message);
  if ((level == Critical || level == ErrorLvl) && !errors.empty()) {
    text += ": " + errors.front().message();
  }
  Tags tags{{"environment", mode_}, {"job_id", std::to_string(job_id_)}, {"task_id", std::to_string(task_id_)}};
  t->LogEntry(entryLevel(level), text, tags, scopeLevel(level));
}

void AppLogger::Combined(int level, const std::string& message, const std::vector<agent::Error>& errors) {
  CLI(level, message);
  Sentry(level, message, errors);
}

void AppLogger::CombinedDiffSev(int cli_level, int sentry_level, const std::string& message,
                                const std::vector<agent::Error>& errors) {
  CLI(cli_level, message);
  Sentry(sentry_level, message, errors);
}

void AppLogger::SetJobTask(int64_t job_id, int64_t task_id) {
  job_id_ = job_id;
  task_id_ = task_id;
}

void AppLogger::SetQuiet(bool quiet) { quiet_ = quiet; }

void SetLogger(std::unique_ptr<AppLogger> l) {
  if (l && l->enabled(DebugLvl) && config::settings().Mode != "prod") {
    // The platform's default text logger, on standard error.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    writeAll(STDERR_FILENO, fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} INFO *** running in debug mode *** mode={}\n",
                                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                         tm.tm_sec, config::settings().Mode));
  }
  g_logger = std::move(l);
}

AppLogger* logger() { return g_logger.get(); }

void SetConsoleFd(int fd) {
  std::lock_guard lock(g_console_mu);
  g_console_fd = fd;
}

void SetTracker(std::unique_ptr<Tracker> t) { g_tracker = std::move(t); }
Tracker* tracker() { return g_tracker.get(); }

void Info(const std::string& message) {
  if (plain()) requireLogger().Combined(InfoLvl, message);
  else requireLogger().Sentry(InfoLvl, message);
}
void Debug(const std::string& message) {
  if (plain()) requireLogger().Combined(DebugLvl, message);
  else requireLogger().Sentry(DebugLvl, message);
}
void Warn(const std::string& message) {
  if (plain()) requireLogger().Combined(Warning, message);
  else requireLogger().Sentry(Warning, message);
}
void Error(const std::string& message, const std::vector<agent::Error>& errors) {
  if (plain()) requireLogger().Combined(ErrorLvl, message, errors);
  else requireLogger().Sentry(ErrorLvl, message, errors);
}

void CLI(int level, const std::string& message) {
  if (g_logger) g_logger->CLI(level, message);
}
void Sentry(int level, const std::string& message, const std::vector<agent::Error>& errors) {
  if (g_logger) g_logger->Sentry(level, message, errors);
}
void Combined(int level, const std::string& message, const std::vector<agent::Error>& errors) {
  if (g_logger) g_logger->Combined(level, message, errors);
}
void CombinedDiffSev(int cli_level, int sentry_level, const std::string& message,
                     const std::vector<agent::Error>& errors) {
  if (g_logger) g_logger->CombinedDiffSev(cli_level, sentry_level, message, errors);
}
void SetJobTask(int64_t job_id, int64_t task_id) {
  if (g_logger) g_logger->SetJobTask(job_id, task_id);
}
void SetQuiet(bool quiet) {
  if (g_logger) g_logger->SetQuiet(quiet);
}

void TuiInfo(const std::string& message, Step& step) {
  if (plain()) {
    requireLogger().Combined(InfoLvl, message);
    return;
  }
  step.Log(message);
  requireLogger().Sentry(InfoLvl, message);
}

void TuiDebug(const std::string& message, Step& step) {
  if (plain()) {
    requireLogger().Combined(DebugLvl, message);
    return;
  }
  if (config::settings().DebugBuild) {
    step.LogDebug(fmt::format("[DEBUG] [{}] {}", static_cast<long long>(std::time(nullptr)), message));
  }
  requireLogger().Sentry(DebugLvl, message);
}

void TuiError(const std::string& message, Step& step, const std::vector<agent::Error>& errors) {
  if (plain()) {
    requireLogger().Combined(ErrorLvl, message, errors);
    return;
  }
  step.LogError(message);
  step.Fail();
  requireLogger().Sentry(ErrorLvl, message, errors);
}

void InstallErrorHandlerState(std::string trace_id, std::string mode) {
  g_handler_state = ErrorHandlerState{std::move(trace_id), std::move(mode)};
}

namespace {
void errorHandlerImpl(const agent::Error& err, int level, const std::string& error_type) {
  if (!g_handler_state) return;
  ReportErrorToSentry(level, err, error_type.empty() ? "UnknownError" : error_type);
}
}  // namespace

void Handle(const std::optional<agent::Error>& err, int level, const std::string& message,
            const std::string& error_type) {
  if (!err || !g_handler_state) return;
  requireLogger().Combined(level, message, {*err});
  errorHandlerImpl(*err, level, error_type);
}

void HandleWithSeparateMessages(const std::optional<agent::Error>& err, int level, const std::string& cli_message,
                                const std::string& sentry_message, const std::string& error_type) {
  if (!err || !g_handler_state) return;
  requireLogger().CLI(level, cli_message);
  requireLogger().Sentry(level, sentry_message, {*err});
  errorHandlerImpl(*err, level, error_type);
}

void InstallReporter(std::string mode) { g_reporter = SentryReporter{std::move(mode), 0, 0}; }

void UpdateSentryContext(int64_t job_id, int64_t task_id) {
  Tracker* t = tracker();
  if (!g_reporter || t == nullptr || !t->TransactionOpen()) return;
  g_reporter->jobID = job_id;
  g_reporter->taskID = task_id;
  t->SetTransactionTag("job_id", std::to_string(job_id));
  t->SetTransactionTag("task_id", std::to_string(task_id));
}

void FinishTransaction() {
  Tracker* t = tracker();
  if (!g_reporter || t == nullptr || !t->TransactionOpen()) return;
  t->FinishTransaction();
}

void ReportErrorToSentry(int level, const std::optional<agent::Error>& err, const std::string& error_type) {
  Tracker* t = tracker();
  if (t == nullptr || !err || !g_reporter) return;
  Tags tags{{"environment", g_reporter->mode},
            {"job_id", std::to_string(g_reporter->jobID)},
            {"task_id", std::to_string(g_reporter->taskID)},
            {"error_type", error_type}};
  t->CaptureError(*err, tags, scopeLevel(level));
}

}  // namespace agent::log
