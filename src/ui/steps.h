#pragma once
// Step handles: the one way any part of the agent shows progress.
//
// Every operation turns into a message handed to the running terminal program
// through `send`. Without a registered program (output is not a terminal)
// every message is dropped and the operations return at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "log/log.h"

namespace agent::ui {

enum StepStatus : int { StepRunning = 0, StepDone = 1, StepFailed = 2 };

struct AppendStepMsg { int ID; std::string Label; };
struct StepUpdateMsg { int ID; int Status; };
struct StepLogMsg { int ID; std::string Text; };
struct StepLogDebugMsg { int ID; std::string Text; };
struct StepLogErrorMsg { int ID; std::string Text; };
struct ErrorUpdate { bool IsError; };
// The time limit of what the step runs from now on (0: none; negative: it
// has passed already); the view counts it down.
struct StepBudgetMsg { int ID; int64_t Seconds; };
struct QuitMsg {};
// The results view (shared so copies are cheap); defined with the results page.
struct BenchmarkResults;
struct ResultsMsg { std::shared_ptr<const BenchmarkResults> Results; };

using Msg = std::variant<AppendStepMsg, StepUpdateMsg, StepLogMsg, StepLogDebugMsg, StepLogErrorMsg,
                         ErrorUpdate, ResultsMsg, QuitMsg, StepBudgetMsg>;

// What `send` delivers to: the running terminal program.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Blocks until the program has taken the message or has shut down.
  virtual void deliver(Msg msg) = 0;
};

// Registers the running program (nullptr unregisters). Shares a lock with send.
void SetProgram(MessageSink* program);
// Delivers a message to the registered program, or drops it when there is none.
void send(Msg msg);

// A step in the list; the Tui* logging functions write under it.
class StepHandle final : public log::Step {
 public:
  explicit StepHandle(std::string label) : label_(std::move(label)) {}
  StepHandle(const StepHandle&) = delete;
  StepHandle& operator=(const StepHandle&) = delete;

  void Add();
  void Done();
  void Fail() override;
  void Log(const std::string& text) override;
  void LogError(const std::string& text) override;
  void LogDebug(const std::string& text) override;
  // What the step runs from now on ends within `limit` (a child's time
  // limit); zero when nothing bounds it any more.
  void Budget(std::chrono::seconds limit);

  const std::string& label() const { return label_; }
  int id() const { return id_.load(); }

 private:
  friend class StepBudget;
  using Deadline = std::chrono::steady_clock::time_point;
  void openBudget(Deadline deadline);
  void closeBudget(Deadline deadline);
  // Tells the view the time to the latest open deadline (0: none); with the lock held.
  void sendBudgetLocked();

  std::string label_;
  std::atomic<int> id_{0};
  std::mutex budget_mu_;
  std::multiset<Deadline> deadlines_;
};

// While it lives, `step` counts down to `limit` from now: what the step runs
// in this scope (a child, a wait) ends within it. Scopes may overlap (GPUs
// tested side by side, each with its own limit): the step shows the latest of
// their deadlines, and nothing once the last has closed. A limit of zero or
// less bounds nothing and shows nothing.
class StepBudget {
 public:
  StepBudget(StepHandle& step, std::chrono::milliseconds limit);
  ~StepBudget();
  StepBudget(const StepBudget&) = delete;
  StepBudget& operator=(const StepBudget&) = delete;

 private:
  StepHandle& step_;
  std::chrono::steady_clock::time_point deadline_{};
  bool open_ = false;
};

StepHandle& CleanStep();
StepHandle& CheckEnvStep();
StepHandle& SetupEnvStep();
StepHandle& ValidateStep();
StepHandle& InventoryStep();
StepHandle& DebugStep();
StepHandle& KestrunStep();
StepHandle& DGXInferenceStep();
StepHandle& DGXFinetuneStep();
StepHandle& InferenceStep();
StepHandle& MonitoringStep();
StepHandle& VettrixStep();

}  // namespace agent::ui
