#pragma once
// A Unix socket that answers every connection with a scripted reply, for the
// engine client's behaviour against broken, silent or closing engines.
//
// Each accepted connection reads one request head (and a body announced by
// Content-Length), records it, then applies the reply: the bytes to send, and
// whether to keep the connection open without sending anything (a silent
// engine) until the socket is stopped.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

class ScriptedSocket {
 public:
  struct Reply {
    std::string bytes;       // sent as is, then the connection is closed
    bool silent = false;     // send nothing, keep the connection open
  };
  using Script = std::function<Reply(const std::string& request)>;

  ScriptedSocket(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path_);
    path_.copy(addr.sun_path, path_.size());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::string url() const { return "unix://" + path_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // An HTTP answer with a Content-Length.
  static std::string http(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  // An HTTP answer whose body ends with the connection.
  static std::string http_until_close(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        need = end + 4;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) need += std::stoul(req.substr(cl + 16));
      }
      if (req.size() >= need) break;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply r = script_(req);
    if (r.silent) {
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::read(c, buf, sizeof(buf)) <= 0) break;
      }
    } else {
      std::string_view out = r.bytes;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<size_t>(n));
      }
    }
    ::close(c);
  }

  std::string path_;
  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace agent::testing
