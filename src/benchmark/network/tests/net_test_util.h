#pragma once
// Helpers of the network tests: free loopback ports, a recording error
// tracker, and a look at which iperf3 processes are alive.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::network::testing {

// A TCP port nothing listens on right now (the kernel's choice, released again).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A socket listening on 127.0.0.1:port (or a kernel-chosen port when 0).
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Living (not zombie) iperf3 processes whose arguments include `needle`.
inline std::vector<int> iperfProcesses(const std::string& needle) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read (the read fails with ESRCH, which a
    // std::ifstream turns into an exception): it is then simply not listed.
    const std::string line = fs::read_file((entry.path() / "stat").string()).value_or("");
    auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z') continue;
    const std::string args = fs::read_file((entry.path() / "cmdline").string()).value_or("");
    std::vector<std::string> argv;
    for (auto piece : strings::split(args, std::string_view("\0", 1))) argv.emplace_back(piece);
    bool is_iperf = false, has_needle = false;
    for (const auto& a : argv) {
      if (a == "iperf3" || strings::ends_with(a, "/iperf3")) is_iperf = true;
      if (a == needle) has_needle = true;
    }
    if (is_iperf && has_needle) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Waits a moment for processes to go (a killed child is reaped asynchronously).
inline std::vector<int> iperfProcessesAfterSettling(const std::string& needle) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    auto pids = iperfProcesses(needle);
    if (pids.empty() || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Report {
  std::string error;
  log::Tags tags;
};

// Keeps what the logger hands the error tracker.
class RecordingTracker : public log::Tracker {
 public:
  void LogEntry(const std::string& level, const std::string& message, const log::Tags&,
                const std::string&) override {
    entries.push_back(level + " " + message);
  }
  void CaptureError(const agent::Error& err, const log::Tags& tags, const std::string&) override {
    reports.push_back({err.message(), tags});
  }
  void SetTransactionTag(const std::string&, const std::string&) override {}
  void FinishTransaction() override {}
  bool TransactionOpen() const override { return false; }
  std::string TraceHeader() const override { return {}; }
  bool Flush(std::chrono::milliseconds) override { return true; }

  std::vector<std::string> entries;
  std::vector<Report> reports;
};

// Installs a fresh logger with a recording tracker; returns the tracker.
inline RecordingTracker* installRecordingLogger() {
  config::settings().Mode = "test";
  config::settings().PlainOutput = false;
  auto tracker = std::make_unique<RecordingTracker>();
  RecordingTracker* raw = tracker.get();
  log::SetTracker(std::move(tracker));
  log::InstallErrorHandlerState("trace", "test");
  log::InstallReporter("test");
  log::SetLogger(std::make_unique<log::AppLogger>("test", "trace", 0, 0, true));
  return raw;
}

}  // namespace agent::network::testing
