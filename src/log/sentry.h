#pragma once
// A small client of the hosted error tracker (the Sentry protocol): error
// events, the run's transaction, structured log entries, the trace header.
//
// Everything is queued and sent by one background thread; delivery problems
// never block or fail the caller and the queue is bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/tracker.h"
#include "util/error.h"

namespace agent::log {

// {scheme}://{public_key}[:{secret_key}]@{host}[:{port}]/{path prefix/}{project_id}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;
  std::string host;
  int port = 0;  // 0: the scheme's default
  std::string path_prefix;  // "" or "/a/b"
  std::string project_id;

  // {scheme}://{host}[:{port}]{path prefix}/api/{project_id}/envelope/
  std::string envelope_url() const;
  // The value of the "X-Sentry-Auth" header.
  std::string auth_header(std::string_view client) const;
};

Result<Dsn> ParseDsn(std::string_view text);

struct SentryOptions {
  std::string dsn;  // empty: nothing is sent
  std::string environment;
  // Envelopes waiting to be sent; more are dropped.
  size_t max_queue = 64;
  // Log entries waiting to be batched; more are dropped.
  size_t max_log_buffer = 1000;
  // Log entries per envelope, and the longest an entry waits for its batch.
  size_t log_batch = 100;
  std::chrono::milliseconds log_interval{1000};
  // Time limit of one delivery.
  std::chrono::milliseconds request_timeout{2000};
  // Extra trust for https endpoints (tests).
  std::string ca_bundle;
};

// What a delivery attempt produced (for tests and diagnostics).
struct SentryStats {
  uint64_t sent = 0;     // envelopes the endpoint accepted (2xx)
  uint64_t failed = 0;   // envelopes lost to transport errors or non-2xx answers
  uint64_t dropped = 0;  // envelopes or log entries dropped because a queue was full
};

class SentryTracker final : public Tracker {
 public:
  // Fails only for a DSN that does not parse.
  static Result<std::unique_ptr<SentryTracker>> Create(SentryOptions options);
  ~SentryTracker() override;

  // The run transaction "agent.run" (started by Create).
  const std::string& trace_id() const;  // 32 lower-case hex
  const std::string& span_id() const;   // 16 lower-case hex

  void LogEntry(const std::string& level, const std::string& message, const Tags& tags,
                const std::string& scope_level) override;
  void CaptureError(const agent::Error& err, const Tags& tags, const std::string& scope_level) override;
  void SetTransactionTag(const std::string& key, const std::string& value) override;
  void FinishTransaction() override;
  bool TransactionOpen() const override;
  std::string TraceHeader() const override;
  bool Flush(std::chrono::milliseconds limit) override;

  SentryStats stats() const;

  struct State;

 private:
  explicit SentryTracker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts error tracking for the run: builds the tracker for the DSN and
// environment (an empty DSN sends nothing and is no error), opens the
// "agent.run" transaction, installs the tracker (SetTracker) and the reporter
// (InstallReporter), and returns the transaction's trace id. A DSN that does
// not parse is an error and nothing is installed.
Result<std::string> InitializeSentry(const std::string& dsn, const std::string& environment);

}  // namespace agent::log
