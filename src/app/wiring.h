#pragma once
// Where start-up meets the subsystems it wires together.

#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "util/error.h"

namespace agent::app {

// Starts the error tracker; returns its trace id (empty when tracking is off).
Result<std::string> StartErrorTracking(const std::string& dsn, const std::string& mode);

// The running terminal UI.
struct UiSession;
struct UiSessionDeleter {
  void operator()(UiSession* s) const;
};
using UiHandle = std::unique_ptr<UiSession, UiSessionDeleter>;
// Starts the UI on its own thread; nullptr when no UI can run.
UiHandle StartUi(const std::string& trace_id);
// Waits up to 100 ms for the UI to end, then quits it; prints the results page.
// Safe from any thread; only the first call does anything.
void FinishUi(UiSession& ui);

// True while the UI shows its view (not ended by finish or by the user).
bool UiShowing(UiSession& ui);

// Every benchmark this agent ships.
std::unique_ptr<benchmark::BenchmarkRegistry> NewBenchmarkRegistry();

}  // namespace agent::app
