#pragma once
// Test helpers: generated certificate chains and the scriptable loopback
// server of tests/fakes/tls (server.py) or any Python fake built on it.
//
//   auto chain = agent::testfakes::MakeTestChain(dir);          // certs.py
//   auto srv = agent::testfakes::PyServer::Start({script, "--routes", f, ...});
//   srv.port(); srv.record();   // {"connections", "handshakes", "requests": [...]}
//
// The server prints "READY <port>" when listening; Start waits for that line
// (20 s at most) and the destructor stops the server (SIGTERM, then SIGKILL).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace agent::testfakes {

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string FakesDir() { return std::string(AGENT_SOURCE_DIR) + "/tests/fakes"; }

inline nlohmann::json ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json();
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Runs a command to completion (its standard output discarded); returns its exit status (-1 on spawn failure).
inline int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct TestChain {
  std::string dir;
  nlohmann::json manifest;
  std::string path(const std::string& key) const { return manifest.at(key).get<std::string>(); }
  std::string pin(const std::string& which) const { return manifest.at("pins").at(which).get<std::string>(); }
};

// root -> intermediate -> leaf (localhost, 127.0.0.1) plus expired, wrong-host and
// untrusted variants; see certs.py for the file names.
inline TestChain MakeTestChain(const std::string& dir, const std::string& ca_dir = {}) {
  std::vector<std::string> argv{kPython, FakesDir() + "/tls/certs.py", dir};
  if (!ca_dir.empty()) {
    argv.push_back("--ca-dir");
    argv.push_back(ca_dir);
  }
  if (RunCommand(argv) != 0) throw std::runtime_error("certs.py failed");
  return TestChain{dir, ReadJsonFile(dir + "/manifest.json")};
}

class PyServer {
 public:
  PyServer() = default;
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;
  PyServer(PyServer&& o) noexcept { *this = std::move(o); }
  PyServer& operator=(PyServer&& o) noexcept {
    stop();
    pid_ = o.pid_;
    port_ = o.port_;
    record_ = std::move(o.record_);
    o.pid_ = -1;
    return *this;
  }
  ~PyServer() { stop(); }

  // argv after the interpreter: the script and its arguments. `record` is the
  // record file the script was told to write (for record()).
  static PyServer Start(std::vector<std::string> script_and_args, std::string record = {}) {
    std::vector<std::string> argv{kPython};
    argv.insert(argv.end(), script_and_args.begin(), script_and_args.end());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    PyServer s;
    s.record_ = std::move(record);
    int rc = posix_spawn(&s.pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      s.pid_ = -1;
      throw std::runtime_error("cannot start " + argv[1]);
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!line.starts_with("READY")) throw std::runtime_error("server did not start: " + line);
    std::string rest = line.substr(5, line.find('\n') - 5);
    s.port_ = std::atoi(rest.c_str());
    return s;
  }

  int port() const { return port_; }
  nlohmann::json record() const { return ReadJsonFile(record_); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string record_;
};

}  // namespace agent::testfakes
