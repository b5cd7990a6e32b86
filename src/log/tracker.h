#pragma once
// The seam between the logger and the hosted error tracker.
//
// Until a tracker is installed (or when it failed to start) every call reaches
// nothing: log entries and reports are simply not delivered.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "util/error.h"

namespace agent::log {

using Tags = std::map<std::string, std::string>;

class Tracker {
 public:
  virtual ~Tracker() = default;
  // A structured log entry. `level` is "debug", "info", "warning" or "error";
  // `scope_level` is the level set on the entry's scope.
  virtual void LogEntry(const std::string& level, const std::string& message, const Tags& tags,
                        const std::string& scope_level) = 0;
  // An error event carrying the error as its exception.
  virtual void CaptureError(const agent::Error& err, const Tags& tags, const std::string& scope_level) = 0;
  // Tags on the open run transaction (no-op when there is none).
  virtual void SetTransactionTag(const std::string& key, const std::string& value) = 0;
  // Finishes the run transaction once; later calls do nothing.
  virtual void FinishTransaction() = 0;
  // True while the run transaction is open.
  virtual bool TransactionOpen() const = 0;
  // The trace-propagation value ("sentry-trace"), empty once the transaction is finished.
  virtual std::string TraceHeader() const = 0;
  // Waits at most `limit` for queued data to be sent; true when everything went out.
  virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

// Installs the process tracker (main flow, at start-up, before other threads log).
void SetTracker(std::unique_ptr<Tracker> tracker);
// The installed tracker, or nullptr (inert).
Tracker* tracker();

}  // namespace agent::log
