#pragma once
// The body of the benchmark command: job checks, task creation, the loop of
// next action / execute / submit, and the task summary at the end.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/backend_comm.h"
#include "benchmark/benchmark.h"
#include "config/settings.h"
#include "models/agent.h"
#include "models/controller.h"
#include "ui/results.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::app {

// What the loop needs from other subsystems; start-up wires the real ones and
// tests put their own in.
struct LoopDeps {
  // The controller of this run; set-up's job check may have connected it
  // already.
  std::shared_ptr<controller::Controller> Controller;
  std::function<Result<std::string>(config::GPUEnvType)> GenerateMachineID;
  std::function<std::unique_ptr<benchmark::BenchmarkRegistry>()> NewBenchmarkRegistry;
  std::function<Status(const std::string& id)> ValidateDGXBenchmark;
  // Benchmark ids that have a model check, and the check itself.
  std::function<bool(const std::string& id)> HasModelCheck;
  std::function<Status(const std::string& id, const ResultMap& config)> ValidateLLMBenchmark;
  // Hands the encoded summary, and the actions of the run that failed, to the
  // results view.
  std::function<void(const std::string& summary_json, const std::vector<ui::RunFailure>& failures,
                     const std::string& results_file)>
      SendResults;
  // Pause used by "wait" actions.
  std::function<void(std::chrono::seconds)> Sleep;
  // The signal that interrupted the run, 0 while none has. Once it has, the
  // loop tells the controller only that the running action was interrupted,
  // fetches nothing more, and calls Settled.
  std::function<int()> InterruptedBy;
  std::function<void()> Settled;
  // Where the results file of a run goes; none is written when unset.
  std::function<std::string()> ResultsDir;
};

const std::set<std::string>& DGXBenchmarkIDs();

// The longest pause a "wait" action may ask for; a longer one is refused.
inline constexpr int64_t kMaxWaitSeconds = 24 * 3600;

class ActionLoop {
 public:
  explicit ActionLoop(LoopDeps deps) : deps_(std::move(deps)) {}

  int runBenchmark();
  Status initializeBenchmark();
  Status validateBenchmarks();
  void runBenchmarkLoop();
  bool isFailedAction(const models::NextActionResponse& next);
  Result<std::optional<ResultMap>> executeAction(const models::NextActionResponse& next);
  Result<std::optional<ResultMap>> actionWaitV1(const models::NextActionResponse& next);
  void onActionComplete(const models::NextActionResponse& next, std::optional<ResultMap> result,
                        const std::optional<Error>& err, std::chrono::system_clock::time_point start,
                        std::chrono::system_clock::time_point end);

  models::Agent& agent() { return agent_; }
  // The actions of this run that failed, in order.
  const std::vector<ui::RunFailure>& failures() const { return failures_; }

 private:
  // The interrupting signal, 0 when none; the first time it is seen the
  // controller is done with (Settled).
  int interruption();
  // The controller's client; there is one from initializeBenchmark on.
  controller::BackendCommType& controller() { return *deps_.Controller->client(); }
  void reportInterrupted(const models::NextActionResponse& next, int sig,
                         std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);
  bool settled_ = false;

  LoopDeps deps_;
  std::vector<ui::RunFailure> failures_;
  std::vector<models::ActionResult> submitted_;  // for the results file

  // Writes the run's results file (and prints it with -json); its path, or
  // empty when none was written.
  std::string writeResults(int status, const Json& summary);
  models::Agent agent_;
  std::unique_ptr<benchmark::BenchmarkRegistry> registry_;
};

// Where -json writes the results document (standard output unless start-up
// moved it).
void SetJSONOutputFd(int fd);

// A copy of a decoded JSON value without the members named in keys, at any depth.
Json removeKeys(const Json& v, const std::set<std::string>& keys);

}  // namespace agent::app
