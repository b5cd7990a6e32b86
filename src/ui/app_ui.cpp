#include "ui/app_ui.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ui/model.h"
#include "ui/term/program.h"

namespace agent::ui {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

struct UiRunner::Impl final : MessageSink {
  std::unique_ptr<Model> model;
  std::unique_ptr<term::Program> program;
  std::thread thread;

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

void UiRunner::start(std::string header, std::string trace_id) {
  if (started()) return;
  Impl& s = *impl_;
  s.model = std::make_unique<Model>(std::move(header), std::move(trace_id));
  s.program = std::make_unique<term::Program>(*s.model);
  SetProgram(&s);
  s.thread = std::thread([&s] {
    Status st = s.program->Run();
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

void PrintUiResult(const UiResult& result) {
  if (result.error) std::fprintf(stderr, "ui error: %s\n", result.error->message().c_str());
  if (result.results) {
    std::string page = RenderBenchmarkResults(*result.results);
    std::fwrite(page.data(), 1, page.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace agent::ui
