#pragma once
// Start-up's side of the terminal UI: the program on its own thread, the
// hand-over when the command has returned, and the results page.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/results.h"
#include "ui/steps.h"
#include "util/error.h"

namespace agent::ui {

// The header of the step view.
inline constexpr std::string_view kHeader = "Quellix  \u2014  Benchmarking Agent";

// True when the descriptor is a terminal.
bool isTerminal(int fd);

// What the program hands back when it has ended.
struct UiResult {
  // The results the final model holds; nullptr when none arrived.
  std::shared_ptr<const BenchmarkResults> results;
  // Set when the program failed (terminal set-up or I/O).
  std::optional<Error> error;
};

// Runs the step view on standard input/output, on its own thread.
class UiRunner {
 public:
  UiRunner();
  ~UiRunner();  // finishes a program that is still running
  UiRunner(const UiRunner&) = delete;
  UiRunner& operator=(const UiRunner&) = delete;

  // Builds the model (spinner, header, trace id, no steps), creates the
  // program, registers it for `send` (SetProgram) and starts its thread.
  // Call once, only when standard output is a terminal.
  void start(std::string header, std::string trace_id);

  // Waits up to 100 ms for the program to end by itself; otherwise sends
  // QuitMsg and waits for it without limit. Unregisters the program, so later
  // step messages are dropped. The terminal is restored when this returns.
  // Later calls return an empty result.
  UiResult finish();

  bool started() const;
  // Started and not ended yet (by finish, or by the user).
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The id of the step added last (0 before the first).
int LastStepID();

// Shows that the agent was interrupted: `text` as an error line under the
// step added last, that step failed, and the support line. False when there
// is no step yet (nothing was sent).
bool ShowInterruption(const std::string& text);

// Puts the terminal back at once (cursor, input mode) without waiting for the
// program; for an agent that must exit now.
void RestoreTerminalNow();

// The end of the hand-over: "ui error: %v\n" on standard error when the program
// failed, then the rendered results page on standard output (no line feed added)
// when the final model held results.
void PrintUiResult(const UiResult& result);

}  // namespace agent::ui
