#include "app/action_loop.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/results_file.h"
#include "benchmark/partial_result.h"
#include "app/interrupt.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::app {

namespace {
std::atomic<int> g_json_fd{STDOUT_FILENO};
}  // namespace

void SetJSONOutputFd(int fd) { g_json_fd.store(fd); }

const std::set<std::string>& DGXBenchmarkIDs() {
  static const std::set<std::string> kIds = {"llama3_ft_single", "llama3_inf_single"};
  return kIds;
}

Json removeKeys(const Json& v, const std::set<std::string>& keys) {
  if (v.is_object()) {
    Json o = Json::object();
    for (const auto& [k, e] : v.items()) {
      if (!keys.contains(k)) o[k] = removeKeys(e, keys);
    }
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(removeKeys(e, keys));
    return a;
  }
  return v;
}

Status ActionLoop::initializeBenchmark() {
  auto& s = config::settings();
  if (!deps_.Controller) return fail("no controller client");
  const controller::BackendCommType* current = deps_.Controller->client();
  if (s.APIKey.empty() && !(current && current->IsTestClient())) {
    controller::BackendCommType& client = deps_.Controller->connect();
    log::TuiInfo("No API Key found. Creating unregistered benchmark.", ui::ValidateStep());
    if (auto st = client.CreateAnonymousJob(s.BenchmarkID); !st) {
      log::Handle(st.error(), log::Critical, "failed to create benchmarking workflow without API token");
    }
  }
  if (deps_.Controller->client() == nullptr) return fail("no controller client");
  if (s.MachineID.empty()) {
    auto id = deps_.GenerateMachineID(s.GPUEnv);
    if (!id) return fail(wrap("failed to generate machine ID", id.error()));
    s.MachineID = *id;
  }
  agent_.MachineID = s.MachineID;
  return {};
}

Status ActionLoop::validateBenchmarks() {
  auto& client = controller();
  auto job = client.GetJob();
  if (!job) {
    log::Sentry(log::Critical, job.error().message(), {job.error()});
    return fail("Failed to get job details");
  }
  std::vector<std::string> dgx_errors;
  for (const auto& id : job->Benchmarks) {
    if (!DGXBenchmarkIDs().contains(id)) continue;
    if (auto st = deps_.ValidateDGXBenchmark(id); !st) dgx_errors.push_back(st.error().message());
  }
  if (!dgx_errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < dgx_errors.size(); ++i) joined += (i ? ", " : "") + dgx_errors[i];
    return fail("DGX benchmark(s) check failed: {}", joined);
  }
  if (job->Sequence.empty()) return fail("benchmark sequence is empty");
  for (size_t i = 0; i < job->Sequence.size(); ++i) {
    const auto& entry = job->Sequence[i];
    if (entry.BenchmarkID.empty()) {
      log::Handle(Error(fmt::format("benchmark_sequence[{}] benchmark_id is empty", i)), log::Critical,
                  "Invalid benchmark ID");
      continue;
    }
    if (!entry.Config) {
      log::Handle(Error(fmt::format("benchmark_sequence[{}] config is nil", i)), log::Critical,
                  "Invalid benchmark config");
      continue;
    }
    log::TuiDebug(fmt::format("Validating benchmark ID: {}", entry.BenchmarkID), ui::ValidateStep());
    if (deps_.HasModelCheck && deps_.HasModelCheck(entry.BenchmarkID)) {
      if (auto st = deps_.ValidateLLMBenchmark(entry.BenchmarkID, *entry.Config); !st) {
        log::Handle(st.error(), log::Critical,
                    fmt::format("HuggingFace Hub model check failed for benchmark {}: {}", entry.BenchmarkID,
                                st.error().message()));
        continue;
      }
    }
    auto bench = registry_->GetBenchmark(entry.BenchmarkID);
    if (!bench) {
      log::Handle(bench.error(), log::Critical, "Failed to get benchmark: " + entry.BenchmarkID);
      continue;
    }
    if (auto st = (*bench)->Validate(*entry.Config); !st) {
      log::Handle(st.error(), log::Critical,
                  fmt::format("Validation failed for benchmark {}: {}", entry.BenchmarkID, st.error().message()));
    }
  }
  return {};
}

bool ActionLoop::isFailedAction(const models::NextActionResponse& next) {
  if (next.NextAction != "failed") return false;
  log::Handle(Error("Quellix(TM) Agent execution failed"), log::ErrorLvl, "Quellix(TM) Agent execution failed",
              "UnknownError");
  return true;
}

Result<std::optional<ResultMap>> ActionLoop::actionWaitV1(const models::NextActionResponse& next) {
  auto it = next.KeywordArgs.find("wait_seconds");
  if (it == next.KeywordArgs.end() || !it->is_number()) {
    Error err("invalid type for wait_seconds");
    log::Handle(err, log::ErrorLvl, "Expected string type for wait_seconds");
    return fail(err);
  }
  double secs = it->get<double>();
  // The controller paces the agent, but it may not park it for days.
  if (!(secs < static_cast<double>(kMaxWaitSeconds + 1))) {
    Error err(fmt::format("wait_seconds {} exceeds the limit of {} seconds", fmtx::number(secs), kMaxWaitSeconds));
    log::Handle(err, log::ErrorLvl, err.message());
    return fail(err);
  }
  // Whole seconds only (2.9 waits 2); negative values wait not at all.
  if (secs >= 1) deps_.Sleep(std::chrono::seconds(static_cast<int64_t>(std::floor(secs))));
  return std::optional<ResultMap>{};
}

Result<std::optional<ResultMap>> ActionLoop::executeAction(const models::NextActionResponse& next) {
  log::TuiDebug(fmt::format("Executing action {} for benchmark {}", next.NextAction, next.BenchmarkID),
                ui::DebugStep());
  if (next.NextAction == "wait") return actionWaitV1(next);
  auto bench = registry_->GetBenchmark(next.BenchmarkID);
  if (!bench) return fail("benchmark not found: {}", next.BenchmarkID);
  auto handler = (*bench)->GetActionHandler(next.NextAction);
  if (!handler) return fail("action not found: {} for benchmark {}", next.NextAction, next.BenchmarkID);
  return (*handler)(next.KeywordArgs);
}

void ActionLoop::onActionComplete(const models::NextActionResponse& next, std::optional<ResultMap> result,
                                  const std::optional<Error>& err, std::chrono::system_clock::time_point start,
                                  std::chrono::system_clock::time_point end) {
  if (!result || result->is_null()) result = ResultMap::object();
  if (next.NextAction == "wait") return;
  models::ActionResult ar;
  ar.IsRetryable = false;
  ar.State = err ? "failed" : "completed";
  if (err) ar.Error = err->message();
  ar.BenchmarkID = next.BenchmarkID;
  ar.ActionName = next.NextAction;
  ar.StartTime = start;
  ar.EndTime = end;
  ar.Result = std::move(*result);
  if (err) failures_.push_back({next.BenchmarkID, next.NextAction, err->is(proc::kTimeout), err->message()});
  if (deps_.ResultsDir) submitted_.push_back(ar);
  if (err) {
    log::Error(fmt::format("Failed to execute action {} for benchmark {}: {}", next.NextAction, next.BenchmarkID,
                           err->message()),
               {*err});
  } else {
    log::Info(fmt::format("Successfully executed action {} for benchmark {}", next.NextAction, next.BenchmarkID));
  }
  if (auto st = controller().SubmitActionResult(config::settings().TaskID, ar); !st) {
    log::Handle(st.error(), log::Critical, "Failed to submit action result");
  }
}

int ActionLoop::interruption() {
  int sig = deps_.InterruptedBy ? deps_.InterruptedBy() : 0;
  if (sig != 0 && !settled_) {
    settled_ = true;
    if (deps_.Settled) deps_.Settled();
  }
  return sig;
}

// Whatever the handler made of its killed children is not a measurement: the
// controller learns that the action was interrupted, with no result.
void ActionLoop::reportInterrupted(const models::NextActionResponse& next, int sig,
                                   std::chrono::system_clock::time_point start,
                                   std::chrono::system_clock::time_point end) {
  if (next.NextAction == "wait") return;
  models::ActionResult ar;
  ar.IsRetryable = false;
  ar.State = "failed";
  ar.Error = fmt::format("interrupted by {}", SignalName(sig));
  ar.BenchmarkID = next.BenchmarkID;
  ar.ActionName = next.NextAction;
  ar.StartTime = start;
  ar.EndTime = end;
  ar.Result = ResultMap::object();
  log::Error(fmt::format("Failed to execute action {} for benchmark {}: {}", next.NextAction, next.BenchmarkID,
                         *ar.Error));
  if (auto st = controller().SubmitActionResult(config::settings().TaskID, ar); !st) {
    log::Handle(st.error(), log::Critical, "Failed to submit action result");
  }
}

void ActionLoop::runBenchmarkLoop() {
  for (;;) {
    if (interruption() != 0) return;
    auto next = controller().GetNextAction();
    if (!next) {
      log::Handle(next.error(), log::Critical, "Could not get next action");
      return;
    }
    if (next->NextAction == "done") return;
    if (isFailedAction(*next)) return;
    auto start = std::chrono::system_clock::now();
    auto outcome = executeAction(*next);
    auto end = std::chrono::system_clock::now();
    if (int sig = deps_.InterruptedBy ? deps_.InterruptedBy() : 0; sig != 0) {
      // Settled only once the failure is out (or given up): the process ends then.
      reportInterrupted(*next, sig, start, end);
      interruption();
      return;
    }
    if (outcome) {
      onActionComplete(*next, std::move(*outcome), std::nullopt, start, end);
    } else if (auto* partial = outcome.error().find<benchmark::PartialResult>()) {
      onActionComplete(*next, partial->result, outcome.error(), start, end);
    } else {
      onActionComplete(*next, std::nullopt, outcome.error(), start, end);
    }
  }
}

int ActionLoop::runBenchmark() {
  auto& s = config::settings();
  log::TuiDebug(fmt::format("Build date: {}, url: {}", s.BuildDate, s.controllerURL), ui::ValidateStep());
  if (auto st = initializeBenchmark(); !st) {
    log::Handle(st.error(), log::Critical, st.error().message());
    return 1;
  }
  log::TuiDebug("Quellix(TM) Agent started successfully", ui::ValidateStep());
  registry_ = deps_.NewBenchmarkRegistry();
  agent_.BenchmarkRegistry = registry_.get();
  if (auto st = validateBenchmarks(); !st) {
    log::TuiError(st.error().message(), ui::ValidateStep());
    return 1;
  }
  // No task for a run that is already being stopped.
  if (interruption() != 0) return 1;
  auto ids = controller().CreateTask(s.MachineID);
  if (!ids) {
    if (ids.error().find<controller::BackendError>() != nullptr) {
      log::TuiError(ids.error().message(), ui::ValidateStep());
    } else {
      log::TuiError("Failed to validate benchmark(s)", ui::ValidateStep());
    }
    return 1;
  }
  s.TaskID = ids->TaskID;
  s.JobID = ids->JobID;
  log::SetJobTask(s.JobID, s.TaskID);
  log::UpdateSentryContext(s.JobID, s.TaskID);
  log::TuiInfo("Benchmarks validation completed", ui::ValidateStep());
  ui::ValidateStep().Done();

  runBenchmarkLoop();
  // An interrupted run has no summary to show.
  if (interruption() != 0) return 1;

  auto details = controller().GetTaskDetails(s.TaskID);
  if (!details) {
    log::Handle(details.error(), log::ErrorLvl, "Failed to get task summary");
    writeResults(1, Json(nullptr));
    return 1;
  }
  log::FinishTransaction();
  std::string encoded = json::dump(*details, 2);
  auto decoded = json::parse(encoded);
  if (!decoded) {
    log::Handle(decoded.error(), log::ErrorLvl, "Failed to unmarshal for truncation");
    return 1;
  }
  std::string summary = json::dump(removeKeys(*decoded, {}), 2);
  if (s.DebugBuild) {
    if (auto st = fs::write_file("debug_json.json", summary, 0644); !st) {
      log::TuiError("Unable to write debug json file", ui::KestrunStep());
    }
  }
  // A run in which an action failed did not do what was asked: scripts that
  // check the exit status must see it.
  int status = failures_.empty() ? 0 : 1;
  std::string file = writeResults(status, *decoded);
  if (deps_.SendResults && !s.JSONOutput) deps_.SendResults(summary, failures_, file);
  return status;
}

std::string ActionLoop::writeResults(int status, const Json& summary) {
  const auto& s = config::settings();
  if (!deps_.ResultsDir && !s.JSONOutput) return {};
  RunRecord run;
  run.TaskID = s.TaskID;
  run.JobID = s.JobID;
  run.MachineID = s.MachineID;
  run.TraceID = s.TraceID;
  run.Mode = s.Mode;
  run.BuildDate = s.BuildDate;
  run.ExitStatus = status;
  run.Failures = failures_;
  run.Summary = summary;
  run.Actions = submitted_;
  Json doc = ResultsDocument(run);
  std::string path;
  if (deps_.ResultsDir) {
    if (auto written = WriteResultsFile(doc, deps_.ResultsDir(), s.TaskID)) {
      path = *written;
      log::Info(fmt::format("Results file written: {}", path));
    } else {
      log::Handle(written.error(), log::ErrorLvl, "Failed to write the results file");
    }
  }
  if (s.JSONOutput) {
    std::string text = json::dump(doc, 2) + "\n";
    std::fflush(stdout);
    int fd = g_json_fd.load();
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log::Handle(Error(fmt::format("write: {}", std::strerror(errno))), log::ErrorLvl,
                    "Failed to print the results document");
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  return path;
}

}  // namespace agent::app
