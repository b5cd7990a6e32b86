#include "benchmark/network/cluster_network.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "benchmark/network/tcp_rtt.h"
#include "log/log.h"
#include "util/format.h"
#include "util/strings.h"

namespace agent::network {

void to_json(Json& j, const NetworkMeasurement& m) {
  j = Json::object();
  j["host_ip"] = m.HostIP;
  j["dest_ip"] = m.DestIP;
  j["latency_ms"] = m.LatencyMeasurementMS;
  j["throughput_mbps"] = m.ThroughputMeasurementMBPS;
  j["throughput_gbps"] = m.ThroughputMeasurementGBPS;
}

double parseStartAt(const ResultMap& kwargs) {
  if (!kwargs.is_object()) return 0;
  auto it = kwargs.find("start_at");
  if (it == kwargs.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return 0;
  // An infinitely late start is a start too far ahead, refused as such, and
  // never taken for no start time.
  return strings::parse_double(it->get_ref<const std::string&>(), strings::Infinity::Allowed).value_or(0);
}

std::string targetText(const ResultMap& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_number()) return fmtx::number(element.get<double>());
  if (element.is_boolean()) return element.get<bool>() ? "true" : "false";
  if (element.is_null()) return "<nil>";
  return json::dump(element);
}

Throughput throughputFigures(double bits_per_second) {
  Throughput t;
  t.mbps = std::round(bits_per_second / 1'000'000.0);
  // Mbps is whole, so Mbps / 10 is exact to its one decimal and halves round
  // away from zero as they should (8825 Mbps is 8.83 Gbps; Mbps / 1000 * 100
  // gives 882.4999... and 8.82).
  t.gbps = std::round(t.mbps / 10.0) / 100.0;
  return t;
}

int parallelStreams(int cpus) { return std::clamp(cpus, 1, 128); }

int logicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ClusterNetworkBenchmark::ClusterNetworkBenchmark(ClusterNetworkOptions options)
    : BasicBenchmark("cluster_network", "Cluster Network Benchmark", "Network performance test for GPU clusters"),
      options_(std::move(options)) {
  actions_["setup"] = [this](const ResultMap& kw) { return setUp(kw); };
  actions_["start_listener"] = [this](const ResultMap& kw) { return startListener(kw); };
  actions_["run_benchmark"] = [this](const ResultMap& kw) { return runBandwidthTest(kw); };
  actions_["stop_listener"] = [this](const ResultMap& kw) { return stopListener(kw); };
}

ClusterNetworkBenchmark::~ClusterNetworkBenchmark() { listener_.reset(); }

std::chrono::system_clock::time_point ClusterNetworkBenchmark::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

int ClusterNetworkBenchmark::streams() const {
  return parallelStreams(options_.cpu_count ? options_.cpu_count() : logicalCPUs());
}

bool ClusterNetworkBenchmark::listenerRunning() { return listener_ && listener_->running(); }

Result<std::optional<ResultMap>> ClusterNetworkBenchmark::setUp(const ResultMap&) {
  log::Debug("[action.startListener] Setting up should be no-op. Only for synching....");
  return ResultMap::object();
}

Result<std::optional<ResultMap>> ClusterNetworkBenchmark::startListener(const ResultMap&) {
  log::Debug("[action.startListener] starting listener..");
  // A second start replaces the first listener; the first is stopped rather
  // than left holding the port.
  listener_.reset();
  IperfServerOptions o;
  o.program = options_.iperf_program;
  o.port = options_.iperf_port;
  o.ready_timeout = options_.listener_ready_timeout;
  auto server = IperfServer::start(o);
  if (!server) return fail(wrapf(server.error(), "failed to start iperf server: {}", server.error().message()));
  listener_ = std::move(*server);
  int port = listener_->port() != 0 ? listener_->port() : kIperfPort;
  log::Debug(fmt::format("[action.startListener] iperf server started on port {}", port));
  ResultMap result = ResultMap::object();
  result["port"] = port;
  result["status"] = "started";
  return result;
}

Result<std::optional<ResultMap>> ClusterNetworkBenchmark::stopListener(const ResultMap&) {
  ResultMap result = ResultMap::object();
  if (!listenerRunning()) {
    listener_.reset();
    result["status"] = "not_running";
    return result;
  }
  listener_->stop();
  listener_.reset();
  log::Info("iperf server stopped");
  result["status"] = "stopped";
  return result;
}

Result<IperfReport> ClusterNetworkBenchmark::runIperfTest(const std::string& host, const std::string& protocol,
                                                         int seconds, int streams) {
  log::Info(fmt::format("Starting iperf test on host={} protocol={} durationSec={} streams={}", host, protocol, seconds,
                        streams));
  IperfClientOptions o;
  o.program = options_.iperf_program;
  o.host = host;
  o.port = options_.iperf_port;
  o.duration_s = seconds;
  o.streams = streams;
  o.grace = options_.client_grace;
  if (protocol == "udp") {
    o.udp = true;
    log::Debug("[action.runIperfTest] iperf protocol explicitly set to UDP");
  } else {
    log::Debug("[action.runIperfTest] iperf protocol explicitly set to TCP");
  }
  log::Debug(fmt::format("[action.runIperfTest] iperf configured with {} parallel streams", streams));
  auto client = IperfClient::start(o);
  if (!client) {
    log::Error(fmt::format("iperf test failed to start on host={} error={}", host, client.error().message()));
    return std::unexpected(client.error());
  }
  log::Debug(fmt::format("[action.runIperfTest] iperf test running on host={}", host));
  auto report = (*client)->wait();
  if (!report) return report;
  log::Debug(fmt::format("[action.runIperfTest] iperf test completed successfully on host={} report={}", host,
                         to_string(*report)));
  return report;
}

Result<std::optional<ResultMap>> ClusterNetworkBenchmark::runBandwidthTest(const ResultMap& kwargs) {
  bool is_map = kwargs.is_object();
  auto machine_ip = is_map ? kwargs.find("machine_ip") : kwargs.end();
  if (!is_map || machine_ip == kwargs.end() || !machine_ip->is_string()) return fail("machine_ip not provided in args");
  auto target_list = kwargs.find("targets");
  if (target_list == kwargs.end() || !target_list->is_array()) return fail("no target IPs provided for network benchmark");
  if (target_list->size() > kMaxTargets) {
    return fail("too many targets for network benchmark: {} (at most {})", target_list->size(), kMaxTargets);
  }
  std::string host_ip = machine_ip->get<std::string>();
  std::vector<std::string> targets;
  for (const auto& element : *target_list) targets.push_back(targetText(element));

  // Seconds since the epoch as doubles throughout: "start_at" may be any
  // number, and only the distance to each slot matters.
  auto now_s = [this] { return std::chrono::duration<double>(now().time_since_epoch()).count(); };
  double start_at = parseStartAt(kwargs);
  if (start_at != 0 && !(start_at - now_s() <= std::chrono::duration<double>(kMaxStartAhead).count())) {
    return fail("start_at {} lies more than {} ahead; refusing to wait that long", fmtx::number(start_at),
                fmtx::duration(kMaxStartAhead));
  }
  double spacing_s = std::chrono::duration<double>(options_.slot_spacing).count();

  Json results = Json::array();
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    double ahead_s = start_at != 0 ? start_at + spacing_s * static_cast<double>(i) - now_s() : 0;
    if (ahead_s > 0) {
      auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(ahead_s));
      std::fputs(fmt::format("[action.runBandwidthTest] Sleeping for {} before starting benchmark for host {} (slot {})\n",
                             fmtx::duration(remaining), target, i)
                     .c_str(),
                 stdout);
      std::fflush(stdout);
      if (options_.sleep) options_.sleep(remaining);
      else std::this_thread::sleep_for(remaining);
    }
    if (target == "skip") {
      log::Debug(fmt::format("[action.runBandwidthTest] Skipping slot {}", i));
      continue;
    }

    NetworkMeasurement m{host_ip, target};
    auto report = runIperfTest(target, "tcp", options_.test_seconds, streams());
    if (!report) {
      log::Handle(wrapf(report.error(), "iperf TCP test failed for {}: {}", target, report.error().message()),
                  log::ErrorLvl, "iperf TCP test failed", "CMDError");
    } else {
      Throughput t = throughputFigures(report->ReceivedBitsPerSecond);
      m.ThroughputMeasurementMBPS = t.mbps;
      m.ThroughputMeasurementGBPS = t.gbps;
      log::Debug(fmt::format("[action.runBandwidthTest] TCP throughput benchmark for host={} completed: {:.0f} Mbps ({:.2f} Gbps)",
                             target, t.mbps, t.gbps));
    }

    if (!listenerRunning()) return fail("iperf server not started");

    log::Debug(fmt::format("[action.runBandwidthTest] Starting TCP latency (RTT) measurement for host={}", target));
    auto rtt = measureTCP_RTT(joinHostPort(target, options_.ssh_port), options_.rtt_limit);
    if (!rtt) {
      // iperf3's server closes its listening socket when a test ends and opens a new one, so the peer's iperf3
      // port can refuse a connection for a moment right after the throughput test: a refusal is tried again.
      const std::string iperf_address = joinHostPort(target, options_.iperf_port);
      rtt = measureTCP_RTT(iperf_address, options_.rtt_limit);
      for (int again = 0; again < 20 && !rtt && rtt.error().message().ends_with("connect: Connection refused");
           ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rtt = measureTCP_RTT(iperf_address, options_.rtt_limit);
      }
    }
    if (!rtt) {
      log::Handle(wrapf(rtt.error(), "latency test failed for {}: {}", target, rtt.error().message()), log::ErrorLvl,
                  "iperf TCP latency test failed", "CMDError");
    } else {
      m.LatencyMeasurementMS = *rtt;
      log::Debug(fmt::format("[action.runBandwidthTest] RTT to {}: {:.3f} ms", target, *rtt));
    }
    results.push_back(Json(m));
  }

  log::Info(fmt::format("Cluster Network benchmark completed with {} results", results.size()));
  ResultMap out = ResultMap::object();
  out["measurement_count"] = results.size();
  out["network_results"] = json::to_map(results);
  return out;
}

}  // namespace agent::network
