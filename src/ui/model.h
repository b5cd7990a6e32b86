#pragma once
// The step view: the model the terminal program runs while the agent works.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/results.h"
#include "ui/steps.h"
#include "ui/term/program.h"

namespace agent::ui {

// Spinner frames: a Braille character and a space, one every 100 ms.
inline constexpr const char* kSpinnerFrames[] = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
inline constexpr std::chrono::milliseconds kSpinnerInterval{100};

inline constexpr std::string_view kSupportLine = "Please reach out to support with the trace ID for further assistance";

// Shown from the first ctrl+c until the agent has stopped.
inline constexpr std::string_view kStoppingLine =
    "Stopping: ending the agent's child processes and removing its temporary files (ctrl+c again to exit now)";

struct LogLine {
  std::string text;
  bool isError = false;
  bool isDebug = false;
  std::string rendered;  // drawn once, when added
};

using StepClock = std::chrono::steady_clock;

struct Step {
  int id = 0;
  std::string label;
  int status = StepRunning;
  std::vector<LogLine> logs;
  StepClock::time_point started{};
  // The time limit of what runs now, counted from budget_start; zero: none,
  // negative: passed already.
  std::chrono::seconds budget{0};
  StepClock::time_point budget_start{};
};

// "12s", "4m05s", "1h02m".
std::string formatElapsed(std::chrono::seconds d);

class Model final : public term::Model {
 public:
  Model(std::string header, std::string trace_id);

  // What ctrl+c does: by default SIGINT to the whole process, so that the
  // agent stops the way an interruption from outside stops it (children
  // ended, temporary files removed) and ends the view itself. The view stays
  // up until then, saying that the agent is stopping.
  void setInterrupt(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }
  bool stopping() const { return stopping_; }
  // The clock running steps are timed by (tests fix it).
  void setClock(std::function<StepClock::time_point()> clock) { clock_ = std::move(clock); }

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() const override;

  // The effect of one application message.
  term::Cmd Apply(const Msg& msg);

  const std::vector<Step>& steps() const { return steps_; }
  const std::string& header() const { return header_; }
  const std::string& traceID() const { return traceID_; }
  bool isError() const { return isError_; }
  int spinnerFrame() const { return frame_; }
  std::shared_ptr<const BenchmarkResults> results() const { return results_; }

 private:
  void appendLog(int id, const std::string& text, bool is_error, bool is_debug);
  // What follows "Running...": 0 in full, 1 shorter, 2 the elapsed time alone.
  std::string runningFor(const Step& s, int form) const;

  std::vector<Step> steps_;
  std::string traceID_;
  std::string header_;
  int frame_ = 0;
  int width_ = 0;  // the terminal's columns; 0 until told (then 80)
  uint64_t spinner_id_;
  std::shared_ptr<const BenchmarkResults> results_;
  bool isError_ = false;
  bool stopping_ = false;
  std::function<void()> interrupt_;
  std::function<StepClock::time_point()> clock_ = [] { return StepClock::now(); };
};

// Text from elsewhere made safe to draw: control characters and invalid
// UTF-8 replaced, line breaks kept.
std::string display_text(std::string_view text);

}  // namespace agent::ui
