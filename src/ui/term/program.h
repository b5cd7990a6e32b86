#pragma once
// A terminal program in the model-update-view style.
//
// The program owns a model and runs its loop on the thread that calls Run:
// every message goes to the model's Update, which may answer with a command
// (quit, or a tick after a delay), and the view is redrawn from the model's
// View. Other threads reach the model only through Send.
//
// The view is drawn inline, below what the terminal showed before (no
// alternate screen), and redrawn in place; when the program ends, the whole
// last view is written once more and stays in the terminal's scroll-back,
// with the cursor below it.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "ui/term/terminal.h"
#include "util/error.h"

namespace agent::ui::term {

// A key press: "ctrl+c", "ctrl+a"..., "enter", "tab", "backspace", "esc",
// "up", "down", "left", "right", "alt+x", or the typed text itself.
struct KeyMsg {
  std::string name;
};
// A tick asked for by a command; `id` tells whose.
struct TickMsg {
  uint64_t id = 0;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
// What Update receives: the toolkit's own messages or one sent by the application.
using Msg = std::variant<KeyMsg, TickMsg, WindowSizeMsg, std::any>;

struct QuitCmd {};
struct TickCmd {
  std::chrono::milliseconds after{0};
  uint64_t id = 0;
};
using Cmd = std::variant<std::monostate, QuitCmd, TickCmd>;

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  // At most one frame per interval.
  std::chrono::milliseconds frame_interval{16};
  // Every so many frames every line is drawn again, whatever changed.
  int full_redraw_every = 10;
  // Output from elsewhere (the read end of a pipe), or -1: what arrives is
  // printed above the view, a line at a time, and stays in the terminal.
  // Read until its end or the program's; the program does not close it.
  int print_fd = -1;
};

class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Takes over the terminal and runs the loop until a quit command; the
  // terminal is put back on every way out. Call once.
  Status Run();

  // Thread-safe. Blocks until the loop has taken the message or the program
  // has ended (then the message is dropped). Before Run, waits for it.
  void Send(std::any msg);

  // Ends the loop soon, from any thread, without waiting.
  void Kill();

  bool finished() const;

  // Frames written so far (for tests and benchmarks).
  uint64_t frames() const;

 private:
  bool dispatch(const Msg& msg);  // false once the program should quit
  bool apply(const Cmd& cmd);
  Status render(bool force);
  Status render_final();
  // Carriage return and cursor up to the first line of the drawn frame.
  std::string frame_start() const;
  // frame_start, and every line of the drawn frame erased.
  std::string clear_frame() const;
  void handle_input();
  // Reads from print_fd; false at its end. With `all`, until nothing is left.
  bool read_prints(bool all);
  // Prints the complete lines read so far (with `rest`, also an unfinished
  // last line) above the view, and redraws the view below them.
  Status print_above(bool rest);
  void finish();

  Model& model_;
  ProgramOptions options_;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable taken_cv_;
  std::deque<std::any> inbox_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool finished_ = false;
  bool killed_ = false;

  // Loop-thread state.
  struct Timer {
    std::chrono::steady_clock::time_point due;
    uint64_t id;
  };
  std::vector<Timer> timers_;
  std::unique_ptr<Terminal> terminal_;
  Size size_;
  std::vector<std::string> shown_;
  std::string last_view_;
  bool dirty_ = true;
  std::chrono::steady_clock::time_point last_frame_{};
  int frames_since_full_ = 0;
  std::string input_buf_;
  std::string print_buf_;
  std::atomic<uint64_t> frames_{0};
};

// Splits raw terminal input into key names; an incomplete sequence at the end
// stays in `buf`.
std::vector<std::string> parse_keys(std::string& buf);

}  // namespace agent::ui::term
