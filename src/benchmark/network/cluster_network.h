#pragma once
// The cluster network benchmark: every machine of a job runs an iperf3
// listener, measures TCP throughput and connection latency to its peers in
// timed slots, then stops its listener. The controller coordinates the agents
// through the action sequence and a common start time.
//
// The listener is a child of the agent in its own process group. It is
// stopped by "stop_listener", when it is replaced, and when this object is
// destroyed; where setpriv is available the kernel also kills it when the
// thread that started it (the action loop's) ends, so it never outlives the
// agent, not even one killed by SIGKILL.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "benchmark/benchmark.h"
#include "benchmark/network/iperf.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::network {

// One measured peer. A figure that could not be measured is -1.
struct NetworkMeasurement {
  std::string HostIP;  // this machine, as the controller named it
  std::string DestIP;  // the peer
  double LatencyMeasurementMS = -1;
  double ThroughputMeasurementMBPS = -1;
  double ThroughputMeasurementGBPS = -1;
};
void to_json(Json& j, const NetworkMeasurement& m);

// "start_at" in seconds since the epoch: a JSON number, or text holding a
// decimal number. Missing, of another kind or unparsable: 0 (no slot waits).
double parseStartAt(const ResultMap& kwargs);

// A "targets" element in its default text form: text as is, a number in its
// shortest decimal form (5 -> "5").
std::string targetText(const ResultMap& element);

struct Throughput {
  double mbps = -1;  // whole megabits per second, halves away from zero
  double gbps = -1;  // mbps / 1000, two decimals
};
Throughput throughputFigures(double bits_per_second);

// Parallel streams of a throughput test: one per logical CPU, at most 128
// (iperf3's own ceiling), at least 1.
int parallelStreams(int cpus);

// Logical CPUs this process may run on.
int logicalCPUs();

// A "start_at" further ahead than this is refused instead of slept for.
inline constexpr std::chrono::hours kMaxStartAhead{24};

// The most peers one "run_benchmark" measures: each takes a 1.5 s slot, so this
// many already keep the agent busy for well over an hour.
inline constexpr size_t kMaxTargets = 4096;

struct ClusterNetworkOptions {
  std::string iperf_program = "iperf3";
  // The port our listener uses and peers are measured on.
  int iperf_port = kIperfPort;
  // Latency is measured on this port first, then on iperf_port.
  int ssh_port = 22;
  std::chrono::milliseconds rtt_limit{250};
  std::chrono::milliseconds slot_spacing{1500};
  int test_seconds = 1;
  // A client is killed after test_seconds + client_grace.
  std::chrono::milliseconds client_grace{20000};
  std::chrono::milliseconds listener_ready_timeout{5000};
  // The schedule's clock and sleep; the system clock and a real sleep when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Logical CPUs; logicalCPUs() when empty.
  std::function<int()> cpu_count;
};

class ClusterNetworkBenchmark : public benchmark::BasicBenchmark {
 public:
  explicit ClusterNetworkBenchmark(ClusterNetworkOptions options = {});
  // The handlers hold `this`: the object stays where it was built.
  ClusterNetworkBenchmark(const ClusterNetworkBenchmark&) = delete;
  ClusterNetworkBenchmark& operator=(const ClusterNetworkBenchmark&) = delete;
  ~ClusterNetworkBenchmark() override;

  // One iperf3 client run against a peer; protocol "udp" or anything else for TCP.
  Result<IperfReport> runIperfTest(const std::string& host, const std::string& protocol, int seconds, int streams);
  // Parallel streams of this machine's throughput tests.
  int streams() const;

 private:
  Result<std::optional<ResultMap>> setUp(const ResultMap& kwargs);
  Result<std::optional<ResultMap>> startListener(const ResultMap& kwargs);
  Result<std::optional<ResultMap>> runBandwidthTest(const ResultMap& kwargs);
  Result<std::optional<ResultMap>> stopListener(const ResultMap& kwargs);
  bool listenerRunning();
  std::chrono::system_clock::time_point now() const;

  ClusterNetworkOptions options_;
  // The running iperf3 server, or none. Touched only by the action loop.
  std::unique_ptr<IperfServer> listener_;
};

}  // namespace agent::network
