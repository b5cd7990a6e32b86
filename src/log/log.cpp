#include "log/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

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

// A flood of lines (a tool printing an error on each of millions of lines)
// reaches an outlet at a bounded rate. Lines of one shape (the same text but
// for its numbers) take a burst and then so many a second; all lines together
// a larger burst and rate, as a backstop. What is dropped is counted and said
// with the next line that passes.
struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
  uint64_t dropped = 0;

  bool take(double burst, double rate, std::chrono::steady_clock::time_point now) {
    std::chrono::duration<double> gone = now - last;
    tokens = std::min(burst, tokens + gone.count() * rate);
    last = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

class Limiter {
 public:
  Limiter(double shape_burst, double shape_rate, double all_burst, double all_rate)
      : shape_burst_(shape_burst), shape_rate_(shape_rate), all_burst_(all_burst), all_rate_(all_rate) {
    all_.tokens = all_burst;
    all_.last = std::chrono::steady_clock::now();
  }

  // True when the line may pass; the note then says what was dropped before it.
  bool take(std::string_view message, std::string& note) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (shapes_.size() >= kMaxShapes) shapes_.clear();
    auto [it, fresh] = shapes_.try_emplace(shapeOf(message));
    Bucket& b = it->second;
    if (fresh) {
      b.tokens = shape_burst_;
      b.last = now;
    }
    if (!b.take(shape_burst_, shape_rate_, now)) {
      ++b.dropped;
      return false;
    }
    if (!all_.take(all_burst_, all_rate_, now)) {
      ++all_.dropped;
      return false;
    }
    note.clear();
    if (b.dropped > 0) {
      note = fmt::format("({} earlier line{} like this one dropped: too many at once)", b.dropped,
                         b.dropped == 1 ? "" : "s");
    }
    if (all_.dropped > 0) {
      if (!note.empty()) note += " ";
      note += fmt::format("({} earlier line{} dropped: too many log lines at once)", all_.dropped,
                          all_.dropped == 1 ? "" : "s");
    }
    b.dropped = 0;
    all_.dropped = 0;
    return true;
  }

 private:
  static constexpr size_t kMaxShapes = 4096;

  // The first bytes of the text with every run of digits as one '#'.
  static std::string shapeOf(std::string_view message) {
    std::string key;
    for (size_t i = 0; i < message.size() && key.size() < 64; ++i) {
      char ch = message[i];
      if (ch >= '0' && ch <= '9') {
        if (key.empty() || key.back() != '#') key.push_back('#');
      } else {
        key.push_back(ch);
      }
    }
    return key;
  }

  std::mutex mu_;
  const double shape_burst_, shape_rate_, all_burst_, all_rate_;
  std::map<std::string, Bucket> shapes_;
  Bucket all_;
};

std::unique_ptr<Limiter> g_console_budget;  // reset with the logger
std::unique_ptr<Limiter> g_tracker_budget;  // reset with the logger and the tracker

std::unique_ptr<Limiter> newConsoleBudget() {
  return std::make_unique<Limiter>(kShapeBurst, kShapePerSecond, kConsoleBurst, kConsolePerSecond);
}
std::unique_ptr<Limiter> newTrackerBudget() {
  return std::make_unique<Limiter>(kShapeBurst, kShapePerSecond, kTrackerBurst, kTrackerPerSecond);
}

void resetBudgets() {
  g_console_budget = newConsoleBudget();
  g_tracker_budget = newTrackerBudget();
}

Limiter& consoleBudget() {
  if (!g_console_budget) resetBudgets();
  return *g_console_budget;
}

Limiter& trackerBudget() {
  if (!g_tracker_budget) resetBudgets();
  return *g_tracker_budget;
}

}  // namespace

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The start and the end: a tool's failure is mostly said in its last lines.
  auto continuation = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t head = limit - limit / 2;
  while (head > 0 && continuation(head)) --head;  // never half a UTF-8 sequence
  size_t tail_from = text.size() - limit / 2;
  while (tail_from < text.size() && continuation(tail_from)) ++tail_from;
  return fmt::format("{} ... ({} bytes cut) ... {}", text.substr(0, head), tail_from - head, text.substr(tail_from));
}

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
  std::string dropped;
  if (!consoleBudget().take(message, dropped)) return;
  auto now = fmtx::rfc3339_millis(std::chrono::system_clock::now());
  std::string text;
  if (!dropped.empty()) {
    Json note = Json::object();
    note["time"] = now;
    note["level"] = "WARN";
    note["msg"] = dropped;
    text += json::dump(note) + "\n";
  }
  Json line = Json::object();
  line["time"] = now;
  line["level"] = consoleLevel(level);
  line["msg"] = message;
  text += json::dump(line) + "\n";
  std::lock_guard lock(g_console_mu);
  writeAll(g_console_fd, text);
}

void AppLogger::Sentry(int level, const std::string& message, const std::vector<agent::Error>& errors) {
  Tracker* t = tracker();
  if (t == nullptr) return;
  std::string dropped;
  if (!trackerBudget().take(message, dropped)) return;
  std::string text = fmt::format(" job_id: {} task_id: {} {}", job_id_, task_id_, message);
  if ((level == Critical || level == ErrorLvl) && !errors.empty()) {
    text += ": " + errors.front().message();
  }
  // An excerpt only: a line may be a tool's whole output.
  text = Excerpt(text, kTrackerExcerpt);
  if (!dropped.empty()) text += " " + dropped;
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
  resetBudgets();
}

AppLogger* logger() { return g_logger.get(); }

void SetConsoleFd(int fd) {
  std::lock_guard lock(g_console_mu);
  g_console_fd = fd;
}

void SetTracker(std::unique_ptr<Tracker> t) {
  g_tracker = std::move(t);
  g_tracker_budget = newTrackerBudget();
}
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
  std::string dropped;
  if (!trackerBudget().take("error report: " + err->message(), dropped)) return;
  Tags tags{{"environment", g_reporter->mode},
            {"job_id", std::to_string(g_reporter->jobID)},
            {"task_id", std::to_string(g_reporter->taskID)},
            {"error_type", error_type}};
  t->CaptureError(*err, tags, scopeLevel(level));
}

}  // namespace agent::log
