// The program loop on a real pseudo-terminal: terminal take-over and
// restore, keys, ticks, blocking sends, inline redraws and what stays on the
// screen.

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pty.h"
#include "screen.h"
#include "ui/term/program.h"
#include "ui/term/width.h"

namespace agent::ui::term {
namespace {

using namespace std::chrono_literals;
using testing::Pty;
using testing::Screen;

constexpr char kAltScreenOn[] = "\x1b[?1049h";
constexpr char kCursorHidden[] = "\x1b[?25l";
constexpr char kCursorShown[] = "\x1b[?25h";

// Counts ticks and shows the lines it was sent.
class Lines final : public Model {
 public:
  Cmd Init() override { return TickCmd{10ms, 7}; }
  Cmd Update(const Msg& msg) override {
    if (auto* k = std::get_if<KeyMsg>(&msg)) {
      keys.push_back(k->name);
      if (k->name == "ctrl+c") return QuitCmd{};
    } else if (auto* t = std::get_if<TickMsg>(&msg)) {
      if (t->id == 7 && ++ticks < 5) return TickCmd{10ms, 7};
    } else if (auto* w = std::get_if<WindowSizeMsg>(&msg)) {
      width = w->width;
    } else if (auto* a = std::get_if<std::any>(&msg)) {
      if (auto* s = std::any_cast<std::string>(a)) {
        if (*s == "quit") return QuitCmd{};
        if (*s == "clear") {
          text.clear();
        } else {
          text.push_back(*s);
        }
      }
    }
    return {};
  }
  std::string View() const override {
    std::string v = "header\n";
    for (const auto& t : text) v += t + "\n";
    return v;
  }
  std::vector<std::string> keys;
  std::vector<std::string> text;
  std::atomic<int> ticks{0};
  std::atomic<int> width{0};
};

struct Running {
  Pty pty;
  Lines model;
  Program program;
  Status result;
  std::thread thread;
  explicit Running(int cols = 100, int rows = 40)
      : pty(cols, rows), program(model, ProgramOptions{pty.follower(), pty.follower()}) {
    thread = std::thread([this] { result = program.Run(); });
  }
  ~Running() {
    program.Kill();
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
};

TEST(Program, TakesOverTheTerminalAndPutsItBack) {
  Running r;
  termios before{};
  ASSERT_TRUE(r.pty.wait_for("header", 10s));
  std::string out = r.pty.output();
  EXPECT_EQ(out.find(kAltScreenOn), std::string::npos) << "drawn inline, not on the alternate screen";
  EXPECT_NE(out.find(kCursorHidden), std::string::npos);
  termios raw{};
  ASSERT_EQ(tcgetattr(r.pty.follower(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode while running";

  r.pty.type("\x03");  // ctrl+c quits
  r.join();
  EXPECT_TRUE(r.result.has_value());
  ASSERT_TRUE(r.pty.wait_for(kCursorShown, 10s));
  out = r.pty.output();
  EXPECT_GT(out.rfind(kCursorShown), out.rfind(kCursorHidden));
  ASSERT_EQ(tcgetattr(r.pty.follower(), &before), 0);
  EXPECT_NE(before.c_lflag & ICANON, 0u) << "input mode restored";
  EXPECT_NE(before.c_lflag & ECHO, 0u);
  EXPECT_EQ(r.model.keys, std::vector<std::string>{"ctrl+c"});
  EXPECT_EQ(r.model.width.load(), 100);
}

TEST(Program, TicksArriveAndSendsAreAppliedInOrder) {
  Running r;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) r.program.Send(std::string(1, static_cast<char>('a' + t)) + std::to_string(i));
    });
  for (auto& s : senders) s.join();
  // Every Send returned: each message was taken.
  r.program.Send(std::string("last"));
  ASSERT_TRUE(r.pty.wait_for("last", 10s));
  // Five 10 ms ticks; up to 30 s for a loaded machine.
  for (int i = 0; i < 6000 && r.model.ticks.load() < 5; ++i) std::this_thread::sleep_for(5ms);
  r.program.Send(std::string("quit"));
  r.join();
  EXPECT_GE(r.model.ticks.load(), 5);
  ASSERT_EQ(r.model.text.size(), 101u);
  for (int t = 0; t < 4; ++t) {
    int next = 0;
    for (const auto& s : r.model.text)
      if (s[0] == 'a' + t) {
        EXPECT_EQ(s.substr(1), std::to_string(next++));
      }
    EXPECT_EQ(next, 25);
  }
}

TEST(Program, SendBlocksUntilTakenAndReturnsOnceTheProgramHasEnded) {
  Pty pty;
  Lines model;
  Program program(model, ProgramOptions{pty.follower(), pty.follower()});
  std::atomic<bool> returned{false};
  std::thread early([&] {
    program.Send(std::string("early"));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "nobody took the message yet";
  Status result;
  std::thread loop([&] { result = program.Run(); });
  early.join();
  EXPECT_TRUE(returned.load());
  pty.type("\x03");
  loop.join();
  EXPECT_TRUE(program.finished());
  program.Send(std::string("after the end"));  // returns at once, dropped
  EXPECT_EQ(model.text, std::vector<std::string>{"early"});
}

// What the terminal shows (history and screen), once it shows `expected` or
// after a generous deadline: a frame may reach the pty in pieces.
std::vector<std::string> shownEventually(const Pty& pty, int cols, int rows, const std::vector<std::string>& expected) {
  std::vector<std::string> shown;
  for (int i = 0; i < 1000 && shown != expected; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    Screen screen(cols, rows);
    screen.feed(pty.output());
    shown = screen.all();
  }
  return shown;
}

// Sends a message and waits until the terminal shows `seen` after `mark`.
void sendAndWait(Running& r, const std::string& msg, const std::string& seen) {
  size_t mark = r.pty.output().size();
  r.program.Send(msg);
  ASSERT_TRUE(r.pty.wait_for(seen, 10s, mark)) << msg;
}

TEST(Program, RedrawsInPlaceBelowEarlierOutputAndLeavesTheLastViewBehind) {
  Pty pty(40, 10);
  // What the shell showed before the agent started stays above the view.
  std::string before = "$ agent fingerprint\r\n";
  ASSERT_EQ(::write(pty.follower(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ASSERT_TRUE(pty.wait_for("fingerprint", 10s));
  Lines model;
  Program program(model, ProgramOptions{pty.follower(), pty.follower()});
  std::thread loop([&] { (void)program.Run(); });

  ASSERT_TRUE(pty.wait_for("header", 10s));
  for (const char* line : {"one", "two", "three"}) {
    size_t mark = pty.output().size();
    program.Send(std::string(line));
    ASSERT_TRUE(pty.wait_for(line, 10s, mark));
  }
  // A shorter view leaves no trace of the longer one.
  size_t mark = pty.output().size();
  program.Send(std::string("clear"));
  program.Send(std::string("four"));
  ASSERT_TRUE(pty.wait_for("four", 10s, mark));
  std::string frame = pty.output().substr(mark);
  EXPECT_EQ(frame.find("header"), std::string::npos) << "unchanged lines are not drawn again";
  EXPECT_EQ(frame.find("\x1b[2J"), std::string::npos) << "no full clear on redraw";

  std::vector<std::string> expected = {"$ agent fingerprint", "header", "four"};
  EXPECT_EQ(shownEventually(pty, 40, 10, expected), expected);

  program.Send(std::string("quit"));
  loop.join();
  ASSERT_TRUE(pty.wait_for(kCursorShown, 10s));
  Screen after(40, 10);
  after.feed(pty.output());
  EXPECT_EQ(after.all(), (std::vector<std::string>{"$ agent fingerprint", "header", "four"}));
  // The cursor waits below the view, at the start of a line, for what comes next.
  EXPECT_EQ(after.cursor_row(), 3);
  EXPECT_EQ(after.cursor_col(), 0);
  EXPECT_EQ(after.unknown(), std::vector<std::string>{});
}

TEST(Program, OutputFromElsewhereIsPrintedAboveTheViewAndStays) {
  Pty pty(40, 10);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Lines model;
  ProgramOptions options{pty.follower(), pty.follower()};
  options.print_fd = p[0];
  Program program(model, options);
  std::thread loop([&] { (void)program.Run(); });
  ASSERT_TRUE(pty.wait_for("header", 10s));
  size_t mark = pty.output().size();
  program.Send(std::string("step"));
  ASSERT_TRUE(pty.wait_for("step", 10s, mark));

  // Two lines in pieces, then an unfinished one: whole lines go above the
  // view as they complete; the rest when the program ends.
  auto put = [&](const std::string& text) {
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  mark = pty.output().size();
  put("Results:\n{\"a\"");
  ASSERT_TRUE(pty.wait_for("Results:", 10s, mark));
  mark = pty.output().size();
  put(": 1}\n");
  ASSERT_TRUE(pty.wait_for("1}", 10s, mark));
  // The view is drawn again below, a frame later.
  std::vector<std::string> expected = {"Results:", "{\"a\": 1}", "header", "step"};
  EXPECT_EQ(shownEventually(pty, 40, 10, expected), expected);

  put("no line feed");
  program.Send(std::string("quit"));
  loop.join();
  ::close(p[1]);
  ::close(p[0]);
  ASSERT_TRUE(pty.wait_for(kCursorShown, 10s));
  Screen after(40, 10);
  after.feed(pty.output());
  EXPECT_EQ(after.all(),
            (std::vector<std::string>{"Results:", "{\"a\": 1}", "no line feed", "header", "step"}));
  EXPECT_EQ(after.unknown(), std::vector<std::string>{});
}

TEST(Program, LongLinesAreCutToTheWindowAndTallViewsEndComplete) {
  Running r(30, 5);
  ASSERT_TRUE(r.pty.wait_for("header", 10s));
  sendAndWait(r, std::string(80, 'x') + "TAIL", "xxxxx");
  for (int i = 0; i < 6; ++i) sendAndWait(r, "row" + std::to_string(i), "row" + std::to_string(i));
  std::string out = r.pty.output();
  EXPECT_EQ(out.find("TAIL"), std::string::npos);
  EXPECT_EQ(out.find(std::string(31, 'x')), std::string::npos);
  // While running, the window shows the end of the view.
  std::vector<std::string> expected = {"row1", "row2", "row3", "row4", "row5"};
  std::vector<std::string> visible;
  for (int i = 0; i < 1000 && visible != expected; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    Screen running(30, 5);
    running.feed(r.pty.output());
    visible = running.visible();
  }
  EXPECT_EQ(visible, expected);

  // At the end the whole view is written out: what does not fit scrolls into
  // the history, the long line wraps rather than being cut.
  r.program.Send(std::string("quit"));
  r.join();
  ASSERT_TRUE(r.pty.wait_for(kCursorShown, 10s));
  Screen after(30, 5);
  after.feed(r.pty.output());
  std::string x80(80, 'x');
  EXPECT_EQ(after.all(), (std::vector<std::string>{"header", x80.substr(0, 30), x80.substr(30, 30),
                                                    x80.substr(60) + "TAIL", "row0", "row1", "row2", "row3", "row4",
                                                    "row5"}));
  EXPECT_EQ(after.unknown(), std::vector<std::string>{});
}

TEST(Program, WindowSizeChangesReachTheModel) {
  Running r(100, 40);
  ASSERT_TRUE(r.pty.wait_for("header", 10s));
  r.pty.resize(50, 20);
  ::raise(SIGWINCH);  // the test process is not the pty's foreground group
  for (int i = 0; i < 200 && r.model.width.load() != 50; ++i) {
    r.program.Send(std::string("x"));
    std::this_thread::sleep_for(5ms);
  }
  r.program.Send(std::string("quit"));
  r.join();
  EXPECT_EQ(r.model.width.load(), 50);
}

// A child process that runs a program on the pty and is then stopped by a
// signal: the terminal must be put back before it dies.
#if defined(__SANITIZE_THREAD__)
#define AGENT_NO_FORK_TESTS 1
#endif
TEST(Program, ASignalThatEndsTheProcessRestoresTheTerminalFirst) {
#ifdef AGENT_NO_FORK_TESTS
  GTEST_SKIP() << "threads after fork are not supported under the thread sanitizer";
#endif
  for (int sig : {SIGTERM, SIGABRT}) {
    Pty pty;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Lines model;
      Program program(model, ProgramOptions{pty.follower(), pty.follower()});
      std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        if (sig == SIGABRT) std::abort();  // a failure, as an uncaught exception ends
        ::kill(::getpid(), sig);
      });
      (void)program.Run();
      killer.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    ASSERT_TRUE(pty.wait_for(kCursorShown, 10s)) << "signal " << sig;
    std::string out = pty.output();
    EXPECT_GT(out.rfind(kCursorShown), out.rfind(kCursorHidden));
    termios t{};
    ASSERT_EQ(tcgetattr(pty.follower(), &t), 0);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
  }
}

}  // namespace
}  // namespace agent::ui::term
