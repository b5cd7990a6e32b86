#pragma once
// The agent's answer to SIGINT, SIGTERM, SIGHUP and SIGQUIT: end every child
// it started, remove its temporary directories, let the main flow report the
// action it was running as interrupted, report the interruption and exit with
// status 1 within seconds. A second signal kills the children at once and
// leaves a short while for the clean-up hooks (containers, files holding
// secrets); a third ends the process at once.
//
// The signals are taken by one thread of their own (sigwait), never by a
// handler: every other thread keeps them blocked, so no work runs inside a
// signal handler and no thread is interrupted half-way through a lock.

#include <chrono>
#include <functional>
#include <string>

#include "util/cleanup.h"

namespace agent::app {

struct InterruptActions {
  // Time the children get to end after SIGTERM before they are killed.
  std::chrono::milliseconds grace{2000};
  // Time the main flow gets to report the interrupted action (MainFlowSettled).
  std::chrono::milliseconds settle{5000};
  // Tells the user and the error tracker (signal number, what was cleaned up).
  std::function<void(int sig, const cleanup::Summary&)> report;
  // Ends the terminal UI so that its last frame stays on screen.
  std::function<void()> finish_ui;
  // Flushes the error tracker (bounded).
  std::function<void()> flush;
  // Puts the terminal back at once (the second signal; must not block).
  std::function<void()> restore_terminal;
  // Ends the process; _exit by default (no destructors while other threads run).
  std::function<void(int status)> exit;
};

// Blocks the three signals in the calling thread and every thread it starts
// from now on, and starts the thread that waits for them. Call first thing in
// main, before any other thread exists. Later calls replace the actions.
void StartInterruptHandling(InterruptActions actions);

// Called by the main flow before it ends the process. After an interruption
// has begun it never returns (the interruption's thread ends the process);
// otherwise a first signal from now on is ignored and a second one ends the
// process at once.
void EndInterruptHandling();

// The signal that began an interruption; 0 while none has. Once it is
// non-zero, the main flow sends the controller nothing but the interrupted
// action's failure and then calls MainFlowSettled.
int InterruptSignal();

// The main flow will say nothing more to the controller: the interruption may
// end the process now.
void MainFlowSettled();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or "signal N".
std::string SignalName(int sig);

}  // namespace agent::app
