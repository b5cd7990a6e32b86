#pragma once
// A pseudo-terminal for tests: the program under test gets the follower side
// as its terminal; a reader thread collects what it draws from the leader side.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace agent::ui::testing {

class Pty {
 public:
  Pty(int cols = 100, int rows = 40);
  ~Pty();
  int follower() const { return follower_; }

  void resize(int cols, int rows);
  // Types into the terminal (what a user's keys send).
  void type(const std::string& bytes);
  // Everything written to the terminal so far.
  std::string output() const;
  // Waits until `needle` appeared at or after `from`, or the time is up.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, size_t from = 0) const;

 private:
  int leader_ = -1;
  int follower_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

}  // namespace agent::ui::testing
