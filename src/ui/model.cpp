#include "ui/model.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "ui/styles.h"
#include "ui/term/style.h"
#include "ui/term/width.h"
#include "util/strings.h"

namespace agent::ui {
namespace {

std::atomic<uint64_t> g_spinner_ids{0};

std::string render_log(const LogLine& line) {
  if (line.isError) return errorLogStyle.Render("✕ " + line.text);
  if (line.isDebug) return debugLogStyle.Render(line.text);
  return logStyle.Render("→ " + line.text);
}

}  // namespace

std::string display_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : strings::split(text, "\n")) {
    if (!first) out += '\n';
    first = false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += strings::sanitize_display(line);
  }
  return out;
}

Model::Model(std::string header, std::string trace_id)
    : traceID_(display_text(trace_id)),
      header_(display_text(header)),
      spinner_id_(++g_spinner_ids),
      // Process-directed: the thread that waits for interruptions takes it.
      interrupt_([] { ::kill(::getpid(), SIGINT); }) {}

term::Cmd Model::Init() { return term::TickCmd{kSpinnerInterval, spinner_id_}; }

term::Cmd Model::Update(const term::Msg& msg) {
  if (const auto* key = std::get_if<term::KeyMsg>(&msg)) {
    if (key->name == "ctrl+c") {
      // The terminal takes ctrl+c as a key while the view is up; the agent
      // must stop as it does for the signal, not run on out of sight.
      stopping_ = true;
      if (interrupt_) interrupt_();
      else return term::QuitCmd{};
    }
    return {};
  }
  if (const auto* size = std::get_if<term::WindowSizeMsg>(&msg)) {
    width_ = size->width;
    return {};
  }
  if (const auto* tick = std::get_if<term::TickMsg>(&msg)) {
    if (tick->id != spinner_id_) return {};
    frame_ = (frame_ + 1) % static_cast<int>(std::size(kSpinnerFrames));
    return term::TickCmd{kSpinnerInterval, spinner_id_};
  }
  if (const auto* any = std::get_if<std::any>(&msg)) {
    if (const auto* app = std::any_cast<Msg>(any)) return Apply(*app);
  }
  return {};
}

void Model::appendLog(int id, const std::string& text, bool is_error, bool is_debug) {
  LogLine line{display_text(text), is_error, is_debug, {}};
  line.rendered = render_log(line);
  for (auto& s : steps_)
    if (s.id == id) s.logs.push_back(line);
}

term::Cmd Model::Apply(const Msg& msg) {
  struct Visitor {
    Model& m;
    term::Cmd operator()(const AppendStepMsg& a) {
      Step step{a.ID, display_text(a.Label), StepRunning, {}};
      step.started = m.clock_();
      m.steps_.push_back(std::move(step));
      return {};
    }
    term::Cmd operator()(const StepBudgetMsg& b) {
      for (auto& s : m.steps_) {
        if (s.id != b.ID) continue;
        s.budget = std::chrono::seconds(b.Seconds);
        s.budget_start = m.clock_();
      }
      return {};
    }
    term::Cmd operator()(const StepUpdateMsg& u) {
      for (auto& s : m.steps_)
        if (s.id == u.ID) s.status = u.Status;
      return {};
    }
    term::Cmd operator()(const StepLogMsg& l) {
      m.appendLog(l.ID, l.Text, false, false);
      return {};
    }
    term::Cmd operator()(const StepLogDebugMsg& l) {
      m.appendLog(l.ID, l.Text, false, true);
      return {};
    }
    term::Cmd operator()(const StepLogErrorMsg& l) {
      m.appendLog(l.ID, l.Text, true, false);
      return {};
    }
    term::Cmd operator()(const ErrorUpdate& e) {
      m.isError_ = e.IsError;
      return {};
    }
    term::Cmd operator()(const ResultsMsg& r) {
      if (r.Results) m.results_ = std::make_shared<const BenchmarkResults>(*r.Results);
      return {};
    }
    term::Cmd operator()(const QuitMsg&) { return term::QuitCmd{}; }
  };
  return std::visit(Visitor{*this}, msg);
}

std::string formatElapsed(std::chrono::seconds d) {
  int64_t s = std::max<int64_t>(0, d.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

// " 1m05s" once a step has run a second, and ", at most 28m55s left" while
// what it runs has a time limit (", time limit reached" once that has passed:
// what runs is being ended). Shorter forms for narrow terminals:
// ", 28m55s left" / ", limit reached", then the elapsed time alone.
std::string Model::runningFor(const Step& s, int form) const {
  using std::chrono::seconds;
  auto now = clock_();
  auto elapsed = std::chrono::duration_cast<seconds>(now - s.started);
  std::string out;
  if (elapsed.count() >= 1) out = " " + formatElapsed(elapsed);
  if (s.budget.count() != 0 && form < 2) {
    auto left = s.budget - std::chrono::duration_cast<seconds>(now - s.budget_start);
    out += out.empty() ? " " : ", ";
    if (left.count() > 0) out += fmt::format("{}{} left", form == 0 ? "at most " : "", formatElapsed(left));
    else out += form == 0 ? "time limit reached" : "limit reached";
  }
  return out;
}

std::string Model::View() const {
  std::string out = "\n";
  out += titleStyle.Render(header_);
  out += "\n";
  std::string rule;
  for (int i = 0, w = term::display_width(header_); i < w; ++i) rule += "─";
  out += ruleStyle.Render(rule);
  out += "\n\n";

  for (const auto& s : steps_) {
    out += "  ";
    out += textStyle.Render(s.label);
    out += " ";
    switch (s.status) {
      case StepRunning: {
        out += spinnerStyle.Render(kSpinnerFrames[frame_]);
        // The longest form that leaves the row unwrapped.
        const int room = (width_ > 0 ? width_ : 80) - term::display_width(s.label) - 5 - 11;
        std::string timing = runningFor(s, 0);
        for (int form = 1; form <= 2 && term::display_width(timing) > room; ++form) timing = runningFor(s, form);
        out += runningStyle.Render(" Running..." + timing);
        break;
      }
      case StepDone: out += doneStyle.Render("✔ Done"); break;
      case StepFailed: out += failedStyle.Render("✘ Failed"); break;
      default: break;
    }
    out += "\n";
    for (const auto& l : s.logs) {
      out += l.rendered;
      out += "\n";
    }
    out += "\n";
  }

  if (stopping_) {
    out += failedStyle.Render(term::wrap(kStoppingLine, 75));
    out += "\n";
  }
  if (!traceID_.empty()) {
    out += "\n";
    out += traceStyle.Render("trace ID: " + traceID_);
    out += "\n";
  }
  if (isError_) {
    out += textStyle.Render(kSupportLine);
    out += "\n";
  }
  out += "\n";
  return out;
}

}  // namespace agent::ui
