// The cluster network benchmark between several hosts on one machine: one
// network namespace per host, joined through a bridge in a further namespace
// by veth pairs, with addresses that exist only inside them. Every host runs
// its own driver process with the real action handlers; the test plays the
// controller and sends each the action sequence.
//
// Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN) and the ip tool; skipped
// where namespaces cannot be created.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/testing/schema.h"
#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "agnet";  // namespaces: agnet<pid>-<role>

Result<proc::Outcome> ip(const std::vector<std::string>& args) {
  proc::Options o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 20s;
  return proc::run_checked(std::move(o));
}

std::string failure(const Error& e) {
  if (const auto* d = e.find<proc::ExitDetail>()) return e.message() + ": " + std::string(strings::trim(d->outcome.err));
  return e.message();
}

// Namespaces left by a run of this test that was killed outright.
void removeStaleNamespaces() {
  auto list = proc::output({"ip", "netns", "list"}, 20s);
  if (!list) return;
  for (auto line : strings::split(*list, "\n")) {
    auto f = strings::fields(line);
    if (f.empty() || !f[0].starts_with(kPrefix)) continue;
    std::string name(f[0]);
    std::string pid = name.substr(kPrefix.size(), name.find('-') - kPrefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(pid) != ::getpid() && !fs::exists("/proc/" + pid)) (void)ip({"netns", "del", name});
  }
}

ino_t netnsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Living iperf3 processes inside the named namespace.
std::vector<int> iperfIn(const std::string& ns) {
  std::vector<int> pids;
  ino_t want = netnsInode("/run/netns/" + ns);
  if (want == 0) return pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != "iperf3" || line[close + 2] == 'Z') continue;
    if (netnsInode(entry.path().string() + "/ns/net") == want) pids.push_back(std::stoi(pid));
  }
  return pids;
}

std::vector<int> iperfInAfterSettling(const std::string& ns) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (true) {
    auto pids = iperfIn(ns);
    if (pids.empty() || std::chrono::steady_clock::now() > deadline) return pids;
    std::this_thread::sleep_for(20ms);
  }
}

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Host {
  std::string name;     // h1, h2, ...
  std::string ns;       // its namespace
  std::string address;  // its address, inside the namespaces only
  std::unique_ptr<proc::Child> driver;
  int seq = 0;
  std::shared_ptr<std::string> output = std::make_shared<std::string>();
};

class ClusterNetworkNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root here; skipping the multi-host test";
    if (proc::look_path("ip").empty()) GTEST_SKIP() << "the ip tool (iproute2) is missing; skipping the multi-host test";
    if (proc::look_path("iperf3").empty()) GTEST_SKIP() << "iperf3 is missing; skipping the multi-host test";
    removeStaleNamespaces();

    std::string prefix = fmt::format("{}{}-", kPrefix, ::getpid());
    switch_ns_ = prefix + "sw";
    if (auto r = ip({"netns", "add", switch_ns_}); !r) {
      GTEST_SKIP() << "cannot create network namespaces here (" << failure(r.error()) << "); skipping the multi-host test";
    }
    namespaces_.push_back(switch_ns_);
    auto dir = fs::TempDir::create("netns-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);

    // A bridge in the switch namespace; each host's eth0 is one end of a
    // veth pair whose other end hangs on the bridge.
    run({"-n", switch_ns_, "link", "add", "br0", "type", "bridge"});
    run({"-n", switch_ns_, "link", "set", "br0", "up"});
    for (int i = 1; i <= 4; ++i) {
      Host h;
      h.name = fmt::format("h{}", i);
      h.ns = prefix + h.name;
      h.address = fmt::format("10.200.0.{}", i);
      std::string port = fmt::format("p{}", i);
      run({"netns", "add", h.ns});
      namespaces_.push_back(h.ns);
      run({"-n", h.ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", switch_ns_});
      run({"-n", switch_ns_, "link", "set", port, "master", "br0", "up"});
      run({"-n", h.ns, "addr", "add", h.address + "/24", "dev", "eth0"});
      run({"-n", h.ns, "link", "set", "eth0", "up"});
      run({"-n", h.ns, "link", "set", "lo", "up"});
      hosts_.push_back(std::move(h));
    }
    for (auto& h : hosts_) startDriver(h);
  }

  void TearDown() override {
    for (auto& h : hosts_) {
      if (h.driver) {
        (void)h.driver->signal_group(SIGKILL);
        h.driver->wait();
      }
    }
    for (auto& h : hosts_) EXPECT_TRUE(iperfInAfterSettling(h.ns).empty()) << "an iperf3 outlived its agent in " << h.ns;
    for (auto& h : hosts_) {
      if (::testing::Test::HasFailure()) {
        std::lock_guard lock(output_mu_);
        std::cerr << "---- " << h.name << " output ----\n" << *h.output << "\n";
      }
    }
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) (void)ip({"netns", "del", *it});
    auto list = proc::output({"ip", "netns", "list"}, 20s);
    for (const auto& ns : namespaces_) {
      EXPECT_FALSE(list && strings::contains(*list, ns + " ") ) << ns << " was left behind";
    }
  }

  void run(const std::vector<std::string>& args) {
    auto r = ip(args);
    ASSERT_TRUE(r) << "ip " << strings::join(args, " ") << ": " << failure(r.error());
  }

  void startDriver(Host& h) {
    proc::Options o;
    o.argv = {"ip", "netns", "exec", h.ns, agent::testing::binaryPath(NETWORK_HOST_DRIVER), dir_.path(), h.name};
    o.capture = proc::Capture::Discard;
    auto out = h.output;
    o.on_line = [this, out](proc::Stream, std::string_view line) {
      std::lock_guard lock(output_mu_);
      out->append(line).append("\n");
    };
    o.timeout = 5min;
    auto child = proc::Child::start(std::move(o));
    ASSERT_TRUE(child) << child.error().message();
    h.driver = std::move(*child);
  }

  void send(Host& h, const std::string& action, const ResultMap& kwargs = ResultMap::object()) {
    std::string base = fs::join(dir_.path(), fmt::format("{}.{}", h.name, h.seq));
    ResultMap cmd{{"action", action}, {"kwargs", kwargs}};
    ASSERT_TRUE(fs::write_file(base + ".cmd.tmp", json::dump(cmd)));
    ASSERT_EQ(::rename((base + ".cmd.tmp").c_str(), (base + ".cmd").c_str()), 0);
  }

  // The answer to the last command sent to h.
  ResultMap await(Host& h, std::chrono::seconds limit = 60s) {
    std::string path = fs::join(dir_.path(), fmt::format("{}.{}.out", h.name, h.seq));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline || h.driver->wait_for(0ms)) {
        ADD_FAILURE() << h.name << " gave no answer to command " << h.seq;
        return ResultMap::object();
      }
      std::this_thread::sleep_for(10ms);
    }
    ++h.seq;
    auto out = json::parse_map(fs::read_file(path).value_or(""));
    EXPECT_TRUE(out) << path;
    return out.value_or(ResultMap::object());
  }

  ResultMap call(Host& h, const std::string& action, const ResultMap& kwargs = ResultMap::object()) {
    send(h, action, kwargs);
    ResultMap out = await(h);
    EXPECT_EQ(out.value("ok", false), true) << h.name << " " << action << ": " << out.dump();
    return out.value("result", ResultMap());
  }

  static bool hasReport(const ResultMap& answer, const std::string& prefix) {
    for (const auto& r : answer.value("reports", ResultMap::array())) {
      if (r.value("error", "").starts_with(prefix) && r.value("error_type", "") == "CMDError") return true;
    }
    return false;
  }

  std::string switch_ns_;
  std::vector<std::string> namespaces_;
  std::vector<Host> hosts_;
  fs::TempDir dir_;
  std::mutex output_mu_;
};

TEST_F(ClusterNetworkNetnsTest, HostsMeasureEachOtherInTheirSlots) {
  Host &h1 = hosts_[0], &h2 = hosts_[1], &h3 = hosts_[2], &h4 = hosts_[3];
  for (auto& h : hosts_) EXPECT_EQ(call(h, "setup"), ResultMap::object());
  // h4's listener stays down.
  for (Host* h : {&h1, &h2, &h3}) EXPECT_EQ(call(*h, "start_listener"), (ResultMap{{"port", 5201}, {"status", "started"}}));

  // Slots: 0 h1->h2, 1 h2->h3, 2 h3->h1, 3 h1->h4 (down), 4 h1->"5" (a
  // number; no route to it). Every listener serves one peer at a time.
  double start_at = epochSeconds() + 2.0;
  send(h1, "run_benchmark",
       {{"machine_ip", h1.address}, {"targets", {h2.address, "skip", "skip", h4.address, 5}}, {"start_at", start_at}});
  send(h2, "run_benchmark",
       {{"machine_ip", h2.address}, {"targets", {"skip", h3.address}}, {"start_at", fmt::format("{:.3f}", start_at)}});
  send(h3, "run_benchmark",
       {{"machine_ip", h3.address}, {"targets", {"skip", "skip", h1.address}}, {"start_at", start_at}});
  ResultMap a1 = await(h1), a2 = await(h2), a3 = await(h3);
  for (const auto* a : {&a1, &a2, &a3}) ASSERT_EQ(a->value("ok", false), true) << a->dump();

  auto expectMeasured = [](const ResultMap& row, const std::string& from, const std::string& to) {
    EXPECT_EQ(row["host_ip"], from);
    EXPECT_EQ(row["dest_ip"], to);
    EXPECT_GT(row["throughput_mbps"].get<double>(), 0) << row.dump();
    EXPECT_GE(row["throughput_gbps"].get<double>(), 0) << row.dump();
    // No sshd in the namespaces: port 22 refuses, the latency is that of port 5201.
    EXPECT_GT(row["latency_ms"].get<double>(), 0) << row.dump();
    EXPECT_LT(row["latency_ms"].get<double>(), 250) << row.dump();
  };
  auto expectFailed = [](const ResultMap& row, const std::string& from, const std::string& to) {
    EXPECT_EQ(row["host_ip"], from);
    EXPECT_EQ(row["dest_ip"], to);
    EXPECT_EQ(row["throughput_mbps"], -1.0);
    EXPECT_EQ(row["throughput_gbps"], -1.0);
    EXPECT_EQ(row["latency_ms"], -1.0);
  };

  const ResultMap& r1 = a1["result"];
  EXPECT_EQ(agent::testing::schemaErrors(json::to_ordered(r1), "cluster_network_result.schema.json"), "");
  ASSERT_EQ(r1["measurement_count"], 3) << r1.dump();
  expectMeasured(r1["network_results"][0], h1.address, h2.address);
  expectFailed(r1["network_results"][1], h1.address, h4.address);
  expectFailed(r1["network_results"][2], h1.address, "5");
  EXPECT_TRUE(hasReport(a1, "iperf TCP test failed for 10.200.0.4: iperf3: unable to connect to server: Connection refused"))
      << a1["reports"].dump();
  EXPECT_TRUE(hasReport(a1, "latency test failed for 10.200.0.4: dial tcp 10.200.0.4:5201: connect: Connection refused"))
      << a1["reports"].dump();
  EXPECT_TRUE(hasReport(a1, "iperf TCP test failed for 5: iperf3: unable to connect to server:")) << a1["reports"].dump();
  EXPECT_TRUE(hasReport(a1, "latency test failed for 5: ")) << a1["reports"].dump();

  ASSERT_EQ(a2["result"]["measurement_count"], 1) << a2.dump();
  expectMeasured(a2["result"]["network_results"][0], h2.address, h3.address);
  ASSERT_EQ(a3["result"]["measurement_count"], 1) << a3.dump();
  expectMeasured(a3["result"]["network_results"][0], h3.address, h1.address);
  EXPECT_TRUE(a2["reports"].empty()) << a2["reports"].dump();
  EXPECT_TRUE(a3["reports"].empty()) << a3["reports"].dump();

  // The slots held: h3's only peer (slot 2) came after two skipped slots,
  // h1's last one (slot 4) after start + 6 s.
  EXPECT_GE(a3["finished"].get<double>(), start_at + 3.0);
  EXPECT_GE(a1["finished"].get<double>(), start_at + 6.0);
  {
    std::lock_guard lock(output_mu_);
    EXPECT_TRUE(strings::contains(*h3.output, "Sleeping for")) << *h3.output;
    EXPECT_TRUE(strings::contains(*h1.output, "TCP connection to addr=10.200.0.2:22 failed")) << *h1.output;
  }

  for (Host* h : {&h1, &h2, &h3}) EXPECT_EQ(call(*h, "stop_listener"), (ResultMap{{"status", "stopped"}}));
  EXPECT_EQ(call(h4, "stop_listener"), (ResultMap{{"status", "not_running"}}));
  for (auto& h : hosts_) EXPECT_TRUE(iperfIn(h.ns).empty()) << h.ns;

  // An agent killed outright takes its listener with it.
  EXPECT_EQ(call(h1, "start_listener")["status"], "started");
  ASSERT_EQ(iperfIn(h1.ns).size(), 1u);
  ASSERT_TRUE(h1.driver->signal(SIGKILL));
  h1.driver->wait();
  h1.driver.reset();
  EXPECT_TRUE(iperfInAfterSettling(h1.ns).empty()) << "the listener outlived its SIGKILLed agent";

  // An agent that ends normally stops its listener on the way out.
  EXPECT_EQ(call(h2, "start_listener")["status"], "started");
  ASSERT_EQ(iperfIn(h2.ns).size(), 1u);
  send(h2, "exit");
  EXPECT_EQ(await(h2).value("ok", false), true);
  auto end = h2.driver->wait();
  EXPECT_TRUE(end.success()) << end.describe();
  h2.driver.reset();
  EXPECT_TRUE(iperfIn(h2.ns).empty());
}

}  // namespace
}  // namespace agent
