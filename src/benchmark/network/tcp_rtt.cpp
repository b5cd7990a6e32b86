#include "benchmark/network/tcp_rtt.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "benchmark/network/iperf.h"
#include "log/log.h"
#include "util/format.h"

namespace agent::network {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return fail("address {}: {}", address, why); };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) return bad("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// A lookup that may outlive the caller's patience: the resolver has no time
// limit of its own, so it runs on a detached thread that owns its share.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  AddrList result;
};

Result<AddrList> resolve(const HostPort& hp, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc == 0) return AddrList(res);
  if (rc != EAI_NONAME) return fail("dial tcp: lookup {}: {}", hp.host, ::gai_strerror(rc));

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, hp] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &h, &found);
    std::lock_guard lock(lookup->mu);
    lookup->rc = code;
    lookup->result.reset(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return fail("dial tcp: lookup {}: i/o timeout", hp.host);
  }
  if (lookup->rc != 0) {
    const char* why = lookup->rc == EAI_NONAME ? "no such host" : ::gai_strerror(lookup->rc);
    return fail("dial tcp: lookup {}: {}", hp.host, why);
  }
  return std::move(lookup->result);
}

// One non-blocking connect, bounded by the deadline; the moment the
// connection stood (taken before it is closed again).
Result<Clock::time_point> connectOnce(const addrinfo& ai, const std::string& address, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return fail("dial tcp {}: socket: {}", address, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return Clock::now();
  if (errno != EINPROGRESS) return fail("dial tcp {}: connect: {}", address, std::strerror(errno));
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("dial tcp {}: i/o timeout", address);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("dial tcp {}: poll: {}", address, std::strerror(errno));
    if (r == 0) continue;  // deadline check above
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail("dial tcp {}: connect: {}", address, std::strerror(err));
    return Clock::now();
  }
}

}  // namespace

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<double> measureTCP_RTT(const std::string& address, std::chrono::milliseconds limit) {
  log::Debug(fmt::format("[actions.measureTCP_RTT] Measuring TCP RTT for addr={} with timeout={}", address,
                         fmtx::duration(limit)));
  auto start = Clock::now();
  auto deadline = start + limit;
  auto attempt = [&]() -> Result<Clock::time_point> {
    auto hp = splitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    if (auto ok = checkHost(hp->host); !ok) return fail("dial tcp {}: {}", address, ok.error().message());
    auto addrs = resolve(*hp, deadline);
    if (!addrs) return std::unexpected(addrs.error());
    Result<Clock::time_point> last = fail("dial tcp {}: no address", address);
    for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
      last = connectOnce(*ai, address, deadline);
      if (last) break;
    }
    return last;
  };
  auto connected = attempt();
  if (!connected) {
    log::Error(fmt::format("[actions.measureTCP_RTT] TCP connection to addr={} failed: {}", address,
                           connected.error().message()));
    return std::unexpected(connected.error());
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*connected - start).count();
  return static_cast<double>(micros) / 1000.0;
}

}  // namespace agent::network
