#include "ui/steps.h"

#include <mutex>

#include "ui/app_ui.h"

namespace agent::ui {
namespace {

std::mutex g_program_mu;
MessageSink* g_program = nullptr;
std::atomic<int> g_step_counter{0};

}  // namespace

void SetProgram(MessageSink* program) {
  std::lock_guard lock(g_program_mu);
  g_program = program;
}

void send(Msg msg) {
  MessageSink* program = nullptr;
  {
    std::lock_guard lock(g_program_mu);
    program = g_program;
  }
  if (program != nullptr) program->deliver(std::move(msg));
}

int LastStepID() { return g_step_counter.load(); }

bool ShowInterruption(const std::string& text) {
  int id = LastStepID();
  if (id == 0) return false;
  send(StepLogErrorMsg{id, text});
  send(StepUpdateMsg{id, StepFailed});
  send(ErrorUpdate{true});
  return true;
}

void StepHandle::Add() {
  int id = ++g_step_counter;
  id_.store(id);
  send(AppendStepMsg{id, label_});
}
void StepHandle::Done() { send(StepUpdateMsg{id_.load(), StepDone}); }
void StepHandle::Fail() { send(StepUpdateMsg{id_.load(), StepFailed}); }
void StepHandle::Log(const std::string& text) { send(StepLogMsg{id_.load(), text}); }
void StepHandle::LogError(const std::string& text) {
  send(StepLogErrorMsg{id_.load(), text});
  send(ErrorUpdate{true});
}
void StepHandle::LogDebug(const std::string& text) { send(StepLogDebugMsg{id_.load(), text}); }
void StepHandle::Budget(std::chrono::seconds limit) { send(StepBudgetMsg{id_.load(), limit.count()}); }

void StepHandle::openBudget(Deadline deadline) {
  std::lock_guard lock(budget_mu_);
  deadlines_.insert(deadline);
  sendBudgetLocked();
}

void StepHandle::closeBudget(Deadline deadline) {
  std::lock_guard lock(budget_mu_);
  if (auto it = deadlines_.find(deadline); it != deadlines_.end()) deadlines_.erase(it);
  sendBudgetLocked();
}

void StepHandle::sendBudgetLocked() {
  // Sent with the lock held, so that the view gets the changes in order.
  int64_t seconds = 0;
  if (!deadlines_.empty()) {
    auto left = *deadlines_.rbegin() - std::chrono::steady_clock::now();
    // Rounded up: a limit not yet reached never shows as reached; one
    // already passed goes as a negative time (0 would mean none).
    seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (seconds <= 0) seconds = -1;
  }
  send(StepBudgetMsg{id_.load(), seconds});
}

StepBudget::StepBudget(StepHandle& step, std::chrono::milliseconds limit) : step_(step) {
  if (limit.count() <= 0) return;
  deadline_ = std::chrono::steady_clock::now() + limit;
  open_ = true;
  step_.openBudget(deadline_);
}

StepBudget::~StepBudget() {
  if (open_) step_.closeBudget(deadline_);
}

#define AGENT_STEP(fn, label)   \
  StepHandle& fn() {            \
    static StepHandle h(label); \
    return h;                   \
  }
AGENT_STEP(CleanStep, "Cleaning Quellix Environment")
AGENT_STEP(CheckEnvStep, "Checking your environment")
AGENT_STEP(SetupEnvStep, "Setting up your environment")
AGENT_STEP(ValidateStep, "Validating Benchmark(s)")
AGENT_STEP(InventoryStep, "Running system inventory")
AGENT_STEP(DebugStep, "[Debug] Debug Steps")
AGENT_STEP(KestrunStep, "Running Kestrun benchmark")
AGENT_STEP(DGXInferenceStep, "Running DGX Llama 3 Inference benchmark")
AGENT_STEP(DGXFinetuneStep, "Running DGX Llama 3 Fine-Tuning benchmark")
AGENT_STEP(InferenceStep, "Running Drellan benchmark")
AGENT_STEP(MonitoringStep, "Running monitoring process")
AGENT_STEP(VettrixStep, "Running Vettrix")
#undef AGENT_STEP

}  // namespace agent::ui
