#include "benchmark/vettrix/vettrix.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "benchmark/partial_result.h"
#include "config/audit_settings.h"
#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/json_decode.h"
#include "util/process.h"
#include "util/strings.h"
#include "benchmark/vettrix/process.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

void info(const std::string& message) { log::TuiInfo(message, ui::VettrixStep()); }
void debug(const std::string& message) { log::TuiDebug(message, ui::VettrixStep()); }

// Marks the step done on every way out of an action or validation.
struct StepGuard {
  StepGuard() { ui::VettrixStep().Add(); }
  ~StepGuard() { ui::VettrixStep().Done(); }
};

gpu::Events emptyEvents() {
  return {std::vector<gpu::Event>{}, std::vector<gpu::Event>{}};
}

std::string textOf(const std::vector<std::string>& texts) { return strings::join(texts, "; "); }

Error joinErrors(const Error& first, const Error& second) {
  return Error(first.message() + "\n" + second.message(), first);
}

// A task that logs the running test every interval until stopped.
class Heartbeat {
 public:
  Heartbeat(TestProgress& progress, std::string prefix, std::chrono::milliseconds interval)
      : thread_([this, &progress, prefix = std::move(prefix), interval] {
          std::unique_lock lock(mu_);
          while (!stop_) {
            if (cv_.wait_for(lock, interval, [this] { return stop_; })) break;
            lock.unlock();
            std::string message = progress.runningTestHeartbeatMessage();
            if (!message.empty()) info(prefix + message);
            lock.lock();
          }
        }) {}
  ~Heartbeat() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace

// ---- configuration ----

std::optional<int> asOptionalNonNegativeInt(const ResultMap& v) {
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (v.is_number_integer()) {
    auto i = json::decode::toInt64(v);
    return i && *i >= 0 && *i <= kMax ? std::optional<int>(int(*i)) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > double(kMax)) return std::nullopt;
    return int(d);
  }
  if (v.is_string()) {
    std::string_view s = strings::trim(v.get_ref<const std::string&>());
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n <= kMax ? std::optional<int>(int(n)) : std::nullopt;
  }
  return std::nullopt;
}

Result<EnvFlag> readEnvDisableFlag(const char* name) {
  const char* raw = std::getenv(name);
  std::string_view text = raw != nullptr ? raw : "";
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  std::string value = strings::to_lower(strings::trim(text));
  if (value.empty()) return EnvFlag{};
  if (value == "0") return EnvFlag{true, false};
  if (value == "1") return EnvFlag{true, true};
  return fail("invalid {}: expected 1 or 0", name);
}

Result<RunConfig> runConfigFromArgs(const ResultMap* args) {
  RunConfig c;
  if (args != nullptr && args->is_object()) {
    if (auto it = args->find("gpu_index"); it != args->end()) {
      auto index = asOptionalNonNegativeInt(*it);
      if (!index) return fail("invalid gpu_index: expected non-negative int");
      c.gpu_index = index;
    }
  }
  auto memtest = readEnvDisableFlag("DEBUG_VETTRIX_DISABLE_MEMTEST");
  if (!memtest) return std::unexpected(memtest.error());
  auto dcgm = readEnvDisableFlag("DEBUG_VETTRIX_DISABLE_DCGM");
  if (!dcgm) return std::unexpected(dcgm.error());
  auto install = readEnvDisableFlag("DEBUG_VETTRIX_INSTALL_ONLY");
  if (!install) return std::unexpected(install.error());
  c.memtest_disabled = memtest->value;
  c.dcgm_disabled = dcgm->value;
  c.install_only = install->value;
  return c;
}

std::chrono::milliseconds memtestTimeoutFor(int64_t total_mib) {
  int64_t gib = std::max<int64_t>(1, (total_mib + 1023) / 1024);
  int64_t per_gib = std::max<int64_t>(1, config::memtestTimeoutSecondsPerGiB());
  int64_t seconds = gib > std::numeric_limits<int64_t>::max() / 1000 / per_gib ? std::numeric_limits<int64_t>::max() / 1000
                                                                               : gib * per_gib;
  return std::chrono::seconds(seconds);
}

std::string gpuLogPrefix(int index) { return index >= 0 ? fmt::format("[GPU {}] ", index) : std::string(); }

// ---- results ----

std::vector<std::string> retirementFailureReasons(const PageRetirementInfo& p) {
  std::vector<std::string> out;
  if (!p.Supported) return out;
  if (p.RemappingFailure) {
    out.emplace_back("row remapping failure: the GPU has no spare rows left to remap bad memory");
  }
  if (p.RetirementStatus == "CRITICAL") {
    out.push_back(fmt::format("page retirement CRITICAL: {} retired, {} new during the test", p.PostTestRetiredCount,
                              p.NewRetirements));
  }
  if (p.PendingRetirements > 0) {
    out.emplace_back("memory retirement pending: retired pages or remapped rows wait for a GPU reset");
  }
  return out;
}

VettrixBenchmarkResult skipResult(const gpu::GPUInfo& info, const std::vector<int>& indices,
                                  bool install_only) {
  VettrixBenchmarkResult r;
  r.Summary.TestStatus = install_only ? "SKIP" : "PASS";
  r.Modules.Memory.TotalMemoryMB = static_cast<int64_t>(indices.size()) * info.TotalMemoryMiB;
  r.Modules.Memory.TestDetails = {{"cuda_memtest", "SKIP", 0, 0}};
  r.Modules.Memory.CudaMemtestVersion = install_only ? "install-only" : "disabled-via-env";
  r.GPUModel = info.GPUName;
  r.GPUIndices = indices;
  r.GPUIndex = indices.size() == 1 ? indices.front() : -1;
  if (install_only) r.Modules.DCGM = skippedDCGMModule();
  return r;
}

VettrixBenchmarkResult aggregateAcceleratorResults(const std::vector<VettrixBenchmarkResult>& results) {
  VettrixBenchmarkResult agg;
  agg.Summary.TestStatus = "PASS";
  agg.Modules.Events = emptyEvents();
  agg.GPUModel = "multiple";
  agg.GPUIndex = -1;
  for (const auto& r : results) {
    if (r.Summary.TestStatus == "FAIL" || r.Summary.ErrorCount > 0) agg.Summary.TestStatus = "FAIL";
    for (const auto& reason : r.Summary.FailureReasons) {
      agg.Summary.FailureReasons.push_back(fmt::format("GPU {}: {}", r.GPUIndex, reason));
    }
    const std::string& memory = r.Modules.Memory.Status;
    std::string& worst = agg.Modules.Memory.Status;
    if (memory == "ERROR" || (memory == "FAIL" && worst != "ERROR") || (memory == "PASS" && worst.empty())) {
      worst = memory;
    }
    agg.Modules.Memory.TestedMB += r.Modules.Memory.TestedMB;
    for (const auto& d : r.Modules.Memory.TestDetails) {
      MemTestDetail renamed = d;
      renamed.TestName = fmt::format("GPU{}_{}", r.GPUIndex, d.TestName);
      agg.Modules.Memory.TestDetails.push_back(std::move(renamed));
    }
    if (r.Modules.Events.AbnormalEvents) {
      for (const auto& e : *r.Modules.Events.AbnormalEvents) agg.Modules.Events.AbnormalEvents->push_back(e);
    }
    if (r.Modules.Events.WarningEvents) {
      for (const auto& e : *r.Modules.Events.WarningEvents) agg.Modules.Events.WarningEvents->push_back(e);
    }
    if (r.Modules.PageRetirement) {
      const PageRetirementInfo& p = *r.Modules.PageRetirement;
      if (!agg.Modules.PageRetirement) {
        agg.Modules.PageRetirement = p;
      } else {
        PageRetirementInfo& a = *agg.Modules.PageRetirement;
        a.PreTestRetiredCount += p.PreTestRetiredCount;
        a.PostTestRetiredCount += p.PostTestRetiredCount;
        a.NewRetirements += p.NewRetirements;
        a.PendingRetirements += p.PendingRetirements;
        a.RetiredPagesMB += p.RetiredPagesMB;
        a.EffectiveMemoryMB += p.EffectiveMemoryMB;
        if (shouldPromoteRetirementStatus(a.RetirementStatus, p.RetirementStatus)) a.RetirementStatus = p.RetirementStatus;
        a.Supported = a.Supported || p.Supported;
        a.RemappingFailure = a.RemappingFailure || p.RemappingFailure;
      }
    }
    agg.Modules.Memory.TotalMemoryMB += r.Modules.Memory.TotalMemoryMB;
    agg.Summary.ErrorCount += r.Summary.ErrorCount;
    agg.Summary.TestDurationSec = std::max(agg.Summary.TestDurationSec, r.Summary.TestDurationSec);
  }
  return agg;
}

Result<std::optional<ResultMap>> wrapBenchmarkResult(const std::optional<VettrixBenchmarkResult>& result,
                                                     const std::optional<Error>& err) {
  if (!result) {
    if (err) return std::unexpected(*err);
    return std::optional<ResultMap>();
  }
  auto map = benchmark::structToMap(*result);
  if (!map) return fail("failed to convert result to map: {}", map.error().message());
  ResultMap out = ResultMap::object();
  out["test_results"] = std::move(*map);
  out["timestamp"] = fmtx::rfc3339_nano(fmtx::Clock::now(), true);
  if (err) {
    benchmark::PartialResult partial;
    partial.result = std::move(out);
    return std::unexpected(Error(err->message(), *err).with_detail(std::move(partial)));
  }
  return std::optional<ResultMap>(std::move(out));
}

void logFinalSummary(const VettrixBenchmarkResult& r, const std::string& prefix) {
  bool failed = r.Summary.ErrorCount > 0 || strings::to_lower(r.Summary.TestStatus) == "fail";
  info(fmt::format("{}Vettrix Memory Test Results: integrity={}, errors={}, total_memory={} MiB", prefix,
                   failed ? "FAIL" : "PASS", r.Summary.ErrorCount, r.Modules.Memory.TotalMemoryMB));
  if (const auto& p = r.Modules.PageRetirement) {
    info(fmt::format("{}Page Retirement: status={}, pre={}, post={}, new={}, pending={}", prefix, p->RetirementStatus,
                     p->PreTestRetiredCount, p->PostTestRetiredCount, p->NewRetirements, p->PendingRetirements));
  }
  if (!strings::trim(r.Modules.Memory.CudaMemtestVersion).empty()) {
    info(fmt::format("{}cuda_memtest version: {}", prefix, r.Modules.Memory.CudaMemtestVersion));
  }
  if (const auto& d = r.Modules.DCGM) {
    info(fmt::format("{}DCGM Forensic: status={}, errors={}, warnings={}", prefix, d->Summary.TestStatus,
                     d->Summary.ErrorCount, d->Summary.WarningCount));
  }
}

// ---- one GPU ----

// The per-GPU copy: the shared parts of the benchmark plus this GPU's own
// progress state.
class VettrixBenchmark::GPURun {
 public:
  GPURun(std::shared_ptr<Shared> shared, int index)
      : shared_(std::move(shared)), index_(index), prefix_(gpuLogPrefix(index)), progress_([](const std::string& m) {
          info(m);
        }) {}

  StageOutcome runBenchmarkForGPU(const gpu::GPUInfo& gpu);

 private:
  Result<VettrixBenchmarkResult> runMemoryBenchmark(const gpu::GPUInfo& gpu);
  Result<VettrixBenchmarkResult> twoPassWorkload(const gpu::GPUInfo& gpu, int64_t test_mb);
  bool executeMemoryTestRun(VettrixBenchmarkResult& result, const gpu::GPUInfo& gpu, int64_t test_mb,
                            const std::string& pass_key, int64_t& tested_mb, const std::string& start_label,
                            const std::string& context_label, double& total_duration);
  Result<VettrixBenchmarkResult> executeCudaMemtestOptimized(int64_t test_mb, const gpu::GPUInfo& gpu);
  void prepareForSecondPass(int64_t test_mb);

  std::shared_ptr<Shared> shared_;
  int index_;
  std::string prefix_;
  TestProgress progress_;
  std::optional<Error> last_pass_error_;
  std::optional<Error> tool_error_;  // the tester could not test the memory: why
};

VettrixBenchmark::StageOutcome VettrixBenchmark::GPURun::runBenchmarkForGPU(const gpu::GPUInfo& gpu) {
  progress_.setProgressContext("");
  info(prefix_ + "Starting VettrixBenchmark");
  info(prefix_ + "Checking page retirement status");
  const SmiRunner& smi = shared_->options.smi;
  PageRetirementInfo pre = checkPageRetirement(index_, smi);
  if (pre.Supported) {
    if (pre.PostTestRetiredCount > 0) {
      info(fmt::format("{}Found {} pre-existing retired pages ({:.2f} MB)", prefix_, pre.PostTestRetiredCount,
                       pre.RetiredPagesMB));
    }
    if (pre.PendingRetirements > 0) {
      info(fmt::format("{}WARNING: {} pages pending retirement", prefix_, pre.PendingRetirements));
    }
    pre.PreTestRetiredCount = pre.PostTestRetiredCount;
  }
  auto result = runMemoryBenchmark(gpu);
  if (!result) return {std::nullopt, result.error()};
  if (pre.Supported) {
    info(prefix_ + "Checking for new page retirements");
    PageRetirementInfo post = checkPageRetirement(index_, smi);
    post.PreTestRetiredCount = pre.PreTestRetiredCount;
    post.NewRetirements = post.PostTestRetiredCount - post.PreTestRetiredCount;
    if (post.NewRetirements > 0) {
      info(fmt::format("{}WARNING: {} new pages retired during testing", prefix_, post.NewRetirements));
    }
    if (auto capacity = checkMemoryCapacity(index_, smi)) {
      post.EffectiveMemoryMB = *capacity - static_cast<int64_t>(std::trunc(post.RetiredPagesMB));
    }
    result->Modules.PageRetirement = post;
  } else {
    result->Modules.PageRetirement = pre;
  }
  for (auto& reason : retirementFailureReasons(*result->Modules.PageRetirement)) {
    result->Summary.TestStatus = "FAIL";
    result->Summary.FailureReasons.push_back(std::move(reason));
  }
  logFinalSummary(*result, prefix_);
  info(prefix_ + "Vettrix completed");
  return {std::move(*result), tool_error_};
}

Result<VettrixBenchmarkResult> VettrixBenchmark::GPURun::runMemoryBenchmark(const gpu::GPUInfo& gpu) {
  const double span = (static_cast<double>(gpu.TotalMemoryMiB) - 2048.0) * 0.98;
  const int64_t test_mb = span > 0 ? static_cast<int64_t>(span) : 0;
  if (test_mb <= 0) return fail("no successful memory test run");

  auto workload = [this, &gpu, test_mb] { return twoPassWorkload(gpu, test_mb); };
  auto monitored = gpu::RunWithGPUMonitoring(workload, shared_->options.monitor_delay, shared_->options.monitor);
  if (!monitored) return std::unexpected(monitored.error());
  VettrixBenchmarkResult* result = &monitored->value;
  result->Modules.Events = emptyEvents();
  if (monitored->metrics) {
    const gpu::Events& events = monitored->metrics->events;
    if (events.AbnormalEvents) {
      for (const auto& e : *events.AbnormalEvents) {
        if (e.GPUIndex == index_) result->Modules.Events.AbnormalEvents->push_back(e);
      }
    }
    if (events.WarningEvents) {
      for (const auto& e : *events.WarningEvents) {
        if (e.GPUIndex == index_) result->Modules.Events.WarningEvents->push_back(e);
      }
    }
  }
  return std::move(*result);
}

Result<VettrixBenchmarkResult> VettrixBenchmark::GPURun::twoPassWorkload(const gpu::GPUInfo& gpu,
                                                                         int64_t test_mb) {
  VettrixBenchmarkResult result;
  result.Summary.TestStatus = "PASS";
  result.Modules.Memory.TotalMemoryMB = gpu.TotalMemoryMiB;
  result.Modules.Memory.CudaMemtestVersion = shared_->cuda_memtest_version;
  result.Modules.Events = emptyEvents();
  result.GPUModel = gpu.GPUName;
  result.GPUIndex = index_;
  int64_t tested_mb = 0;
  double total_duration = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2) prepareForSecondPass(test_mb);
    if (!executeMemoryTestRun(result, gpu, test_mb, fmt::format("pass{}", pass), tested_mb,
                              fmt::format("Memory test pass {}/{}", pass, 2), fmt::format("Memory Test Pass {}", pass),
                              total_duration)) {
      break;
    }
  }
  // finalizeMemoryTestResult
  result.Summary.TestDurationSec = total_duration;
  if (result.Modules.Memory.Status.empty()) result.Modules.Memory.Status = result.Summary.TestStatus;
  // A pass that found bad memory or could not test it still gives the
  // result: the GPU fails with what was found, and the other modules run.
  if (tested_mb <= 0 && result.Modules.Memory.TestDetails.empty()) {
    // Nothing to report (the tester could not start, or its report named no
    // test): the error says why.
    const std::optional<Error>& why = last_pass_error_ ? last_pass_error_ : tool_error_;
    if (why) return std::unexpected(wrapf(*why, "no successful memory test run: {}", why->message()));
    return fail("no successful memory test run");
  }
  info(fmt::format("{}Memory testing completed: total_memory={} MiB", prefix_, gpu.TotalMemoryMiB));
  return result;
}

bool VettrixBenchmark::GPURun::executeMemoryTestRun(VettrixBenchmarkResult& result, const gpu::GPUInfo& gpu,
                                                    int64_t test_mb, const std::string& pass_key, int64_t& tested_mb,
                                                    const std::string& start_label, const std::string& context_label,
                                                    double& total_duration) {
  progress_.setProgressContext(context_label);
  const double coverage =
      gpu.TotalMemoryMiB > 0 ? static_cast<double>(test_mb) / static_cast<double>(gpu.TotalMemoryMiB) * 100.0 : 0.0;
  info(fmt::format("{}{} - Testing {} MB (minimum {:.1f}% coverage) with {}p×{}i", prefix_, start_label, test_mb,
                   coverage, 1, 1));
  auto pass = executeCudaMemtestOptimized(test_mb, gpu);
  if (!pass) {
    result.Summary.TestStatus = "FAIL";
    info(fmt::format("{}{} failed: {}", prefix_, pass_key, pass.error().message()));
    last_pass_error_ = pass.error();
    return false;
  }
  mergeMemoryTestResult(result, pass_key, test_mb, *pass, tested_mb, total_duration);
  for (const auto& reason : pass->Summary.FailureReasons) {
    // "3 memory errors in Test4 (...)" -> "3 memory errors in pass1 Test4 (...)".
    std::string text = reason;
    const size_t at = pass->Summary.ErrorCount > 0 ? text.find(" memory errors in Test") : std::string::npos;
    if (at != std::string::npos) text.insert(at + 18, pass_key + " ");
    else text = pass_key + ": " + text;
    result.Summary.FailureReasons.push_back(std::move(text));
  }
  if (pass->Modules.Memory.TestedMB > 0) {
    int64_t& tested = result.Modules.Memory.TestedMB;
    tested = tested > 0 ? std::min(tested, pass->Modules.Memory.TestedMB) : pass->Modules.Memory.TestedMB;
  }
  if (pass->Summary.TestStatus == "PASS") {
    info(fmt::format("{}{} completed successfully: 0 errors, {:.1f} seconds", prefix_, pass_key,
                     pass->Summary.TestDurationSec));
    return true;
  }
  result.Summary.TestStatus = "FAIL";
  if (pass->Summary.ErrorCount > 0) {
    if (result.Modules.Memory.Status != "ERROR") result.Modules.Memory.Status = "FAIL";
    info(fmt::format("{}{} detected {} errors", prefix_, pass_key, pass->Summary.ErrorCount));
  } else {
    result.Modules.Memory.Status = "ERROR";
    const std::string why = pass->Summary.FailureReasons.empty() ? "cuda_memtest failed" : pass->Summary.FailureReasons.front();
    info(fmt::format("{}{} failed: {}", prefix_, pass_key, why));
    tool_error_ = Error(fmt::format("{}: {}", pass_key, why));
  }
  return false;
}

void mergeMemoryTestResult(VettrixBenchmarkResult& result, const std::string& pass_key, int64_t test_mb,
                           const VettrixBenchmarkResult& pass, int64_t& tested_mb, double& total_duration) {
  if (pass.Summary.ErrorCount == 0 && pass.Summary.TestStatus != "ERROR" && tested_mb < test_mb) tested_mb = test_mb;
  result.Summary.ErrorCount += pass.Summary.ErrorCount;
  total_duration += pass.Summary.TestDurationSec;
  for (const auto& d : pass.Modules.Memory.TestDetails) {
    MemTestDetail renamed = d;
    renamed.TestName = pass_key + "_" + d.TestName;
    result.Modules.Memory.TestDetails.push_back(std::move(renamed));
  }
  if (strings::trim(result.Modules.Memory.CudaMemtestVersion).empty()) {
    result.Modules.Memory.CudaMemtestVersion = std::string(strings::trim(pass.Modules.Memory.CudaMemtestVersion));
  }
}

Result<VettrixBenchmarkResult> VettrixBenchmark::GPURun::executeCudaMemtestOptimized(int64_t test_mb,
                                                                                     const gpu::GPUInfo& gpu) {
  const auto started = SteadyClock::now();
  const std::vector<std::string> args = {"--device", std::to_string(index_), "--max_num_blocks", std::to_string(test_mb),
                                         "--verbose", "1", "--exit_on_error", "--num_passes", "1", "--num_iterations",
                                         "1"};
  debug(fmt::format("{}Executing: cuda_memtest {}", prefix_, strings::join(args, " ")));
  info(fmt::format("{}Starting CUDA memory tests (iterations={})...", prefix_, 1));
  auto argv = buildCudaMemtestCommand(shared_->cuda_memtest_path, args);
  if (!argv) return std::unexpected(argv.error());

  // The limit follows this GPU's own memory (the detection record holds the
  // first GPU's, and a host may mix sizes).
  std::chrono::milliseconds limit{0};
  if (shared_->options.memtest_timeout) {
    limit = *shared_->options.memtest_timeout;
  } else {
    auto capacity = checkMemoryCapacity(index_, shared_->options.smi);
    limit = memtestTimeoutFor(capacity && *capacity > 0 ? *capacity : gpu.TotalMemoryMiB);
  }
  // The report is read as the lines come. The reader calls the callback with
  // the capture's lock held, one line at a time; the capture takes that lock
  // once more after the reader has ended, before it returns, so `parser` is
  // complete and safe to read here once it has returned.
  CudaMemtestOutputParser parser;
  CaptureOutcome capture;
  {
    Heartbeat heartbeat(progress_, prefix_, shared_->options.heartbeat_interval);
    ui::StepBudget budget(ui::VettrixStep(), limit);
    capture = captureCommandOutputRealtime(
        *argv,
        [this, &parser](std::string_view line) {
          progress_.parseTestProgress(line);
          parser.feedLine(line);
        },
        limit, physicalOrdinalsEnv(gpu.PhysicalGPUCount > 0 ? gpu.PhysicalGPUCount : gpu.GPUCount));
  }
  if (capture.capture_error) return std::unexpected(*capture.capture_error);
  const double duration = std::chrono::duration<double>(SteadyClock::now() - started).count();

  const proc::Outcome& outcome = *capture.outcome;
  MemtestRunEnd end;
  if (outcome.timed_out) {
    end.abnormal = fmt::format("time limit of {} exceeded, process group killed: {}", fmtx::duration(limit),
                               progress_.stuckState());
  } else if (outcome.signal != 0) {
    end.abnormal = fmt::format("ended by {}", outcome.describe());
  } else {
    end.exit_code = outcome.exit_code;
  }
  VettrixBenchmarkResult pass =
      parser.finish(gpu.TotalMemoryMiB, gpu.GPUName, index_, duration, progress_.recordedTestDurations(), end);
  if (pass.Summary.TestStatus == "ERROR") {
    debug(fmt::format("{}cuda_memtest output:\n{}", prefix_, capture.output));
  }
  if (strings::trim(pass.Modules.Memory.CudaMemtestVersion).empty()) {
    pass.Modules.Memory.CudaMemtestVersion = queryCudaMemtestVersion(shared_->cuda_memtest_path);
  }
  return pass;
}

void VettrixBenchmark::GPURun::prepareForSecondPass(int64_t test_mb) {
  info(prefix_ + "Preparing inter-pass CUDA state transition before pass 2");
  info(prefix_ + "Pass 1 process exited; CUDA work for that process has ended");
  if (auto ok = runPythonCUDACleanup(index_); !ok) {
    debug(fmt::format("{}CUDA cleanup before pass 2 skipped: {}", prefix_, ok.error().message()));
  }
  const int ops = shared_->options.churn_operations;
  info(fmt::format("{}Running allocation churn before pass 2 ({} randomized operations)", prefix_, ops));
  if (auto ok = runAllocationChurn(index_, test_mb, ops); !ok) {
    info(fmt::format("{}Allocation churn between passes skipped: {}", prefix_, ok.error().message()));
  } else {
    debug(prefix_ + "Allocation churn completed");
  }
}

// ---- the benchmark ----

VettrixBenchmark::VettrixBenchmark(VettrixOptions options)
    : BasicBenchmark("vettrix_benchmark", "VettrixBenchmark", "Comprehensive GPU memory validation using cuda_memtest"),
      shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->memtest = std::make_shared<shellCudaMemtestDependency>();
  shared_->dcgm = std::make_shared<shellDCGMDependency>();
  auto backend = gpu::NewAccelerator();
  if (backend) {
    shared_->backend = std::move(*backend);
  } else {
    log::Warn(fmt::format("Failed to initialize accelerator backend for VRAM test: {}", backend.error().message()));
    shared_->backend = std::make_shared<gpu::errorBackend>(backend.error());
  }
  registerActions();
}

VettrixBenchmark::VettrixBenchmark(std::shared_ptr<gpu::Accelerator> backend,
                                   std::shared_ptr<cudaMemtestDependency> memtest, std::shared_ptr<dcgmDependency> dcgm,
                                   VettrixOptions options)
    : BasicBenchmark("vettrix_benchmark", "VettrixBenchmark", "Comprehensive GPU memory validation using cuda_memtest"),
      shared_(std::make_shared<Shared>()) {
  shared_->backend = std::move(backend);
  shared_->memtest = std::move(memtest);
  shared_->dcgm = std::move(dcgm);
  shared_->options = std::move(options);
  registerActions();
}

void VettrixBenchmark::registerActions() {
  actions_["run_benchmark"] = [this](const ResultMap& kwargs) { return runBenchmarkAction(kwargs); };
  // The runner lives in Shared, so it holds no owning reference to it.
  shared_->dcgm_runner = [shared = shared_.get()](const std::vector<int>& indices) {
    if (dynamic_cast<pendingDCGMDependency*>(shared->dcgm.get()) != nullptr) {
      return DCGMOutcome{skippedDCGMModule(), std::nullopt};
    }
    auto [module, err] = runDCGMForensic(indices, shared->dcgm.get(), shared->options.dcgm);
    return DCGMOutcome{std::move(module), std::move(err)};
  };
}

Status VettrixBenchmark::Validate(const ResultMap& configuration) const {
  StepGuard step;
  auto cfg = runConfigFromArgs(&configuration);
  if (!cfg) return std::unexpected(cfg.error());
  auto gpu = shared_->backend->Detect();
  if (!gpu) return fail("failed to detect GPU for VRAM testing: {}", gpu.error().message());
  if (gpu->TotalMemoryMiB <= 0) return fail("invalid GPU memory detected: {} MiB", gpu->TotalMemoryMiB);
  if (!shared_->memtest) shared_->memtest = std::make_shared<shellCudaMemtestDependency>();
  if (!shared_->dcgm) shared_->dcgm = std::make_shared<shellDCGMDependency>();
  const bool setup = config::settings().SetupRequested;
  if (setup && dynamic_cast<shellCudaMemtestDependency*>(shared_->memtest.get()) != nullptr) {
    if (auto ok = shared_->options.setup_privileges(); !ok) return std::unexpected(ok.error());
  }
  if (cfg->memtest_disabled && cfg->dcgm_disabled) {
    return fail("all Vettrix components are disabled via DEBUG_VETTRIX_DISABLE_* flags");
  }
  if (cfg->install_only) info("Vettrix config: install-only enabled via DEBUG_VETTRIX_INSTALL_ONLY");
  if (cfg->memtest_disabled) {
    info("Vettrix config: memtest disabled via DEBUG_VETTRIX_DISABLE_MEMTEST");
  } else {
    const bool had_cmake = !proc::look_path("cmake").empty();
    auto path = shared_->memtest->EnsureAvailable(setup);
    if (!path) return std::unexpected(path.error());
    shared_->cuda_memtest_path = *path;
    info(setup ? "Dependency install complete: cuda_memtest downloaded and installed"
               : "Dependency check: cuda_memtest found");
    shared_->cuda_memtest_version = queryCudaMemtestVersion(shared_->cuda_memtest_path);
    if (!strings::trim(shared_->cuda_memtest_version).empty()) {
      info(fmt::format("Dependency check: cuda_memtest version {}", shared_->cuda_memtest_version));
    }
    const bool has_cmake = !proc::look_path("cmake").empty();
    if (has_cmake) {
      info(setup && !had_cmake ? "Dependency install complete: cmake downloaded and installed"
                               : "Dependency check: cmake found");
    } else if (setup && !had_cmake) {
      return fail("cmake not found after setup install attempt");
    }
  }
  if (cfg->dcgm_disabled) {
    info("Vettrix config: DCGM disabled via DEBUG_VETTRIX_DISABLE_DCGM");
  } else if (dynamic_cast<pendingDCGMDependency*>(shared_->dcgm.get()) != nullptr) {
    info("DCGM diagnostics are not part of this build; the DCGM module reports SKIP");
  } else {
    auto path = shared_->dcgm->EnsureAvailable(setup);
    if (!path) return std::unexpected(path.error());
    info("Dependency check: dcgmi found");
  }
  log::Info(fmt::format("VettrixBenchmark validation: GPU {} with {} MiB detected", gpu->GPUName, gpu->TotalMemoryMiB));
  return {};
}

VettrixBenchmark::StageOutcome VettrixBenchmark::runBenchmarkForGPU(const gpu::GPUInfo& info,
                                                                   int index) const {
  GPURun run(shared_, index);
  return run.runBenchmarkForGPU(info);
}

VettrixBenchmark::StageOutcome VettrixBenchmark::runBenchmark(const gpu::GPUInfo& gpu,
                                                              const std::vector<int>& indices) const {
  const auto started = SteadyClock::now();
  info(fmt::format("Starting VettrixBenchmark across {} GPUs in parallel", indices.size()));
  struct gpuOutcome {
    std::optional<VettrixBenchmarkResult> result;
    std::optional<Error> err;
    int gpuIndex = 0;
  };
  // Room for every outcome: no task waits to hand its outcome over.
  std::mutex mu;
  std::vector<gpuOutcome> queue;
  queue.reserve(indices.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(indices.size());
    for (int index : indices) {
      tasks.emplace_back([this, &gpu, index, &mu, &queue] {
        auto r = runBenchmarkForGPU(gpu, index);
        gpuOutcome o;
        o.gpuIndex = index;
        o.result = std::move(r.result);
        o.err = std::move(r.err);
        std::lock_guard lock(mu);
        queue.push_back(std::move(o));
      });
    }
  }
  std::vector<VettrixBenchmarkResult> results;
  std::vector<std::string> errors;
  for (auto& o : queue) {
    if (o.result) results.push_back(std::move(*o.result));
    if (o.err) errors.push_back(fmt::format("GPU {}: {}", o.gpuIndex, o.err->message()));
  }
  StageOutcome out;
  VettrixBenchmarkResult agg = aggregateAcceleratorResults(results);
  agg.GPUIndices = indices;
  agg.GPUIndex = -1;
  agg.Summary.TestDurationSec = std::chrono::duration<double>(SteadyClock::now() - started).count();
  if (!errors.empty()) {
    agg.Summary.TestStatus = "FAIL";
    out.err = Error(fmt::format("one or more GPU runs failed: {}", textOf(errors)));
  } else {
    info(fmt::format("VettrixBenchmark completed across {} GPUs", indices.size()));
  }
  out.result = std::move(agg);
  return out;
}

Result<std::optional<ResultMap>> VettrixBenchmark::runBenchmarkAction(const ResultMap& kwargs) const {
  StepGuard step;
  auto cfg = runConfigFromArgs(&kwargs);
  if (!cfg) return std::unexpected(cfg.error());
  auto gpu = shared_->backend->Detect();
  if (!gpu) return fail("failed to detect GPU: {}", gpu.error().message());
  const auto env = config::settings().GPUEnv;
  if (env != config::GPUEnvType::Nvidia) {
    return fail("vettrix_benchmark currently supports NVIDIA GPUs only (gpu_env={})", fmtx::quote(config::to_string(env)));
  }
  // Indices name physical GPUs (nvidia-smi's, as CUDA_VISIBLE_DEVICES does):
  // 2,3 of a four-GPU host are GPUs 2 and 3, though CUDA sees two.
  const int64_t physical = gpu->PhysicalGPUCount > 0 ? gpu->PhysicalGPUCount : gpu->GPUCount;
  auto indices = gpu::ResolveNvidiaGPUIndices(cfg->gpu_index, static_cast<int>(physical));
  if (!indices) return std::unexpected(indices.error());
  if (cfg->memtest_disabled && cfg->dcgm_disabled) {
    return fail("all Vettrix components are disabled via DEBUG_VETTRIX_DISABLE_* flags");
  }
  if (cfg->install_only) {
    info("Vettrix config: install-only enabled via DEBUG_VETTRIX_INSTALL_ONLY");
    return wrapBenchmarkResult(skipResult(*gpu, *indices, true), std::nullopt);
  }

  std::optional<VettrixBenchmarkResult> result;
  std::optional<Error> err;
  if (cfg->memtest_disabled) {
    result = skipResult(*gpu, *indices, false);
  } else if (indices->size() == 1) {
    auto r = runBenchmarkForGPU(*gpu, indices->front());
    result = std::move(r.result);
    err = std::move(r.err);
  } else {
    auto stage = runBenchmark(*gpu, *indices);
    result = std::move(stage.result);
    err = std::move(stage.err);
  }

  if (result) {
    if (cfg->dcgm_disabled) {
      result->Modules.DCGM = skippedDCGMModule();
    } else {
      DCGMOutcome dcgm = shared_->dcgm_runner(*indices);
      result->Modules.DCGM = dcgm.module;
      if (dcgm.module) {
        result->Summary.ErrorCount += dcgm.module->Summary.ErrorCount;
        if (strings::to_lower(dcgm.module->Summary.TestStatus) == "fail") {
          result->Summary.TestStatus = "FAIL";
          result->Summary.FailureReasons.push_back(
              fmt::format("DCGM diagnostics failed ({} errors)", dcgm.module->Summary.ErrorCount));
        }
      }
      if (dcgm.err) err = err ? joinErrors(*err, *dcgm.err) : *dcgm.err;
    }
    if (!cfg->memtest_disabled) result->Modules.Thermal = runThermalPhase(*indices, shared_->options.thermal);
  }
  return wrapBenchmarkResult(result, err);
}

}  // namespace agent::vettrix
