#pragma once
// The agent's logger: console JSON lines, UI step lines and the error tracker,
// and the uniform error handler.
//
// Everything reaches the outlets through the free functions below; nothing
// else holds the logger. The step view is an outlet too, seen only through
// `Step`, so the terminal UI may itself log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::log {

enum Level : int { Critical = 0, ErrorLvl = 1, Warning = 2, InfoLvl = 3, DebugLvl = 4 };

// Floods of lines are bounded. Lines of one shape (the same text but for its
// numbers) reach each outlet in a burst and then so many a second; all lines
// of an outlet together in a larger burst and rate. The lines beyond are
// dropped and their number is said with the next line that passes. Tracker
// entries and error reports share one budget. A tracker entry carries at most
// an excerpt of its text (its start and its end).
inline constexpr double kShapeBurst = 100;
inline constexpr double kShapePerSecond = 5;
inline constexpr double kConsoleBurst = 20000;
inline constexpr double kConsolePerSecond = 2000;
inline constexpr double kTrackerBurst = 2000;
inline constexpr double kTrackerPerSecond = 50;
inline constexpr size_t kTrackerExcerpt = 2000;

// At most `limit` bytes of `text`, its start and its end, and how many bytes
// between were cut (never half a UTF-8 sequence).
std::string Excerpt(std::string_view text, size_t limit);

// A step of the step view as the Tui* functions write to it; the step view's
// handles (ui::StepHandle) implement it.
class Step {
 public:
  virtual void Log(const std::string& text) = 0;
  virtual void LogDebug(const std::string& text) = 0;
  virtual void LogError(const std::string& text) = 0;
  virtual void Fail() = 0;

 protected:
  ~Step() = default;
};

class AppLogger {
 public:
  AppLogger(std::string mode, std::string trace_id, int64_t job_id, int64_t task_id, bool quiet);

  // One console line at the level's console level (the message only).
  void CLI(int level, const std::string& message);
  // One error-tracker log entry, tagged with mode, job and task.
  void Sentry(int level, const std::string& message, const std::vector<Error>& errors = {});
  void Combined(int level, const std::string& message, const std::vector<Error>& errors = {});
  void CombinedDiffSev(int cli_level, int sentry_level, const std::string& message,
                       const std::vector<Error>& errors = {});

  void SetJobTask(int64_t job_id, int64_t task_id);
  void SetQuiet(bool quiet);
  // Whether the console prints a line of this level.
  bool enabled(int level) const;

 private:

  std::string mode_;
  std::string trace_id_;
  int64_t job_id_;
  int64_t task_id_;
  bool quiet_;
};

// Installs the process logger (start-up); the free functions use it.
void SetLogger(std::unique_ptr<AppLogger> logger);
// The installed logger, or nullptr before start-up (start-up and tests only:
// everything else goes through the free functions).
AppLogger* logger();

// Where console lines go (standard output by default); tests may redirect.
void SetConsoleFd(int fd);

void Info(const std::string& message);
void Debug(const std::string& message);
void Warn(const std::string& message);
void Error(const std::string& message, const std::vector<agent::Error>& errors = {});
void TuiInfo(const std::string& message, Step& step);
void TuiDebug(const std::string& message, Step& step);
void TuiError(const std::string& message, Step& step, const std::vector<agent::Error>& errors = {});

// The process logger's outlets one by one, for lines the functions above do
// not fit (a console-only line, a tracker-only entry, a console line at one
// level and a tracker entry at another). Before start-up has installed the
// logger they do nothing.
void CLI(int level, const std::string& message);
void Sentry(int level, const std::string& message, const std::vector<agent::Error>& errors = {});
void Combined(int level, const std::string& message, const std::vector<agent::Error>& errors = {});
void CombinedDiffSev(int cli_level, int sentry_level, const std::string& message,
                     const std::vector<agent::Error>& errors = {});
// The process logger's settings (main flow): the ids every tracker entry
// carries, and the console threshold of `-quiet`.
void SetJobTask(int64_t job_id, int64_t task_id);
void SetQuiet(bool quiet);

// Error handling: logs and reports, never ends the process.
void InstallErrorHandlerState(std::string trace_id, std::string mode);
void Handle(const std::optional<agent::Error>& err, int level, const std::string& message,
            const std::string& error_type = "UnknownError");
void HandleWithSeparateMessages(const std::optional<agent::Error>& err, int level, const std::string& cli_message,
                                const std::string& sentry_message, const std::string& error_type = "UnknownError");

// Error-tracker reporting (inert without an installed tracker).
void UpdateSentryContext(int64_t job_id, int64_t task_id);
void FinishTransaction();
void ReportErrorToSentry(int level, const std::optional<agent::Error>& err, const std::string& error_type);
// The mode/job/task the reporter tags error events with; set at tracker start.
void InstallReporter(std::string mode);

}  // namespace agent::log
