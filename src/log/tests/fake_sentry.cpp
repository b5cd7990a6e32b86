#include "fake_sentry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "agent/testing/paths.h"

namespace agent::log::testing {
namespace {

const std::string kFakeDir = agent::testing::fakesDir() + "/sentry";

// Installs the pinned SDK on first use (scripts/install-sentry-parser.sh).
void ensure_sdk() {
  static bool done = [] {
    std::string cmd = "bash " + agent::testing::sourcePath("scripts/install-sentry-parser.sh") + " >&2";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("installing the JavaScript SDK failed");
    return true;
  }();
  (void)done;
}

std::string run_capture(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

FakeSentry::FakeSentry(std::vector<std::string> args) {
  char tmpl[] = "/tmp/fake-sentry-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  record_ = tmpl;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"/usr/bin/python3", kFakeDir + "/envelope_server.py", "--record", record_};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  std::string line;
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake error tracker did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

FakeSentry::~FakeSentry() {
  ::close(stdin_fd_);  // the server ends when its input closes
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) ::kill(pid_, SIGKILL);
  ::unlink(record_.c_str());
}

std::string FakeSentry::dsn(const std::string& key, const std::string& prefix) const {
  return fmt::format("http://{}@127.0.0.1:{}{}/42", key, port_, prefix);
}

size_t FakeSentry::request_count() const {
  std::ifstream in(record_);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) ++n;
  return n;
}

std::vector<Json> FakeSentry::parsed_requests() const {
  ensure_sdk();
  return json_lines(run_capture("node " + shell_quote(kFakeDir + "/check_envelopes.mjs") + " envelopes " +
                                shell_quote(record_)));
}

std::vector<Json> js_parse_dsns(const std::vector<std::string>& dsns) {
  ensure_sdk();
  std::string cmd = "node " + shell_quote(kFakeDir + "/check_envelopes.mjs") + " dsn";
  for (const auto& d : dsns) cmd += " " + shell_quote(d);
  return json_lines(run_capture(cmd));
}

int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);  // bound, never listened: connections are refused
  return port;
}

}  // namespace agent::log::testing
