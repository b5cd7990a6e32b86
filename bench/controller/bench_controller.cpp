// Controller loop overhead: per action one next-action request and one result
// submission over HTTPS, through the production client, beside a Python
// `requests` session making the same two requests against the same local
// controller in the same run. Prints actions per second, client CPU time per
// action, the ratios, and the TLS handshakes the client made.
//
// The local controller is a small OpenSSL server in this process (its own
// threads); the agent side's CPU time is that of the client thread alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/testing/paths.h"
#include "agent/testing/tls.h"
#include "backend/prod.h"
#include "log/log.h"
#include "util/process.h"

namespace {

using namespace agent;

// A keep-alive HTTPS server answering every GET with a no-op next action and
// every POST with an empty success envelope.
class LocalController {
 public:
  LocalController(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load the server certificate\n");
      std::exit(1);
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LocalController() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::thread([this, c] { serve(c); }).detach();
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[16384];
      for (;;) {
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buf.append(chunk, static_cast<size_t>(n));
        }
        size_t body_len = 0;
        std::string head = buf.substr(0, head_end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto p = head.find("content-length:"); p != std::string::npos) body_len = std::stoul(head.substr(p + 15));
        while (buf.size() < head_end + 4 + body_len) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buf.append(chunk, static_cast<size_t>(n));
        }
        const bool get = buf.starts_with("GET ");
        buf.erase(0, head_end + 4 + body_len);
        static const std::string kNext =
            R"({"meta":{"code":0,"url":"/next","message":"OK","timestamp":"t","args":[],"kwargs":{}},)"
            R"("data":{"next_action":"noop","action_args":[],"benchmark_id":"noop","keyword_args":{}}})";
        static const std::string kDone =
            R"({"meta":{"code":0,"url":"/complete","message":"OK","timestamp":"t","args":[],"kwargs":{}},"data":null})";
        const std::string& body = get ? kNext : kDone;
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        if (SSL_write(ssl, resp.data(), static_cast<int>(resp.size())) <= 0) break;
      }
    }
  done:
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/bench_controller.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto chain = testing::makeTestChain(dir + "/chain");
  log::SetLogger(std::make_unique<log::AppLogger>("prod", "bench", 0, 0, true));
  int status = 0;
  {
    LocalController server(chain.path("server"), chain.path("server_key"));

    backend::ClientState st;
    st.Client = backend::CreateHTTPClientWithPinning(chain.pin("leaf"), chain.path("root"));
    st.Endpoint = "https://localhost:" + std::to_string(server.port());
    st.APIKey = "bench-key";
    st.Timeout = std::chrono::seconds(30);
    auto client = st.Client;
    backend::BackendCommProd prod(std::move(st));

    models::ActionResult result;
    result.State = "completed";
    result.BenchmarkID = "noop";
    auto t0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_seconds();
    for (int i = 0; i < n; ++i) {
      auto next = prod.GetNextAction();
      if (!next) {
        std::fprintf(stderr, "next action: %s\n", next.error().message().c_str());
        return 1;
      }
      result.ActionName = next->NextAction;
      result.StartTime = result.EndTime = std::chrono::system_clock::now();
      if (auto s = prod.SubmitActionResult(1, result); !s) {
        std::fprintf(stderr, "submit: %s\n", s.error().message().c_str());
        return 1;
      }
    }
    double agent_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double agent_cpu = thread_cpu_seconds() - c0;

    auto peer = proc::run({.argv = {testing::kPython, testing::sourcePath("bench/controller/peer_requests.py"),
                                    std::to_string(server.port()), chain.path("root"), std::to_string(n)},
                           .timeout = std::chrono::minutes(10)});
    if (!peer || !peer->success()) {
      std::fprintf(stderr, "python peer failed: %s\n", peer ? peer->err.c_str() : peer.error().message().c_str());
      status = 1;
    } else {
      auto pj = nlohmann::json::parse(peer->out);
      double py_s = pj["seconds"], py_cpu = pj["cpu_seconds"];
      std::printf("controller loop, %d no-op actions (GET next + POST result each), TLS 1.3 on loopback\n", n);
      std::printf("  %-22s %10s %18s\n", "", "actions/s", "CPU ms/action");
      std::printf("  %-22s %10.0f %18.3f\n", "agent (libcurl)", n / agent_s, 1000 * agent_cpu / n);
      std::printf("  %-22s %10.0f %18.3f\n", "python requests", n / py_s, 1000 * py_cpu / n);
      std::printf("  rate ratio agent/python: %.2fx   CPU ratio python/agent: %.2fx   (goal: >= 3x)\n",
                  py_s / agent_s, py_cpu / agent_cpu);
      std::printf("  agent TLS handshakes: %zu (goal: 1)\n", client->handshakes());
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
