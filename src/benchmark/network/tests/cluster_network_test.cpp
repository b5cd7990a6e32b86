// The cluster network benchmark's actions on one machine: real iperf3
// listeners and clients on loopback, a virtual clock for the slot schedule,
// and small stand-ins for an iperf3 that misbehaves.

#include "benchmark/network/cluster_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "agent/testing/paths.h"
#include "benchmark/network/tests/net_test_util.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::network {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::iperfProcessesAfterSettling;

class ClusterNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_ = testing::installRecordingLogger();
    port_ = freePort();
    do ssh_port_ = freePort();
    while (ssh_port_ == port_);
    // The schedule's clock moves only when the benchmark sleeps.
    clock_ = std::chrono::system_clock::now();
  }

  void TearDown() override {
    bench_.reset();
    EXPECT_TRUE(iperfProcessesAfterSettling(std::to_string(port_)).empty()) << "an iperf3 outlived its test";
  }

  ClusterNetworkOptions options() {
    ClusterNetworkOptions o;
    o.iperf_port = port_;
    o.ssh_port = ssh_port_;  // closed, as port 22 of a peer without sshd
    o.now = [this] { return clock_; };
    o.sleep = [this](std::chrono::nanoseconds d) {
      clock_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      sleeps_.push_back(d);
      wakes_.push_back(clock_);
    };
    o.cpu_count = [] { return 2; };
    return o;
  }

  ClusterNetworkBenchmark& make(ClusterNetworkOptions o) {
    bench_ = std::make_unique<ClusterNetworkBenchmark>(std::move(o));
    return *bench_;
  }

  Result<std::optional<ResultMap>> act(const std::string& action, const ResultMap& kwargs = ResultMap::object()) {
    auto handler = bench_->GetActionHandler(action);
    if (!handler) return std::unexpected(handler.error());
    return (*handler)(kwargs);
  }

  ResultMap actOK(const std::string& action, const ResultMap& kwargs = ResultMap::object()) {
    auto r = act(action, kwargs);
    EXPECT_TRUE(r) << action << ": " << r.error().message();
    return r && *r ? **r : ResultMap();
  }

  double epochSeconds() const { return std::chrono::duration<double>(clock_.time_since_epoch()).count(); }

  // A stand-in iperf3: serves with the real program, and as a client does what `client` says.
  std::string fakeIperf(const std::string& client) {
    if (!dir_.path().size()) dir_ = std::move(*fs::TempDir::create("net-test-"));
    std::string path = fs::join(dir_.path(), fmt::format("iperf3-{}", ++fakes_));
    std::string real = proc::look_path("iperf3");
    auto ok = fs::write_file(path,
                             fmt::format("#!/bin/sh\nif [ \"$1\" = --server ]; then exec {} \"$@\"; fi\n{}\n", real, client),
                             0755);
    EXPECT_TRUE(ok);
    return path;
  }

  testing::RecordingTracker* tracker_ = nullptr;
  std::unique_ptr<ClusterNetworkBenchmark> bench_;
  int port_ = 0;
  int ssh_port_ = 0;
  std::chrono::system_clock::time_point clock_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::chrono::system_clock::time_point> wakes_;
  fs::TempDir dir_;
  int fakes_ = 0;
};

TEST_F(ClusterNetworkTest, IdentityAndActions) {
  auto& b = make(options());
  EXPECT_EQ(b.GetID(), "cluster_network");
  EXPECT_EQ(b.GetName(), "Cluster Network Benchmark");
  EXPECT_EQ(b.GetDescription(), "Network performance test for GPU clusters");
  auto actions = b.GetAvailableActions();
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"run_benchmark", "setup", "start_listener", "stop_listener"}));
  auto missing = b.GetActionHandler("run_inventory");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "action not found: run_inventory");
  EXPECT_TRUE(b.Validate(ResultMap{{"anything", 1}}));
  EXPECT_EQ(actOK("setup"), ResultMap::object());
}

TEST_F(ClusterNetworkTest, ListenerLifecycle) {
  make(options());
  EXPECT_EQ(actOK("stop_listener"), (ResultMap{{"status", "not_running"}}));

  EXPECT_EQ(actOK("start_listener"), (ResultMap{{"port", port_}, {"status", "started"}}));
  auto first = testing::iperfProcesses(std::to_string(port_));
  ASSERT_EQ(first.size(), 1u);
  // Started again: the first server is replaced, not left holding the port.
  EXPECT_EQ(actOK("start_listener"), (ResultMap{{"port", port_}, {"status", "started"}}));
  auto second = testing::iperfProcesses(std::to_string(port_));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first, second);

  EXPECT_EQ(actOK("stop_listener"), (ResultMap{{"status", "stopped"}}));
  EXPECT_TRUE(iperfProcessesAfterSettling(std::to_string(port_)).empty());
  EXPECT_EQ(actOK("stop_listener"), (ResultMap{{"status", "not_running"}}));
}

TEST_F(ClusterNetworkTest, ListenerStartFailures) {
  testing::Listener taken(port_);
  ASSERT_TRUE(taken.ok());
  make(options());
  auto r = act("start_listener");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to start iperf server: iperf3 exit status 1: error - unable to start listener for connections: "
            "Address already in use");

  auto o = options();
  o.iperf_program = "/nonexistent/iperf3";
  make(o);
  auto missing = act("start_listener");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to start iperf server: ")) << missing.error().message();
  EXPECT_TRUE(missing.error().is(proc::kNotFound));
  EXPECT_EQ(actOK("stop_listener"), (ResultMap{{"status", "not_running"}}));
}

TEST_F(ClusterNetworkTest, ArgumentErrors) {
  make(options());
  struct Case {
    ResultMap kwargs;
    std::string error;
  } cases[] = {
      {ResultMap::object(), "machine_ip not provided in args"},
      {ResultMap(), "machine_ip not provided in args"},
      {ResultMap{{"machine_ip", 10}, {"targets", ResultMap::array()}}, "machine_ip not provided in args"},
      {ResultMap{{"machine_ip", "10.0.0.1"}}, "no target IPs provided for network benchmark"},
      {ResultMap{{"machine_ip", "10.0.0.1"}, {"targets", "10.0.0.2"}}, "no target IPs provided for network benchmark"},
      {ResultMap{{"machine_ip", "10.0.0.1"}, {"targets", ResultMap(kMaxTargets + 1, "skip")}},
       "too many targets for network benchmark: 4097 (at most 4096)"},
  };
  for (const auto& c : cases) {
    auto r = act("run_benchmark", c.kwargs);
    ASSERT_FALSE(r) << c.kwargs.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An empty list is no error, nor is a list at the limit.
  EXPECT_EQ(actOK("run_benchmark", {{"machine_ip", "10.0.0.1"}, {"targets", ResultMap::array()}}),
            (ResultMap{{"measurement_count", 0}, {"network_results", ResultMap::array()}}));
  EXPECT_EQ(actOK("run_benchmark", {{"machine_ip", "10.0.0.1"}, {"targets", ResultMap(kMaxTargets, "skip")}}),
            (ResultMap{{"measurement_count", 0}, {"network_results", ResultMap::array()}}));
}

TEST_F(ClusterNetworkTest, MissingListenerFailsAtFirstMeasuredSlot) {
  make(options());
  EXPECT_EQ(actOK("run_benchmark", {{"machine_ip", "127.0.0.1"}, {"targets", {"skip", "skip"}}})["measurement_count"], 0);
  auto r = act("run_benchmark", {{"machine_ip", "127.0.0.1"}, {"targets", {"skip", "127.0.0.1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "iperf server not started");
}

// Two loopback peers (one of them given as a number) with a "skip" between
// them and a start long past: measured at once, real figures, no sleep.
TEST_F(ClusterNetworkTest, MeasuresPeersWithoutWaitingForPastStart) {
  make(options());
  actOK("start_listener");
  auto result = actOK("run_benchmark", {{"machine_ip", "127.0.0.1"},
                                        {"targets", {"127.0.0.1", "skip", 2130706433}},
                                        {"start_at", epochSeconds() - 1000}});
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_EQ(result["measurement_count"], 2);
  const auto& rows = result["network_results"];
  ASSERT_EQ(rows.size(), 2u);
  // 2130706433 is 127.0.0.1 as one number: the target reached iperf3 and the
  // resolver as the text "2130706433".
  EXPECT_EQ(rows[0]["dest_ip"], "127.0.0.1");
  EXPECT_EQ(rows[1]["dest_ip"], "2130706433");
  for (const auto& row : rows) {
    EXPECT_EQ(row["host_ip"], "127.0.0.1");
    double mbps = row["throughput_mbps"].get<double>();
    EXPECT_GT(mbps, 0) << row.dump();
    EXPECT_EQ(mbps, std::round(mbps));
    EXPECT_DOUBLE_EQ(row["throughput_gbps"].get<double>(), std::round(mbps / 10.0) / 100.0);
    // Port "22" is closed: the latency is that of the iperf3 port.
    double latency = row["latency_ms"].get<double>();
    EXPECT_GT(latency, 0) << row.dump();
    EXPECT_LT(latency, 250) << row.dump();
  }
  EXPECT_TRUE(tracker_->reports.empty()) << tracker_->reports.front().error;
  EXPECT_EQ(actOK("stop_listener"), (ResultMap{{"status", "stopped"}}));
}

// "start_at" as text with a fraction, 10.25 s ahead: every slot, "skip" too,
// waits for its moment 1.5 s after the previous one.
TEST_F(ClusterNetworkTest, SlotsFollowFutureStartAt) {
  make(options());
  actOK("start_listener");
  auto call = clock_;
  double start_at = epochSeconds() + 10.25;
  auto result = actOK("run_benchmark", {{"machine_ip", "127.0.0.1"},
                                        {"targets", {"127.0.0.1", "skip", "127.0.0.1"}},
                                        {"start_at", fmt::format("{:.6f}", start_at)}});
  EXPECT_EQ(result["measurement_count"], 2);
  ASSERT_EQ(wakes_.size(), 3u);
  for (size_t i = 0; i < wakes_.size(); ++i) {
    double woke = std::chrono::duration<double>(wakes_[i].time_since_epoch()).count();
    EXPECT_NEAR(woke, start_at + 1.5 * static_cast<double>(i), 1e-5) << "slot " << i;
  }
  EXPECT_NEAR(std::chrono::duration<double>(sleeps_[0]).count(), 10.25, 1e-5);
  EXPECT_GE(wakes_[2] - call, 13.25s - 10us);  // slot 2 starts 13.25 s after the call
  actOK("stop_listener");
}

TEST_F(ClusterNetworkTest, StartAtForms) {
  struct Case {
    ResultMap kwargs;
    double want;
  } cases[] = {
      {{{"start_at", 1765770061.5}}, 1765770061.5},
      {{{"start_at", 1765770061}}, 1765770061},
      {{{"start_at", "1765770061.25"}}, 1765770061.25},
      {{{"start_at", "+1765770061"}}, 1765770061},
      {{{"start_at", "1.7e9"}}, 1.7e9},
      {{{"start_at", "soon"}}, 0},
      {{{"start_at", ""}}, 0},
      {{{"start_at", " 17"}}, 0},
      {{{"start_at", "12abc"}}, 0},
      {{{"start_at", "NaN"}}, 0},
      {{{"start_at", "1e999"}}, 0},
      {{{"start_at", true}}, 0},
      {{{"start_at", nullptr}}, 0},
      {ResultMap::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStartAt(c.kwargs), c.want) << c.kwargs.dump();
}

TEST_F(ClusterNetworkTest, FarFutureStartIsRefused) {
  make(options());
  double now = epochSeconds();
  for (const ResultMap& start_at : {ResultMap(now + 2 * 86400.0), ResultMap("1e12"), ResultMap("inf")}) {
    auto r = act("run_benchmark", {{"machine_ip", "127.0.0.1"}, {"targets", {"skip"}}, {"start_at", start_at}});
    ASSERT_FALSE(r) << start_at.dump();
    EXPECT_TRUE(r.error().message().ends_with("lies more than 24h0m0s ahead; refusing to wait that long"))
        << r.error().message();
  }
  EXPECT_TRUE(sleeps_.empty());
  // Just inside the bound it waits, and a lone "skip" measures nothing.
  auto r = actOK("run_benchmark", {{"machine_ip", "127.0.0.1"}, {"targets", {"skip"}}, {"start_at", now + 23 * 3600.0}});
  EXPECT_EQ(r["measurement_count"], 0);
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(sleeps_[0]).count(), 23 * 3600.0, 1e-3);
}

TEST_F(ClusterNetworkTest, TargetTexts) {
  EXPECT_EQ(targetText("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(targetText(5), "5");
  EXPECT_EQ(targetText(5.0), "5");
  EXPECT_EQ(targetText(2.5), "2.5");
  EXPECT_EQ(targetText(2130706433), "2130706433");
  EXPECT_EQ(targetText(true), "true");
  EXPECT_EQ(targetText(nullptr), "<nil>");
}

TEST_F(ClusterNetworkTest, ThroughputFigures) {
  struct Case {
    double bps, mbps, gbps;
  } cases[] = {
      {3'456'789'000, 3457, 3.46}, {88'167'404.38, 88, 0.09}, {500'000, 1, 0},
      {1'499'999, 1, 0},           {0, 0, 0},
      // Gbps halves round up however the binary fractions fall.
      {8'825'000'000, 8825, 8.83}, {8'824'600'000, 8825, 8.83}, {145'000'000, 145, 0.15},
      {1'005'000'000, 1005, 1.01}, {8'824'400'000, 8824, 8.82},
  };
  for (const auto& c : cases) {
    auto t = throughputFigures(c.bps);
    EXPECT_EQ(t.mbps, c.mbps) << c.bps;
    EXPECT_DOUBLE_EQ(t.gbps, c.gbps) << c.bps;
  }
}

TEST_F(ClusterNetworkTest, ReportedRateBecomesFigures) {
  // An iperf3 whose report says 3,456,789,000 bit/s received.
  auto doc = fs::read_file(agent::testing::fixture("formats/iperf3/client_tcp_10s_iperf3.9.json"));
  ASSERT_TRUE(doc);
  std::string report = *doc;
  auto at = report.find("88167404.380500928", report.find("\"sum_received\""));
  ASSERT_NE(at, std::string::npos);
  report.replace(at, std::string("88167404.380500928").size(), "3456789000");
  auto o = options();
  o.iperf_program = fakeIperf("cat \"$0.json\"");
  ASSERT_TRUE(fs::write_file(o.iperf_program + ".json", report));
  make(o);
  actOK("start_listener");
  auto result = actOK("run_benchmark", {{"machine_ip", "10.0.0.1"}, {"targets", {"127.0.0.1"}}});
  ASSERT_EQ(result["measurement_count"], 1);
  EXPECT_EQ(result["network_results"][0]["throughput_mbps"], 3457.0);
  EXPECT_EQ(result["network_results"][0]["throughput_gbps"], 3.46);
  EXPECT_EQ(result["network_results"][0]["host_ip"], "10.0.0.1");
}

// Peers that cannot be measured give -1 and a report, never a failed action.
TEST_F(ClusterNetworkTest, UnmeasurablePeersGiveMinusOneAndReports) {
  struct Case {
    std::string client;  // what the stand-in iperf3 does as a client ("" = real iperf3)
    std::string target;
    std::string iperf_error;    // text of the throughput report
    std::string latency_error;  // text of the latency report, "" when latency is measured
  } cases[] = {
      {"echo 'Segmentation fault, or so'", "127.0.0.1",
       "iperf TCP test failed for 127.0.0.1: iperf3 printed no JSON report: \"Segmentation fault, or so\"", ""},
      {"exit 0", "127.0.0.1", "iperf TCP test failed for 127.0.0.1: iperf3 printed no report", ""},
      {"echo 'iperf3: parameter error' >&2; exit 1", "127.0.0.1",
       "iperf TCP test failed for 127.0.0.1: iperf3 exit status 1: iperf3: parameter error", ""},
      {"exec sleep 30", "127.0.0.1", "iperf TCP test failed for 127.0.0.1: iperf3 did not finish within 1.3s", ""},
      {"", "-R", "iperf TCP test failed for -R: invalid host \"-R\": not an IP address or host name",
       fmt::format("latency test failed for -R: dial tcp -R:{}: invalid host \"-R\": not an IP address or host name",
                   port_)},
      {"", "10.0.0.1 ; true", "iperf TCP test failed for 10.0.0.1 ; true: invalid host",
       "latency test failed for 10.0.0.1 ; true: dial tcp 10.0.0.1 ; true:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " / " + c.target);
    auto o = options();
    o.client_grace = 300ms;
    if (!c.client.empty()) o.iperf_program = fakeIperf(c.client);
    make(o);
    tracker_->reports.clear();
    actOK("start_listener");
    auto result = actOK("run_benchmark", {{"machine_ip", "127.0.0.1"}, {"targets", {c.target}}});
    ASSERT_EQ(result["measurement_count"], 1);
    const auto& row = result["network_results"][0];
    EXPECT_EQ(row["dest_ip"], c.target);
    EXPECT_EQ(row["throughput_mbps"], -1.0);
    EXPECT_EQ(row["throughput_gbps"], -1.0);
    ASSERT_GE(tracker_->reports.size(), 1u);
    EXPECT_TRUE(tracker_->reports[0].error.starts_with(c.iperf_error)) << tracker_->reports[0].error;
    EXPECT_EQ(tracker_->reports[0].tags["error_type"], "CMDError");
    if (c.latency_error.empty()) {
      EXPECT_GT(row["latency_ms"].get<double>(), 0);
      EXPECT_EQ(tracker_->reports.size(), 1u);
    } else {
      EXPECT_EQ(row["latency_ms"], -1.0);
      ASSERT_EQ(tracker_->reports.size(), 2u);
      EXPECT_TRUE(tracker_->reports[1].error.starts_with(c.latency_error)) << tracker_->reports[1].error;
      EXPECT_EQ(tracker_->reports[1].tags["error_type"], "CMDError");
    }
    EXPECT_EQ(actOK("stop_listener"), (ResultMap{{"status", "stopped"}}));
  }
  // The hung client was killed with its group.
  EXPECT_TRUE(iperfProcessesAfterSettling(std::to_string(port_)).empty());
}

TEST_F(ClusterNetworkTest, StreamsFollowCPUsUpTo128) {
  auto o = options();
  o.cpu_count = [] { return 256; };
  auto& b = make(o);
  EXPECT_EQ(b.streams(), 128);
  EXPECT_EQ(parallelStreams(2), 2);
  EXPECT_EQ(parallelStreams(0), 1);
  EXPECT_GE(logicalCPUs(), 1);
  // iperf3 really runs that many.
  actOK("start_listener");
  auto report = b.runIperfTest("127.0.0.1", "tcp", 1, b.streams());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Streams, 128);
  EXPECT_GT(report->ReceivedBitsPerSecond, 0);
}

}  // namespace
}  // namespace agent::network
