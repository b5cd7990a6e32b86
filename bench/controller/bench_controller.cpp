// Controller loop cost: per action one next-action request and one result
// submission over HTTPS, through the production client, beside a Python
// `requests` session making the same two requests against the same local
// controller, in interleaved rounds of the same run.
//
// Both sides run as their own processes and report the CPU time of their whole
// process (every thread) over the loop alone; both trust the system store plus
// the test root (the agent through its build's extra bundle, Python through one
// file holding the system bundle and that root). The controller is a separate
// process with TCP_NODELAY on every connection, so no side waits on Nagle's
// algorithm and delayed ACKs; it counts connections and TLS handshakes.
//
// The agent opens a fresh connection for every POST (a result is never sent
// twice), so its handshakes are POSTs + 1; Python reuses one connection.
//
// The controller's own CPU per action is shown for each client too (clock
// ticks of /proc, 10 ms), what a handshake per POST costs the other end.
//
//   bench_controller [actions] [rounds]
//   bench_controller --client PORT ROOT PIN ACTIONS   (one agent round; JSON line)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/testing/paths.h"
#include "agent/testing/tls.h"
#include "controller/prod.h"
#include "log/log.h"
#include "util/process.h"

namespace {

using namespace agent;

// Counters the controller process keeps in memory shared with the bench.
struct Counters {
  std::atomic<long> connections{0};
  std::atomic<long> handshakes{0};
  std::atomic<long> requests{0};
};

// A keep-alive HTTPS server answering every GET with a no-op next action and
// every POST with an empty success envelope. Runs in its own process.
[[noreturn]] void serveForever(int listen_fd, const std::string& cert, const std::string& key, Counters* counters) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the server certificate\n");
    _exit(1);
  }
  for (;;) {
    int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    counters->connections.fetch_add(1);
    std::thread([ctx, c, counters] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        counters->handshakes.fetch_add(1);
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
          counters->requests.fetch_add(1);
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
    }).detach();
  }
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One agent round in this process: the production client, system store plus `root`.
int runClient(int port, const std::string& root, const std::string& pin, int n) {
  log::SetLogger(std::make_unique<log::AppLogger>("prod", "bench", 0, 0, true));
  controller::ClientState st;
  st.Client = controller::CreateHTTPClientWithPinning(pin, root);
  st.Endpoint = "https://localhost:" + std::to_string(port);
  st.APIKey = "bench-key";
  st.Timeout = std::chrono::seconds(30);
  auto client = st.Client;
  controller::BackendCommProd prod(std::move(st));

  models::ActionResult result;
  result.State = "completed";
  result.BenchmarkID = "noop";
  auto t0 = std::chrono::steady_clock::now();
  double c0 = processCpuSeconds();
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
  double cpu = processCpuSeconds() - c0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s\n", nlohmann::json({{"seconds", wall}, {"cpu_seconds", cpu}, {"handshakes", client->handshakes()}})
                          .dump()
                          .c_str());
  return 0;
}

struct Round {
  double cpu_ms_per_action = 0;
  double actions_per_s = 0;
  long handshakes = 0;  // as the controller counted them
  double server_ms_per_action = 0;  // the controller's CPU for this client
};

// CPU seconds of a process so far (all its threads), from /proc.
double procCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--client") {
    return runClient(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char tmpl[] = "/tmp/bench_controller.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto chain = testing::makeTestChain(dir + "/chain");

  // Python trusts what the agent trusts: the system bundle and the test root.
  const std::string both = dir + "/system-plus-root.pem";
  {
    std::ifstream sys("/etc/ssl/certs/ca-certificates.crt");
    std::ifstream root(chain.path("root"));
    std::ofstream out(both);
    out << sys.rdbuf() << "\n" << root.rdbuf();
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto* counters = static_cast<Counters*>(
      mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (counters) Counters();
  pid_t server = fork();
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(1);
    serveForever(fd, chain.path("server"), chain.path("server_key"), counters);
  }
  close(fd);

  std::vector<Round> agent_rounds, py_rounds;
  int status = 0;
  auto runSide = [&](bool agent_side) -> bool {
    long hs0 = counters->handshakes.load();
    double s0 = procCpuSeconds(server);
    std::vector<std::string> argv;
    if (agent_side) {
      argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--client", std::to_string(port), chain.path("root"), chain.pin("leaf"),
              std::to_string(n)};
    } else {
      argv = {testing::kPython, testing::sourcePath("bench/controller/peer_requests.py"), std::to_string(port), both,
              std::to_string(n)};
    }
    auto r = proc::run({.argv = argv, .timeout = std::chrono::minutes(10)});
    if (!r || !r->success()) {
      std::fprintf(stderr, "%s round failed: %s\n", agent_side ? "agent" : "python",
                   r ? r->err.c_str() : r.error().message().c_str());
      return false;
    }
    auto j = nlohmann::json::parse(r->out);
    Round rd;
    rd.cpu_ms_per_action = 1000 * j["cpu_seconds"].get<double>() / n;
    rd.actions_per_s = n / j["seconds"].get<double>();
    rd.handshakes = counters->handshakes.load() - hs0;
    rd.server_ms_per_action = 1000 * (procCpuSeconds(server) - s0) / n;
    (agent_side ? agent_rounds : py_rounds).push_back(rd);
    return true;
  };
  for (int i = 0; i < rounds && status == 0; ++i) {
    // Alternate which side goes first so that neither always meets a warmer machine.
    bool agent_first = i % 2 == 0;
    if (!runSide(agent_first) || !runSide(!agent_first)) status = 1;
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);

  if (status == 0) {
    auto col = [](const std::vector<Round>& v, double Round::*m) {
      std::vector<double> out;
      for (const auto& r : v) out.push_back(r.*m);
      return out;
    };
    std::printf("controller loop, %d no-op actions (GET next + POST result each), TLS 1.3 on loopback, %d rounds\n",
                n, rounds);
    std::printf("  CPU per action is the whole client process (every thread) over the loop; median of the rounds\n");
    std::printf("  %-22s %14s %12s %12s %18s\n", "", "CPU ms/action", "actions/s", "handshakes",
                "controller ms/act");
    double a_cpu = median(col(agent_rounds, &Round::cpu_ms_per_action));
    double p_cpu = median(col(py_rounds, &Round::cpu_ms_per_action));
    std::printf("  %-22s %14.3f %12.0f %12ld %18.3f\n", "agent (libcurl)", a_cpu,
                median(col(agent_rounds, &Round::actions_per_s)), agent_rounds.back().handshakes,
                median(col(agent_rounds, &Round::server_ms_per_action)));
    std::printf("  %-22s %14.3f %12.0f %12ld %18.3f\n", "python requests", p_cpu,
                median(col(py_rounds, &Round::actions_per_s)), py_rounds.back().handshakes,
                median(col(py_rounds, &Round::server_ms_per_action)));
    std::ostringstream per;
    for (size_t i = 0; i < agent_rounds.size(); ++i) {
      per << (i ? " " : "") << fmt::format("{:.2f}", agent_rounds[i].cpu_ms_per_action / py_rounds[i].cpu_ms_per_action);
    }
    std::printf("  CPU per action agent/python: %.2fx (rounds: %s)   goal: <= 4x\n", a_cpu / p_cpu, per.str().c_str());
    bool hs_ok = std::all_of(agent_rounds.begin(), agent_rounds.end(), [&](const Round& r) { return r.handshakes == n + 1; });
    std::printf("  agent handshakes per round: %ld (goal: POSTs + 1 = %d, one fresh connection per POST)%s\n",
                agent_rounds.back().handshakes, n + 1, hs_ok ? "" : "  MISMATCH");
  }
  std::filesystem::remove_all(dir);
  return status;
}
