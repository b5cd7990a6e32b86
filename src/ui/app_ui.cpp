#include "ui/app_ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "ui/model.h"
#include "ui/term/program.h"

namespace agent::ui {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

struct UiRunner::Impl final : MessageSink {
  std::unique_ptr<Model> model;
  std::unique_ptr<term::Program> program;
  std::thread thread;

  // While the program runs, the process's standard output is a pipe whose
  // lines the program prints above the view (a printout of a test mode, a
  // console line); the view itself goes to the terminal through `terminal`.
  int terminal = -1;
  int prints = -1;

  // The one-slot hand-over: set once when the program has ended.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Error> error;
  bool finished = false;

  void deliver(Msg msg) override { program->Send(std::any(std::move(msg))); }
};

UiRunner::UiRunner() : impl_(std::make_unique<Impl>()) {}

UiRunner::~UiRunner() {
  if (started()) finish();
}

bool UiRunner::started() const { return impl_->program != nullptr; }

bool UiRunner::running() const {
  if (!started()) return false;
  std::lock_guard lock(impl_->mu);
  return !impl_->ended;
}

namespace {

// Standard output becomes a pipe; `terminal` is the terminal it was, `prints`
// the pipe's read end. False (and nothing changed) when that cannot be done.
bool divertStdout(int& terminal, int& prints) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  std::fflush(stdout);
  terminal = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (terminal < 0 || ::dup2(p[1], STDOUT_FILENO) < 0) {
    if (terminal >= 0) ::close(terminal);
    ::close(p[0]);
    ::close(p[1]);
    terminal = -1;
    return false;
  }
  ::close(p[1]);
  prints = p[0];
  // Line by line, as on the terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return true;
}

// Standard output is the terminal again; what was written to the pipe after
// the program stopped reading it follows there.
void restoreStdout(int& terminal, int& prints) {
  if (terminal < 0) return;
  std::fflush(stdout);
  ::dup2(terminal, STDOUT_FILENO);
  ::close(terminal);
  terminal = -1;
  ::fcntl(prints, F_SETFL, ::fcntl(prints, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(prints, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t off = 0; n > 0 && off < n;) {
      ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(prints);
  prints = -1;
}

}  // namespace

void UiRunner::start(std::string header, std::string trace_id) {
  if (started()) return;
  Impl& s = *impl_;
  s.model = std::make_unique<Model>(std::move(header), std::move(trace_id));
  term::ProgramOptions options;
  if (divertStdout(s.terminal, s.prints)) {
    options.output_fd = s.terminal;
    options.print_fd = s.prints;
  }
  s.program = std::make_unique<term::Program>(*s.model, options);
  SetProgram(&s);
  s.thread = std::thread([&s] {
    Status st = s.program->Run();
    // Also when the user ended the view early: nobody reads the pipe now.
    restoreStdout(s.terminal, s.prints);
    {
      std::lock_guard lock(s.mu);
      s.ended = true;
      if (!st) s.error = st.error();
    }
    s.cv.notify_all();
  });
}

UiResult UiRunner::finish() {
  Impl& s = *impl_;
  if (!started() || s.finished) return {};
  s.finished = true;
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.ended; })) {
      lock.unlock();
      s.deliver(QuitMsg{});
      lock.lock();
      s.cv.wait(lock, [&] { return s.ended; });
    }
  }
  s.thread.join();
  SetProgram(nullptr);
  UiResult result;
  result.results = s.model->results();
  {
    std::lock_guard lock(s.mu);
    result.error = s.error;
  }
  return result;
}

void RestoreTerminalNow() { term::Terminal::RestoreNow(); }

void PrintUiResult(const UiResult& result) {
  if (result.error) std::fprintf(stderr, "ui error: %s\n", result.error->message().c_str());
  if (result.results) {
    std::string page =
        RenderBenchmarkResults(*result.results, config::build().portal_url, PageWidth(STDOUT_FILENO));
    std::fwrite(page.data(), 1, page.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace agent::ui
