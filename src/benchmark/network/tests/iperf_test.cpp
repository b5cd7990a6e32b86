// The iperf3 driver and the connection-latency probe, against real iperf3 and
// real sockets on loopback, and the report parser against captured outputs.

#include "benchmark/network/iperf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "benchmark/network/tcp_rtt.h"
#include "agent/testing/paths.h"
#include "benchmark/network/tests/net_test_util.h"
#include "util/fs.h"

namespace agent::network {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::iperfProcessesAfterSettling;
using testing::Listener;

// A real iperf3 report below tests/fixtures/formats/iperf3.
std::string report(const std::string& name) { return agent::testing::readFixture("formats/iperf3/" + name); }

class IperfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::installRecordingLogger(); }
};

TEST_F(IperfTest, ParsesCapturedReports) {
  auto ok = parseIperfReport(report("client_tcp_10s_iperf3.9.json"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_DOUBLE_EQ(ok->ReceivedBitsPerSecond, 88167404.380500928);
  EXPECT_EQ(ok->Streams, 1);

  // The connection failed: intervals [], end {}, and the reason in "error".
  auto failed = parseIperfReport(report("client_error_control_socket_closed_iperf3.6.json"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "iperf3: error - control socket has closed unexpectedly");

  // Captured from a terminal: "^C" before the document and CRLF line ends. The
  // end block is complete, but the run was interrupted: that is a failure.
  auto interrupted = parseIperfReport(report("client_interrupted_bytes_mode_iperf3.6.json"));
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "iperf3: interrupt - the client has terminated");
}

TEST_F(IperfTest, RefusesOutputThatIsNotAReport) {
  struct Case {
    std::string output;
    std::string error;
  } cases[] = {
      {"", "iperf3 printed no report"},
      {"  \n", "iperf3 printed no report"},
      {"iperf3: error - unable to connect", "iperf3 printed no JSON report: \"iperf3: error - unable to connect\""},
      {"{\"start\": {", "iperf3 printed no JSON report: \"{\\\"start\\\": {\""},
      {"{\"end\": {\"sum_received\": {\"bits_per_second\": }}}", "cannot parse iperf3 report: "},
      {"{\"start\": {}, \"end\": {}}", "iperf3 report has no end.sum_received.bits_per_second"},
      {"{\"end\": {\"sum_received\": {\"bits_per_second\": \"fast\"}}}",
       "iperf3 report: end.sum_received.bits_per_second is a string, not a number"},
      {"{\"end\": {\"sum_received\": {\"bits_per_second\": -5}}}", "iperf3 report: received bits per second -5 is not a rate"},
      {"{\"end\": [], \"error\": 3}", "iperf3: 3"},
  };
  for (const auto& c : cases) {
    auto r = parseIperfReport(c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.output << " -> " << r.error().message();
  }
  // An empty or null "error" is no error; trailing text after the document is ignored.
  auto r = parseIperfReport("{\"error\": \"\", \"end\": {\"sum_received\": {\"bits_per_second\": 3456789000}}}\nbye\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReceivedBitsPerSecond, 3456789000.0);
}

TEST_F(IperfTest, HostsMustBeAddressesOrNames) {
  for (const char* good : {"10.200.0.1", "::1", "fe80::1%eth0", "gpu-node-01", "node7.cluster.local.", "5", "2130706433",
                           "a_b.example"}) {
    EXPECT_TRUE(checkHost(good)) << good;
  }
  for (const char* bad : {"", "-R", "--logfile=/tmp/x", "a b", "host;rm", "x..y", "-node.local", "fe80::1%", "[::1]",
                          "1.2.3.4:5201", "h\nost"}) {
    auto r = checkHost(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid host ")) << r.error().message();
  }
  EXPECT_FALSE(checkHost(std::string(254, 'a')));
}

TEST_F(IperfTest, FindsListeningSocketsInProcTables) {
  // Real lines of /proc/net/tcp and /proc/net/tcp6; 0x1451 = 5201.
  std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1118 1 "
      "000000000d253311 100 0 0 10 0\n"
      "   1: 0100007F:1451 0100007F:9A3C 01 00000000:00000000 00:00000000 00000000     0        0 7777 1 "
      "000000000d253311 20 4 30 10 -1\n";
  std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1451 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 48156 1 00000000462d3711 100 0 0 10 0\n";
  EXPECT_EQ(parseListeningInodes(tcp, 5201), std::vector<uint64_t>{});  // established, not listening
  EXPECT_EQ(parseListeningInodes(tcp, 2024), std::vector<uint64_t>{1118});
  EXPECT_EQ(parseListeningInodes(tcp6, 5201), std::vector<uint64_t>{48156});
  EXPECT_EQ(parseListeningInodes("garbage\n0: x y 0A\n", 5201), std::vector<uint64_t>{});
}

TEST_F(IperfTest, ClientTreatsIperfErrorMemberAsFailure) {
  // Nothing listens: iperf3 exits 0 and says so only in its document.
  int port = freePort();
  IperfClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  auto r = runIperfClient(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "iperf3: unable to connect to server: Connection refused");

  o.host = "--logfile=/tmp/x";
  auto refused = runIperfClient(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid host \"--logfile=/tmp/x\": not an IP address or host name");

  o.host = "127.0.0.1";
  o.program = "/nonexistent/iperf3";
  auto missing = runIperfClient(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(proc::kNotFound)) << missing.error().message();
  EXPECT_TRUE(iperfProcessesAfterSettling(std::to_string(port)).empty());
}

TEST_F(IperfTest, ServerServesClientsUntilStopped) {
  int port = freePort();
  IperfServerOptions so;
  so.port = port;
  auto server = IperfServer::start(so);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->running());
  EXPECT_EQ(testing::iperfProcesses(std::to_string(port)).size(), 1u);

  // Two clients one after the other: the listener serves more than one test.
  for (int i = 0; i < 2; ++i) {
    IperfClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.streams = 2;
    auto r = runIperfClient(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(r->ReceivedBitsPerSecond, 0);
    EXPECT_EQ(r->Streams, 2);
  }
  // A second server on the same port reports why it could not start.
  auto second = IperfServer::start(so);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "iperf3 exit status 1: error - unable to start listener for connections: Address already in use");

  (*server)->stop();
  EXPECT_FALSE((*server)->running());
  EXPECT_TRUE(iperfProcessesAfterSettling(std::to_string(port)).empty());
}

TEST_F(IperfTest, ServerDiesWithItsOwner) {
  int port = freePort();
  IperfServerOptions so;
  so.port = port;
  {
    auto server = IperfServer::start(so);
    ASSERT_TRUE(server) << server.error().message();
  }
  EXPECT_TRUE(iperfProcessesAfterSettling(std::to_string(port)).empty());
}

TEST_F(IperfTest, MeasuresConnectionSetUp) {
  Listener open;
  ASSERT_TRUE(open.ok());
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto rtt = measureTCP_RTT(joinHostPort(host, open.port()), 250ms);
    ASSERT_TRUE(rtt) << rtt.error().message();
    EXPECT_GT(*rtt, 0.0);
    EXPECT_LT(*rtt, 250.0);
    // Whole microseconds in milliseconds: three decimals at most.
    EXPECT_DOUBLE_EQ(*rtt * 1000.0, std::round(*rtt * 1000.0));
  }

  int closed = freePort();
  auto refused = measureTCP_RTT(joinHostPort("127.0.0.1", closed), 250ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closed));

  struct Case {
    std::string address, error;
  } bad[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:22", "address ::1:22: too many colons in address"},
      {"[::1:22", "address [::1:22: missing ']' in address"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {"-x:22", "dial tcp -x:22: invalid host \"-x\": not an IP address or host name"},
  };
  for (const auto& c : bad) {
    auto r = measureTCP_RTT(c.address, 250ms);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(joinHostPort("::1", 22), "[::1]:22");
}

}  // namespace
}  // namespace agent::network
