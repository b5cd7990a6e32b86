#include "agent/testing/tls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/testing/paths.h"

extern char** environ;

namespace agent::testing {

nlohmann::json readJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json();
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

int runCommand(const std::vector<std::string>& argv) {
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

TestChain makeTestChain(const std::string& dir, const std::string& ca_dir) {
  std::vector<std::string> argv{kPython, fakesDir() + "/tls/certs.py", dir};
  if (!ca_dir.empty()) {
    argv.push_back("--ca-dir");
    argv.push_back(ca_dir);
  }
  if (runCommand(argv) != 0) throw std::runtime_error("certs.py failed");
  return TestChain{dir, readJsonFile(dir + "/manifest.json")};
}

PyServer& PyServer::operator=(PyServer&& o) noexcept {
  stop();
  pid_ = o.pid_;
  port_ = o.port_;
  record_ = std::move(o.record_);
  o.pid_ = -1;
  return *this;
}

PyServer PyServer::start(std::vector<std::string> script_and_args, std::string record) {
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

void PyServer::stop() {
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

TlsWorkspace::TlsWorkspace(const std::string& name) {
  std::string tmpl = "/tmp/" + name + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  dir_ = tmpl;
  try {
    chain_ = makeTestChain(dir_ + "/chain");
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TlsWorkspace::~TlsWorkspace() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TlsWorkspace::nextFile(const std::string& stem) {
  return dir_ + "/" + stem + std::to_string(++counter_) + ".json";
}

PyServer TlsWorkspace::serve(const nlohmann::json& routes, const std::string& cert,
                             const std::vector<std::string>& extra) {
  std::string routes_file = nextFile("routes");
  std::string record = nextFile("record");
  writeFile(routes_file, routes.dump());
  std::vector<std::string> args{fakesDir() + "/tls/server.py", "--routes", routes_file, "--record", record};
  if (!cert.empty()) args.insert(args.end(), {"--cert", chain_.path(cert), "--key", chain_.path(cert + "_key")});
  args.insert(args.end(), extra.begin(), extra.end());
  return PyServer::start(args, record);
}

PyServer TlsWorkspace::controller(const nlohmann::json& script, const std::vector<std::string>& extra) {
  std::string script_file = nextFile("script");
  std::string record = nextFile("record");
  writeFile(script_file, script.dump());
  std::vector<std::string> args{fakesDir() + "/controller/fake_controller.py", "--script", script_file, "--record",
                                record, "--cert", chain_.path("server"), "--key", chain_.path("server_key")};
  args.insert(args.end(), extra.begin(), extra.end());
  return PyServer::start(args, record);
}

}  // namespace agent::testing
