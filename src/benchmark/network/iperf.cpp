#include "benchmark/network/iperf.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/json_decode.h"
#include "util/strings.h"

namespace agent::network {
namespace {

// Kind of the error iperf3 itself reported in its document.
constexpr std::string_view kReportedError = "iperf3 reported an error";

std::string excerpt(std::string_view text, size_t limit = 200) {
  text = strings::trim(text);
  std::string out = strings::sanitize_display(text.substr(0, limit));
  if (text.size() > limit) out += "...";
  return out;
}

std::string firstLine(std::string_view text) {
  text = strings::trim(text);
  return excerpt(text.substr(0, text.find('\n')));
}

// The program as an absolute path, or a kNotFound error.
Result<std::string> locate(const std::string& program) {
  std::string path = proc::look_path(program);
  if (path.empty()) {
    return std::unexpected(
        Error(fmt::format("exec: {}: executable file not found in $PATH", fmtx::quote(program)), std::string(proc::kNotFound)));
  }
  return path;
}

bool setprivHasPdeathsig() {
  static const bool supported = [] {
    std::string setpriv = proc::look_path("setpriv");
    if (setpriv.empty()) return false;
    auto help = proc::output({setpriv, "--help"}, std::chrono::seconds(5));
    return help && strings::contains(*help, "--pdeathsig");
  }();
  return supported;
}

bool ownsSocket(pid_t pid, const std::vector<uint64_t>& inodes) {
  if (inodes.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec) continue;
    std::string text = target.string();
    for (uint64_t inode : inodes) {
      if (text == fmt::format("socket:[{}]", inode)) return true;
    }
  }
  return false;
}

// True when the process holds a socket listening on the TCP port (IPv4 or IPv6)
// of the network namespace we are in.
bool listensOn(pid_t pid, int port) {
  std::vector<uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    auto text = fs::read_file(table);
    if (!text) continue;
    auto found = parseListeningInodes(*text, port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  return ownsSocket(pid, inodes);
}

}  // namespace

std::string to_string(const IperfReport& report) {
  return fmtx::record({{"ReceivedBitsPerSecond", fmtx::number(report.ReceivedBitsPerSecond)},
                       {"Streams", std::to_string(report.Streams)}});
}

Result<IperfReport> parseIperfReport(std::string_view output) {
  size_t first = output.find('{');
  size_t last = output.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    if (strings::trim(output).empty()) return fail("iperf3 printed no report");
    return fail("iperf3 printed no JSON report: {}", fmtx::quote(excerpt(output)));
  }
  auto doc = json::parse(output.substr(first, last - first + 1));
  if (!doc) return fail(wrapf(doc.error(), "cannot parse iperf3 report: {}", doc.error().message()));

  if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    std::string text = it->is_string() ? it->get<std::string>() : json::dump(*it);
    if (!strings::trim(text).empty()) {
      return std::unexpected(Error(fmt::format("iperf3: {}", excerpt(text, 500)), std::string(kReportedError)));
    }
  }

  const Json* bps = nullptr;
  if (auto end = doc->find("end"); end != doc->end() && end->is_object()) {
    if (auto sum = end->find("sum_received"); sum != end->end() && sum->is_object()) {
      if (auto v = sum->find("bits_per_second"); v != sum->end()) bps = &*v;
    }
  }
  if (bps == nullptr) return fail("iperf3 report has no end.sum_received.bits_per_second");
  if (!bps->is_number()) {
    return fail("iperf3 report: end.sum_received.bits_per_second is a {}, not a number", fmtx::json_type(*bps));
  }
  IperfReport report;
  report.ReceivedBitsPerSecond = bps->get<double>();
  if (!std::isfinite(report.ReceivedBitsPerSecond) || report.ReceivedBitsPerSecond < 0) {
    return fail("iperf3 report: received bits per second {} is not a rate", fmtx::number(report.ReceivedBitsPerSecond));
  }
  if (auto start = doc->find("start"); start != doc->end() && start->is_object()) {
    if (auto ts = start->find("test_start"); ts != start->end() && ts->is_object()) {
      if (auto n = ts->find("num_streams"); n != ts->end()) {
        if (auto streams = json::decode::toInt64(*n)) report.Streams = *streams;
      }
    }
  }
  return report;
}

Status checkHost(std::string_view host) {
  auto invalid = [&] { return fail("invalid host {}: not an IP address or host name", fmtx::quote(host)); };
  if (host.empty() || host.size() > 253) return invalid();
  std::string text(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return {};
  // IPv6, optionally with a zone ("fe80::1%eth0").
  std::string addr = text.substr(0, text.find('%'));
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    std::string_view zone = host.substr(std::min(addr.size() + 1, host.size()));
    if (addr.size() == host.size()) return {};
    if (zone.empty() || zone.size() > 15) return invalid();
    for (char c : zone) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return invalid();
    }
    return {};
  }
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);  // fully qualified form
  for (std::string_view label : strings::split(name, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-') return invalid();
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return invalid();
    }
  }
  return {};
}

std::vector<std::string> withParentDeathSignal(std::vector<std::string> argv) {
  if (!setprivHasPdeathsig()) return argv;
  std::vector<std::string> wrapped{proc::look_path("setpriv"), "--pdeathsig", "KILL", "--"};
  wrapped.insert(wrapped.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return wrapped;
}

std::vector<uint64_t> parseListeningInodes(std::string_view table, int port) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
  // "   0: 00000000:1451 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 31337 ..."
  constexpr std::string_view kListen = "0A";
  std::vector<uint64_t> out;
  bool header = true;
  for (std::string_view line : strings::split(table, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    auto f = strings::fields(line);
    if (f.size() < 10 || f[3] != kListen) continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view hex = f[1].substr(colon + 1);
    unsigned local_port = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
    if (ec != std::errc() || p != hex.data() + hex.size() || static_cast<int>(local_port) != port) continue;
    uint64_t inode = 0;
    auto [q, ec2] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec2 == std::errc() && q == f[9].data() + f[9].size() && inode != 0) out.push_back(inode);
  }
  return out;
}

// ---- client ----

std::vector<std::string> iperfClientArgs(const IperfClientOptions& o) {
  std::vector<std::string> argv{o.program,
                                "--client",
                                o.host,
                                "--port",
                                std::to_string(o.port),
                                "--json",
                                "--time",
                                std::to_string(o.duration_s),
                                "--parallel",
                                std::to_string(o.streams),
                                "--connect-timeout",
                                std::to_string(o.connect_timeout.count())};
  if (o.udp) argv.emplace_back("--udp");
  return argv;
}

Result<std::unique_ptr<IperfClient>> IperfClient::start(IperfClientOptions options) {
  if (auto ok = checkHost(options.host); !ok) return std::unexpected(ok.error());
  auto program = locate(options.program);
  if (!program) return std::unexpected(program.error());
  options.program = *program;
  std::chrono::milliseconds limit = std::chrono::seconds(std::max(options.duration_s, 0)) + options.grace;

  auto child = proc::Child::start(proc::Options::long_running(withParentDeathSignal(iperfClientArgs(options)), limit));
  if (!child) return std::unexpected(child.error());
  return std::unique_ptr<IperfClient>(new IperfClient(std::move(*child), limit));
}

Result<IperfReport> IperfClient::wait() {
  proc::Outcome outcome = child_->wait();
  if (outcome.timed_out) return fail("iperf3 did not finish within {}", fmtx::duration(limit_));
  auto report = parseIperfReport(outcome.out);
  if (report && outcome.success()) return report;
  if (!report && report.error().is(kReportedError)) return report;  // the client's own account of its failure
  if (!outcome.success()) {
    std::string detail = firstLine(outcome.err);
    if (detail.empty() && !report) detail = report.error().message();
    return fail("iperf3 {}{}{}", outcome.describe(), detail.empty() ? "" : ": ", detail);
  }
  return report;
}

Result<IperfReport> runIperfClient(const IperfClientOptions& options) {
  auto client = IperfClient::start(options);
  if (!client) return std::unexpected(client.error());
  return (*client)->wait();
}

// ---- server ----

struct IperfServer::Output {
  std::mutex mu;
  std::string last_error;   // the "error" member of the last report that had one
  std::string last_stderr;  // the last line on standard error
};

IperfServer::IperfServer(std::unique_ptr<proc::Child> child, int port, std::shared_ptr<Output> output)
    : child_(std::move(child)), port_(port), output_(std::move(output)) {}

IperfServer::~IperfServer() { stop(); }

pid_t IperfServer::pid() const { return child_->pid(); }

Result<std::unique_ptr<IperfServer>> IperfServer::start(const IperfServerOptions& options) {
  auto program = locate(options.program);
  if (!program) return std::unexpected(program.error());

  auto output = std::make_shared<Output>();
  proc::Options po = proc::Options::long_running(
      withParentDeathSignal({*program, "--server", "--port", std::to_string(options.port), "--json"}));
  // The reports of the tests it serves are not kept (a long task would pile
  // them up); only its last complaint, to explain an early exit.
  po.capture = proc::Capture::Discard;
  po.on_line = [output](proc::Stream stream, std::string_view line) {
    std::string_view t = strings::trim(line);
    if (stream == proc::Stream::Err) {
      if (!t.empty()) {
        std::lock_guard lock(output->mu);
        output->last_stderr = excerpt(t);
      }
      return;
    }
    if (!strings::starts_with(t, "\"error\":")) return;
    if (t.back() == ',') t.remove_suffix(1);
    auto member = json::parse("{" + std::string(t) + "}");
    if (member && (*member)["error"].is_string()) {
      std::lock_guard lock(output->mu);
      output->last_error = excerpt((*member)["error"].get<std::string>(), 500);
    }
  };
  auto child = proc::Child::start(std::move(po));
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<IperfServer> server(new IperfServer(std::move(*child), options.port, output));

  auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  while (true) {
    if (auto ended = server->child_->wait_for(std::chrono::milliseconds(20))) {
      server->ended_ = true;
      std::lock_guard lock(output->mu);
      std::string why = !output->last_error.empty() ? output->last_error : output->last_stderr;
      return fail("iperf3 {}{}{}", ended->describe(), why.empty() ? "" : ": ", why);
    }
    if (listensOn(server->pid(), options.port)) return server;
    if (std::chrono::steady_clock::now() >= deadline) {
      server->stop();
      return fail("iperf3 did not listen on port {} within {}", options.port, fmtx::duration(options.ready_timeout));
    }
  }
}

bool IperfServer::running() {
  if (ended_) return false;
  if (child_->wait_for(std::chrono::milliseconds(0))) ended_ = true;
  return !ended_;
}

void IperfServer::stop() {
  if (ended_) return;
  if (child_->signal_group(SIGTERM) && child_->wait_for(std::chrono::seconds(2))) {
    ended_ = true;
    return;
  }
  (void)child_->signal_group(SIGKILL);
  child_->wait();
  ended_ = true;
}

}  // namespace agent::network
