#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace agent::ui::testing {

Pty::Pty(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::openpty(&leader_, &follower_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(leader_, F_SETFD, FD_CLOEXEC);
  ::fcntl(follower_, F_SETFD, FD_CLOEXEC);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  reader_ = std::thread([this] {
    struct pollfd p[2] = {{leader_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) > 0) {
      if (p[0].revents & POLLIN) {
        char buf[4096];
        ssize_t n = ::read(leader_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          out_.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (p[1].revents || (p[0].revents & (POLLHUP | POLLERR))) break;
    }
  });
}

Pty::~Pty() {
  char c = 0;
  ssize_t n = ::write(stop_pipe_[1], &c, 1);
  (void)n;
  reader_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(follower_);
  ::close(leader_);
}

void Pty::resize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(leader_, TIOCSWINSZ, &ws);
}

void Pty::type(const std::string& bytes) {
  ssize_t n = ::write(leader_, bytes.data(), bytes.size());
  (void)n;
}

std::string Pty::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Pty::wait_for(const std::string& needle, std::chrono::milliseconds limit, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (out_.size() > from && out_.find(needle, from) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace agent::ui::testing
