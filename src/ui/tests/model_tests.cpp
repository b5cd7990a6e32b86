// The step view: messages, the view's text and layout.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "ui/app_ui.h"
#include "ui/model.h"
#include "ui/tests/step_budgets.h"
#include "ui/term/width.h"
#include "util/strings.h"

namespace agent::ui {
namespace {

using term::strip_ansi;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  for (auto l : strings::split(s, "\n")) out.emplace_back(l);
  return out;
}

// A model whose clock stands still unless the test moves it.
StepClock::time_point g_now = StepClock::time_point(std::chrono::hours(1000));

Model make() {
  Model m(std::string(kHeader), "0123456789abcdef0123456789abcdef");
  m.setClock([] { return g_now; });
  return m;
}

TEST(StepView, RunningStepsShowTheirElapsedTimeAndWhatTheirTimeLimitLeaves) {
  using namespace std::chrono_literals;
  Model m = make();
  m.Apply(AppendStepMsg{1, "Running Kestrun benchmark"});
  auto line = [&] {
    for (const auto& l : lines_of(strip_ansi(m.View())))
      if (l.starts_with("  Running Kestrun benchmark ")) return l;
    return std::string();
  };
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running...");
  g_now += 65s;
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 1m05s");
  m.Apply(StepBudgetMsg{1, 1800});  // the workers' time limit, from now
  g_now += 5s;
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 1m10s, at most 29m55s left");
  g_now += 1794s;
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 31m04s, at most 1s left");
  // Run out: said so, never a negative or zero time left.
  g_now += 1s;
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 31m05s, time limit reached");
  g_now += 1805s;
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 1h01m, time limit reached");
  m.Apply(StepBudgetMsg{1, 0});
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 1h01m");
  m.Apply(StepBudgetMsg{1, -1});  // a limit that had passed when it was sent
  EXPECT_EQ(line(), "  Running Kestrun benchmark ⣾  Running... 1h01m, time limit reached");
  m.Apply(StepBudgetMsg{1, 0});
  m.Apply(StepUpdateMsg{1, StepDone});
  EXPECT_EQ(line(), "  Running Kestrun benchmark ✔ Done");
  EXPECT_EQ(formatElapsed(0s), "0s");
  EXPECT_EQ(formatElapsed(59s), "59s");
  EXPECT_EQ(formatElapsed(3599s), "59m59s");
  EXPECT_EQ(formatElapsed(7322s), "2h02m");
}

TEST(StepView, RunningLinesShortenTheirTimesToFitTheTerminal) {
  using namespace std::chrono_literals;
  Model m = make();
  m.Apply(AppendStepMsg{1, "Running DGX Llama 3 Fine-Tuning benchmark"});
  m.Apply(StepBudgetMsg{1, 7200});
  g_now += 3661s;
  auto line = [&] {
    for (const auto& l : lines_of(strip_ansi(m.View())))
      if (l.starts_with("  Running DGX")) return l;
    return std::string();
  };
  const std::string head = "  Running DGX Llama 3 Fine-Tuning benchmark ⣾  Running...";
  struct Case {
    int cols;  // 0: not told yet (80)
    std::string tail;
  };
  const std::vector<Case> cases = {
      {0, " 1h01m, 58m59s left"},   {80, " 1h01m, 58m59s left"}, {120, " 1h01m, at most 58m59s left"},
      {84, " 1h01m, at most 58m59s left"}, {83, " 1h01m, 58m59s left"},  {76, " 1h01m, 58m59s left"},
      {75, " 1h01m"},  {40, " 1h01m"},
  };
  for (const auto& c : cases) {
    if (c.cols > 0) m.Update(term::WindowSizeMsg{c.cols, 40});
    EXPECT_EQ(line(), head + c.tail) << c.cols;
    if (c.cols >= 63) {
      EXPECT_LE(term::display_width(line()), c.cols) << c.cols;
    }
  }
  g_now += 3600s;  // run out
  m.Update(term::WindowSizeMsg{80, 24});
  EXPECT_EQ(line(), head + " 2h01m, limit reached");
  m.Update(term::WindowSizeMsg{100, 24});
  EXPECT_EQ(line(), head + " 2h01m, time limit reached");
}

TEST(StepView, OverlappingTimeLimitsCountDownToTheLatestAndEndWithTheLast) {
  using namespace std::chrono_literals;
  std::optional<testing::StepBudgets> rec(std::in_place);
  StepHandle step("Running Vettrix");
  {
    StepBudget none(step, 0ms);        // no limit: nothing sent
    StepBudget gpu0(step, 600500ms);   // 601: rounded up
    {
      StepBudget gpu1(step, 1800s);    // 1800: the latest
      StepBudget gpu2(step, 900s);     // 1800 still
    }                                  // closing gpu2, gpu1: 1800, 601
  }                                    // closing gpu0: 0, nothing left
  {
    std::optional<StepBudget> later(std::in_place, step, 50ms);    // 1
    std::optional<StepBudget> earlier(std::in_place, step, 40ms);  // 1
    std::this_thread::sleep_for(100ms);
    earlier.reset();  // the one left has run out: -1, never a time left
    later.reset();    // 0
  }
  const std::vector<int64_t> got = rec->seconds();
  rec.reset();
  // A second may have gone by between a scope's opening and the time it sends.
  const std::vector<int64_t> want = {601, 1800, 1800, 1800, 601, 0, 1, 1, -1, 0};
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] > 1) {
      EXPECT_GE(got[i], want[i] - 1) << i;
      EXPECT_LE(got[i], want[i]) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
}

TEST(StepView, EmptyModelShowsHeaderRuleAndTraceId) {
  Model m = make();
  EXPECT_EQ(strip_ansi(m.View()),
            "\n"
            "Quellix  —  Benchmarking Agent\n"
            "──────────────────────────────\n"
            "\n"
            "\n"
            "trace ID: 0123456789abcdef0123456789abcdef\n"
            "\n");
  // The trace ID line is italic and in its colour; the header in the title colour.
  EXPECT_NE(m.View().find("\x1b[3;38;2;118;118;118mtrace ID: "), std::string::npos);
  EXPECT_NE(m.View().find("\x1b[38;2;103;222;249mQuellix"), std::string::npos);
  Model no_trace(std::string(kHeader), "");
  EXPECT_EQ(strip_ansi(no_trace.View()).find("trace ID"), std::string::npos);
}

TEST(StepView, StepsShowSpinnerThenDoneOrFailedWithTheirLogLines) {
  Model m = make();
  m.Apply(AppendStepMsg{1, "Running system inventory"});
  m.Apply(AppendStepMsg{2, "Running Kestrun benchmark"});
  m.Apply(AppendStepMsg{3, "Running monitoring process"});
  m.Apply(StepLogMsg{1, "CPU: 96 cores"});
  m.Apply(StepLogDebugMsg{2, "[DEBUG] [1765770000] worker started"});
  m.Apply(StepLogErrorMsg{2, "GPU 1 failed"});
  m.Apply(StepUpdateMsg{1, StepDone});
  m.Apply(StepUpdateMsg{2, StepFailed});
  m.Update(term::TickMsg{});  // a tick of someone else changes nothing
  std::string pad = std::string(75, ' ');
  auto padded = [&](std::string s) { return s + std::string(75 - term::display_width(s), ' '); };
  EXPECT_EQ(strip_ansi(m.View()),
            "\n"
            "Quellix  —  Benchmarking Agent\n"
            "──────────────────────────────\n"
            "\n"
            "  Running system inventory ✔ Done\n" +
                padded("   → CPU: 96 cores") + "\n"
                "\n"
                "  Running Kestrun benchmark ✘ Failed\n" +
                padded("   [DEBUG] [1765770000] worker started") + "\n" + padded("   ✕ GPU 1 failed") +
                "\n"
                "\n"
                "  Running monitoring process ⣾  Running...\n"
                "\n"
                "\n"
                "trace ID: 0123456789abcdef0123456789abcdef\n"
                "\n");
}

TEST(StepView, SpinnerAdvancesOnItsOwnTicksEveryHundredMilliseconds) {
  Model m = make();
  term::Cmd first = m.Init();
  auto* tick = std::get_if<term::TickCmd>(&first);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->after, std::chrono::milliseconds(100));
  m.Apply(AppendStepMsg{1, "Running Vettrix"});
  std::vector<std::string> seen;
  for (int i = 0; i < 9; ++i) {
    std::string v = strip_ansi(m.View());
    seen.push_back(v.substr(v.find("Vettrix ") + 8, 4));  // a Braille frame is 3 bytes, then the space
    term::Cmd next = m.Update(term::TickMsg{tick->id});
    ASSERT_TRUE(std::holds_alternative<term::TickCmd>(next));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ ", "⣾ "}));
}

TEST(StepView, MessagesForUnknownIdsAreDroppedAndRepeatedIdsAllChange) {
  Model m = make();
  m.Apply(StepLogMsg{0, "before any Add"});
  m.Apply(AppendStepMsg{1, "Running Kestrun benchmark"});
  m.Apply(AppendStepMsg{2, "Running Kestrun benchmark"});
  m.Apply(StepUpdateMsg{2, StepDone});
  m.Apply(StepLogMsg{9, "nobody"});
  m.Apply(StepUpdateMsg{1, 7});  // an unknown status shows no status text
  ASSERT_EQ(m.steps().size(), 2u);
  EXPECT_TRUE(m.steps()[0].logs.empty());
  std::string v = strip_ansi(m.View());
  EXPECT_EQ(v.find("before any Add"), std::string::npos);
  EXPECT_NE(v.find("  Running Kestrun benchmark \n"), std::string::npos);
  EXPECT_NE(v.find("  Running Kestrun benchmark ✔ Done\n"), std::string::npos);
}

TEST(StepView, AnErrorLineBringsTheSupportLineAndItStays) {
  Model m = make();
  m.Apply(AppendStepMsg{1, "Checking your environment"});
  m.Apply(StepLogErrorMsg{1, "nvidia-smi not found"});
  m.Apply(ErrorUpdate{true});
  m.Apply(StepUpdateMsg{1, StepDone});
  m.Apply(AppendStepMsg{2, "Running system inventory"});
  auto ls = lines_of(strip_ansi(m.View()));
  ASSERT_GE(ls.size(), 4u);  // the view ends with the support line, then an empty line
  EXPECT_EQ(ls[ls.size() - 4], "trace ID: 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ls[ls.size() - 3], std::string(kSupportLine));
  EXPECT_EQ(ls[ls.size() - 2], "");
  EXPECT_TRUE(m.isError());
}

TEST(StepView, LongLogLinesWrapInsideTheIndentedBlock) {
  Model m = make();
  m.Apply(AppendStepMsg{1, "Running Kestrun benchmark"});
  std::string words;
  while (words.size() < 100) words += "measure ";
  words.resize(100);
  m.Apply(StepLogMsg{1, words});
  auto ls = lines_of(strip_ansi(m.View()));
  std::vector<std::string> log_lines;
  for (const auto& l : ls)
    if (l.rfind("   ", 0) == 0) log_lines.push_back(l);
  ASSERT_EQ(log_lines.size(), 2u);
  for (const auto& l : log_lines) {
    EXPECT_EQ(term::display_width(l), 75) << l;
    EXPECT_NE(l[3], ' ') << "text starts at the fourth column: " << l;
  }
  EXPECT_EQ(log_lines[0].rfind("   → measure", 0), 0u);
}

TEST(StepView, HostileTextCannotReachTheTerminal) {
  Model m = make();
  m.Apply(AppendStepMsg{1, "step\x1b[2J\x07"});
  m.Apply(StepLogMsg{1, "bad \xff\xfe bytes \x1b]0;title\x07 and \x9b" "31m\r\nsecond line"});
  std::string v = m.View();
  // Only the view's own escapes remain: every ESC starts one of its SGR sequences.
  for (size_t i = v.find('\x1b'); i != std::string::npos; i = v.find('\x1b', i + 1))
    EXPECT_EQ(v.compare(i, 2, "\x1b["), 0) << "at " << i;
  EXPECT_EQ(v.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(v.find('\x07'), std::string::npos);
  EXPECT_EQ(v.find('\r'), std::string::npos);
  std::string plain = strip_ansi(v);
  EXPECT_NE(plain.find("second line"), std::string::npos);
  // Whatever the input, a line never gets wider than the log block.
  for (const auto& l : lines_of(plain)) EXPECT_LE(term::display_width(l), 75) << l;
}

TEST(StepView, CtrlCInterruptsTheAgentAndQuitMsgEndsTheProgramResultsAreKept) {
  Model m = make();
  int interrupts = 0;
  m.setInterrupt([&interrupts] { ++interrupts; });
  EXPECT_EQ(strip_ansi(m.View()).find("Stopping"), std::string::npos);
  // ctrl+c stops the agent the way SIGINT does; the view stays until the
  // agent ends it, saying that the agent is stopping. Again: again.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Update(term::KeyMsg{"ctrl+c"})));
  EXPECT_EQ(interrupts, 1);
  EXPECT_TRUE(m.stopping());
  EXPECT_NE(strip_ansi(m.View()).find("Stopping: ending the agent's child processes"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Update(term::KeyMsg{"ctrl+c"})));
  EXPECT_EQ(interrupts, 2);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Update(term::KeyMsg{"q"})));
  EXPECT_TRUE(std::holds_alternative<term::QuitCmd>(m.Update(term::Msg{std::any(Msg{QuitMsg{}})})));
  auto results = std::make_shared<BenchmarkResults>();
  results->GPUModel = "NVIDIA H100";
  m.Update(term::Msg{std::any(Msg{ResultsMsg{results}})});
  results->GPUModel = "changed by the sender later";
  ASSERT_NE(m.results(), nullptr);
  EXPECT_EQ(m.results()->GPUModel, "NVIDIA H100");
}

}  // namespace
}  // namespace agent::ui
