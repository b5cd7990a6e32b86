#pragma once
// For tests: records the time limits steps show (StepBudgetMsg) while it
// lives, as the terminal program would receive them.

#include <cstdint>
#include <mutex>
#include <vector>

#include "ui/steps.h"

namespace agent::ui::testing {

class StepBudgets final : public MessageSink {
 public:
  StepBudgets() { SetProgram(this); }
  ~StepBudgets() override { SetProgram(nullptr); }
  StepBudgets(const StepBudgets&) = delete;
  StepBudgets& operator=(const StepBudgets&) = delete;

  void deliver(Msg m) override {
    if (const auto* b = std::get_if<StepBudgetMsg>(&m)) {
      std::lock_guard lock(mu_);
      seconds_.push_back(b->Seconds);
    }
  }
  // The seconds of every budget message so far, in the order they came.
  std::vector<int64_t> seconds() const {
    std::lock_guard lock(mu_);
    return seconds_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> seconds_;
};

}  // namespace agent::ui::testing
