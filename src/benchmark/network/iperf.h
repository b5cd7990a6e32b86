#pragma once
// The iperf3 driver: a background server and timed clients, both the real
// iperf3 program with JSON output, and the parser of the client's report.
//
// Every iperf3 we start runs in its own process group and, where util-linux's
// setpriv is present, with a parent-death signal: if the agent dies, even by
// SIGKILL, the kernel kills the server instead of leaving it listening.
// Without setpriv a SIGKILLed agent leaves its server behind (a later
// "start_listener" then fails with iperf3's "Address already in use");
// nothing else would end it: iperf3 keeps serving after the reader of its
// output is gone (--forceflush changes nothing there), and --one-off would
// end it after the first of several peers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace agent::network {

inline constexpr int kIperfPort = 5201;

// What a client run reports. Only the received rate of the end summary is
// used; the stream count shows what iperf3 actually ran.
struct IperfReport {
  double ReceivedBitsPerSecond = 0;  // end.sum_received.bits_per_second
  int64_t Streams = 0;               // start.test_start.num_streams, 0 when absent
};
// "{ReceivedBitsPerSecond:8.8167404380500928e+07 Streams:1}"
std::string to_string(const IperfReport& report);

// Parses the JSON document `iperf3 --client ... --json` writes on standard
// output. Text before the first '{' and after the last '}' is ignored. A
// top-level "error" member is the run's failure: iperf3 exits 0 even when it
// could not connect and says so only there.
Result<IperfReport> parseIperfReport(std::string_view output);

// Accepts an IP literal or a host name (letters, digits, '-', '_' and dots,
// no label starting with '-'), so that a target can never read as an option
// or reach the resolver as anything else.
Status checkHost(std::string_view host);

struct IperfClientOptions {
  std::string program = "iperf3";
  std::string host;
  int port = kIperfPort;
  bool udp = false;
  int duration_s = 1;
  int streams = 1;
  // Limit for setting up the control connection (iperf3's own).
  std::chrono::milliseconds connect_timeout{3000};
  // The whole run is killed at duration + grace: a silent peer cannot hang us.
  std::chrono::milliseconds grace{20000};
};

// The argument list of a client run (program first, without the wrapper).
std::vector<std::string> iperfClientArgs(const IperfClientOptions& options);

// One client run: start() launches iperf3, wait() collects its report. The
// destructor kills a run that is still going.
class IperfClient {
 public:
  // Fails for a host that checkHost refuses and when iperf3 cannot be started.
  static Result<std::unique_ptr<IperfClient>> start(IperfClientOptions options);
  IperfClient(const IperfClient&) = delete;
  IperfClient& operator=(const IperfClient&) = delete;
  // The report, or why there is none: iperf3's own "error", its exit status,
  // the time limit, or output that is not a report.
  Result<IperfReport> wait();

 private:
  IperfClient(std::unique_ptr<proc::Child> child, std::chrono::milliseconds limit)
      : child_(std::move(child)), limit_(limit) {}
  std::unique_ptr<proc::Child> child_;
  std::chrono::milliseconds limit_;
};

// start() and wait() in one.
Result<IperfReport> runIperfClient(const IperfClientOptions& options);

struct IperfServerOptions {
  std::string program = "iperf3";
  int port = kIperfPort;
  // How long start() waits for the server to listen.
  std::chrono::milliseconds ready_timeout{5000};
};

// A background `iperf3 --server --json`. start() returns once the server
// listens on its port, or fails with what iperf3 said (port in use, ...).
// The destructor stops it.
class IperfServer {
 public:
  static Result<std::unique_ptr<IperfServer>> start(const IperfServerOptions& options);
  IperfServer(const IperfServer&) = delete;
  IperfServer& operator=(const IperfServer&) = delete;
  ~IperfServer();

  int port() const { return port_; }
  pid_t pid() const;
  // False once the server has ended, by stop() or by itself.
  bool running();
  // SIGTERM to the server's group, SIGKILL after a grace period; waits for the end.
  void stop();

 private:
  struct Output;  // what the server printed, shared with its reader thread
  IperfServer(std::unique_ptr<proc::Child> child, int port, std::shared_ptr<Output> output);
  std::unique_ptr<proc::Child> child_;
  int port_;
  std::shared_ptr<Output> output_;
  bool ended_ = false;
};

// argv behind `setpriv --pdeathsig KILL --` when setpriv supports it.
std::vector<std::string> withParentDeathSignal(std::vector<std::string> argv);

// Inodes of the sockets listening on `port` in a /proc/net/tcp or tcp6 table.
std::vector<uint64_t> parseListeningInodes(std::string_view table, int port);

}  // namespace agent::network
