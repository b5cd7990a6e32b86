#include "ui/term/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace agent::ui::term {
namespace {

// The cursor hidden while the view is drawn in place.
constexpr char kEnter[] = "\x1b[?25l";
// Styles off, cursor shown.
constexpr char kLeave[] = "\x1b[0m\x1b[?25h";

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxSignal = 65;

// State the signal handlers read (lock-free atomics are safe there); the saved
// terminal modes are written before `g_armed` is set and read only after it
// was seen set.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_in_use{false};
std::atomic<int> g_out_fd{-1};
std::atomic<int> g_in_fd{-1};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_have_termios{false};
struct termios g_saved_termios;
struct sigaction g_old_actions[kMaxSignal];
struct sigaction g_old_winch;
std::atomic<int> g_pending_signal{0};
std::atomic<bool> g_resized{false};

void write_raw(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_now() {
  if (!g_armed.exchange(false)) return;
  write_raw(g_out_fd, kLeave, sizeof(kLeave) - 1);
  if (g_have_termios) ::tcsetattr(g_in_fd, TCSANOW, &g_saved_termios);
}

void wake() {
  int fd = g_wake_fd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void on_signal(int sig) {
  int saved_errno = errno;
  restore_now();
  g_pending_signal.store(sig);
  wake();
  // Hand the signal to whoever had it before: the default action ends the
  // process (with the terminal already put back), a handler runs as usual.
  if (sig > 0 && sig < kMaxSignal) ::sigaction(sig, &g_old_actions[sig], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void on_winch(int) {
  int saved_errno = errno;
  g_resized.store(true);
  wake();
  errno = saved_errno;
}

void at_exit_restore() { restore_now(); }

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : kCaught) {
    ::sigaction(sig, nullptr, &g_old_actions[sig]);
    // A signal the process ignores stays ignored.
    if (g_old_actions[sig].sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
  struct sigaction winch {};
  winch.sa_handler = on_winch;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &g_old_winch);
}

void remove_handlers() {
  for (int sig : kCaught) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    // Only put back what we replaced (a signal already handed on is left alone).
    if (current.sa_handler == on_signal) ::sigaction(sig, &g_old_actions[sig], nullptr);
  }
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Open(int input_fd, int output_fd, int wake_fd) {
  if (g_in_use.exchange(true)) return fail("terminal is already in use");
  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { std::atexit(at_exit_restore); });

  bool owns_input = false;
  if (input_fd >= 0 && ::isatty(input_fd) != 1) {
    input_fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    owns_input = input_fd >= 0;
  }

  g_have_termios = false;
  if (input_fd >= 0 && ::tcgetattr(input_fd, &g_saved_termios) == 0) {
    struct termios raw = g_saved_termios;
    // Keys one by one, no echo, ctrl+c as a key rather than a signal; output
    // processing stays on.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(input_fd, TCSANOW, &raw) != 0) {
      int err = errno;
      if (owns_input) ::close(input_fd);
      g_in_use.store(false);
      return fail("cannot set the terminal to raw mode: {}", std::strerror(err));
    }
    g_have_termios = true;
  }

  g_out_fd = output_fd;
  g_in_fd = input_fd;
  g_wake_fd = wake_fd;
  g_pending_signal.store(0);
  g_resized.store(false);
  g_armed.store(true);
  install_handlers();

  std::unique_ptr<Terminal> t(new Terminal(input_fd, owns_input, output_fd));
  if (auto st = t->Write(kEnter); !st) {
    t->Restore();
    return fail(st.error());
  }
  return t;
}

Terminal::Terminal(int input_fd, bool owns_input, int output_fd)
    : input_fd_(input_fd), owns_input_(owns_input), output_fd_(output_fd) {}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  if (restored_) return;
  restored_ = true;
  restore_now();
  remove_handlers();
  g_wake_fd = -1;
  if (owns_input_ && input_fd_ >= 0) ::close(input_fd_);
  g_in_use.store(false);
}

Status Terminal::Write(std::string_view data) {
  const char* p = data.data();
  size_t len = data.size();
  while (len > 0) {
    ssize_t n = ::write(output_fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      ::usleep(1000);
      continue;
    }
    if (n <= 0) return fail("write to terminal: {}", std::strerror(n < 0 ? errno : EIO));
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Size Terminal::size() const {
  struct winsize ws {};
  if (::ioctl(output_fd_, TIOCGWINSZ, &ws) == 0) return {ws.ws_col, ws.ws_row};
  return {};
}

void Terminal::RestoreNow() { restore_now(); }

int Terminal::PendingSignal() { return g_pending_signal.load(); }

bool Terminal::TakeResize() { return g_resized.exchange(false); }

}  // namespace agent::ui::term
