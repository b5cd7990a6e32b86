#pragma once
// The terminal a program draws its view on, inline: raw key input and a
// hidden cursor, always put back, also when the process is stopped by a
// signal, crashes or exits without ending the program.

#include <memory>
#include <string_view>

#include "util/error.h"

namespace agent::ui::term {

struct Size {
  int width = 0;   // 0 when unknown
  int height = 0;  // 0 when unknown
};

class Terminal {
 public:
  // Takes over the terminal: raw mode on `input_fd` when it is a terminal (or
  // on /dev/tty when it is not; -1 gives no input at all), the cursor hidden
  // on `output_fd`. Only one terminal can be
  // taken over at a time. `wake_fd` (an eventfd, or -1) is written to when a
  // signal arrives or the window size changes.
  static Result<std::unique_ptr<Terminal>> Open(int input_fd, int output_fd, int wake_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Puts the terminal back (cursor, styles, input mode); idempotent.
  void Restore();

  // Writes everything or fails (a terminal that went away).
  Status Write(std::string_view data);

  Size size() const;
  // The descriptor keys are read from, or -1.
  int input_fd() const { return input_fd_; }

  // Puts a taken-over terminal back at once, from any thread, without waiting
  // for its program (async-signal-safe); the program's own Restore then does
  // nothing more than unhook.
  static void RestoreNow();

  // A signal that stopped the program (terminal already put back), or 0.
  static int PendingSignal();
  // True once after each window size change.
  static bool TakeResize();

 private:
  Terminal(int input_fd, bool owns_input, int output_fd);

  int input_fd_;
  bool owns_input_;
  int output_fd_;
  bool restored_ = false;
};

}  // namespace agent::ui::term
