// One "host" of the cluster network test: runs the real action handlers of the
// cluster network benchmark, one command at a time, inside whatever network
// namespace it was started in.
//
//   network_host_driver <command-dir> <host>
//
// Commands arrive as files "<host>.<n>.cmd" (n = 0, 1, ...) holding
// {"action": name, "kwargs": {...}}; the answer goes to "<host>.<n>.out":
// {"ok": bool, "result": map, "error": text, "reports": [...], "started": s,
// "finished": s}, where reports are the errors handed to the error tracker
// during the action and the times are seconds since the epoch. The action
// "exit" ends the driver the normal way (the benchmark object is destroyed).
// Without a command for two minutes the driver gives up.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "benchmark/network/cluster_network.h"
#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"
#include "util/fs.h"
#include "util/json.h"

namespace {

using namespace agent;

struct Tracker : log::Tracker {
  void LogEntry(const std::string&, const std::string&, const log::Tags&, const std::string&) override {}
  void CaptureError(const agent::Error& err, const log::Tags& tags, const std::string&) override {
    ResultMap r = ResultMap::object();
    r["error"] = err.message();
    auto type = tags.find("error_type");
    r["error_type"] = type == tags.end() ? "" : type->second;
    reports.push_back(std::move(r));
  }
  void SetTransactionTag(const std::string&, const std::string&) override {}
  void FinishTransaction() override {}
  bool TransactionOpen() const override { return false; }
  std::string TraceHeader() const override { return {}; }
  bool Flush(std::chrono::milliseconds) override { return true; }

  ResultMap reports = ResultMap::array();
};

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The next command, or nothing when none came in time.
std::optional<ResultMap> nextCommand(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      auto text = fs::read_file(path);
      if (!text) return std::nullopt;
      auto cmd = json::parse_map(*text);
      if (!cmd || !cmd->is_object()) return std::nullopt;
      return *cmd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool answer(const std::string& path, const ResultMap& out) {
  std::string tmp = path + ".tmp";
  if (!fs::write_file(tmp, json::dump(out))) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: network_host_driver <command-dir> <host>\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string host = argv[2];

  config::settings().Mode = "test";
  config::settings().PlainOutput = true;  // log lines on standard output, for the test's diagnostics
  auto tracker_owner = std::make_unique<Tracker>();
  Tracker* tracker = tracker_owner.get();
  log::SetTracker(std::move(tracker_owner));
  log::InstallErrorHandlerState("trace", "test");
  log::InstallReporter("test");
  log::SetLogger(std::make_unique<log::AppLogger>("test", "trace", 0, 0, false));

  auto bench = std::make_unique<network::ClusterNetworkBenchmark>();
  for (int seq = 0;; ++seq) {
    std::string base = fs::join(dir, fmt::format("{}.{}", host, seq));
    auto cmd = nextCommand(base + ".cmd");
    if (!cmd) {
      std::fprintf(stderr, "%s: no usable command %d\n", host.c_str(), seq);
      return 1;
    }
    std::string action = cmd->value("action", "");
    ResultMap out = ResultMap::object();
    out["started"] = epochSeconds();
    if (action == "exit") {
      bench.reset();
      out["ok"] = true;
      out["finished"] = epochSeconds();
      return answer(base + ".out", out) ? 0 : 1;
    }
    tracker->reports = ResultMap::array();
    auto handler = bench->GetActionHandler(action);
    Result<std::optional<ResultMap>> result =
        handler ? (*handler)(cmd->contains("kwargs") ? (*cmd)["kwargs"] : ResultMap::object())
                : Result<std::optional<ResultMap>>(std::unexpected(handler.error()));
    out["finished"] = epochSeconds();
    out["ok"] = result.has_value();
    if (result) out["result"] = result->value_or(ResultMap());
    else out["error"] = result.error().message();
    out["reports"] = tracker->reports;
    if (!answer(base + ".out", out)) return 1;
  }
}
