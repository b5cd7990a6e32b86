#include "benchmark/kestrun/kestrun.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "gpu/accelerator.h"
#include "benchmark/kestrun/grading.h"
#include "benchmark/kestrun/verdicts.h"
#include "gpu/extract.h"
#include "gpu/thermal.h"
#include "gpu/visible_devices.h"
#include "log/log.h"
#include "systeminfo/systeminfo.h"
#include "ui/results.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::kestrun {
namespace {

using namespace std::chrono_literals;

// One per-GPU worker's slot; written only by its worker.
struct gpuRunResult {
  int idx = 0;
  BenchmarkResult result;
  std::string stderr_text;
  std::optional<Error> err;
  std::chrono::steady_clock::duration took{};
};

// A second measurement needs at least this much of the worker's limit left.
constexpr std::chrono::seconds kMinRemeasureBudget{30};

// Logs every non-empty line of a child's standard error (trailing newlines removed).
void logStderrLines(const std::string& text, const std::string& prefix) {
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty()) return;
  for (std::string_view line : strings::split(rest, "\n")) {
    if (line.empty()) continue;
    log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl, fmt::format("{} {}", prefix, line));
  }
}

// The text of a finished child's failure, or nothing when it succeeded.
std::optional<Error> exitError(const Result<proc::Outcome>& run, std::chrono::milliseconds limit) {
  if (!run) return run.error();
  if (run->timed_out) {
    return Error(fmt::format("time limit of {} exceeded, process group killed: {}", fmtx::duration(limit),
                             run->describe()),
                 std::string(proc::kTimeout));
  }
  if (!run->success()) return Error(run->describe(), std::string(proc::kExitError));
  return std::nullopt;
}

// `transfer_lock`: the file the workers, which run at once, lock in turn around their host<->device tests.
void runWorker(gpuRunResult& slot, int idx, const std::string& entry, const std::string& transfer_lock,
               const KestrunOptions& options) {
  ui::StepHandle& step = ui::KestrunStep();
  proc::Options o = proc::Options::long_running({config::settings().PythonPath, entry}, options.worker_timeout);
  auto env = gpu::visibleDevicesEnv({idx});
  env.emplace_back("KESTRUN_HOST_TRANSFER_LOCK", transfer_lock);
  o.env = gpu::WithPreferredCUDAHostDriverLib(std::move(env));
  const auto started = std::chrono::steady_clock::now();
  auto run = proc::run(std::move(o));
  slot.took = std::chrono::steady_clock::now() - started;

  slot.idx = idx;
  if (run) slot.stderr_text = run->err;
  slot.err = exitError(run, options.worker_timeout);
  logStderrLines(slot.stderr_text, fmt::format("[GPU {}]", idx));

  if (slot.err) {
    // Killed at its time limit is not the same fault as a worker that died.
    std::string line = fmt::format("GPU {} benchmark failed", idx);
    if (slot.err->is(proc::kTimeout)) line += fmt::format(": timed out after {}", fmtx::duration(options.worker_timeout));
    log::TuiError(line, step, {*slot.err});
    return;
  }
  auto parsed = parseBenchmarkResult(run->out);
  if (!parsed) {
    slot.err = Error(fmt::format("failed parsing JSON: {}", parsed.error().message()), parsed.error());
    log::TuiError(fmt::format("GPU {} JSON parse failed", idx), step, {parsed.error()});
    return;
  }
  slot.result = std::move(*parsed);
  log::TuiInfo(fmt::format("GPU {} benchmark completed", idx), step);
}

// Measures `again.figures` of GPU `idx` once more, within what is left of
// its worker's limit after its first run took `took`. Never fails the run: a
// failed second measurement leaves the first one standing, with the reason.
void remeasure(Remeasurement& again, int idx, const std::string& entry, const std::string& transfer_lock,
               std::chrono::steady_clock::duration took, const KestrunOptions& options) {
  ui::StepHandle& step = ui::KestrunStep();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.worker_timeout - took);
  if (left < kMinRemeasureBudget) {
    again.error = fmt::format("no time left in the worker's limit of {}", fmtx::duration(options.worker_timeout));
    log::TuiInfo(fmt::format("GPU {}: {} not measured again: {}", idx, strings::join(again.figures, ", "), again.error),
                 step);
    return;
  }
  log::TuiInfo(fmt::format("GPU {}: measuring {} again (within noise of its verdict line)", idx,
                           strings::join(again.figures, ", ")),
               step);
  proc::Options o = proc::Options::long_running(
      {config::settings().PythonPath, entry, "--figures", strings::join(again.figures, ",")}, left);
  auto env = gpu::visibleDevicesEnv({idx});
  env.emplace_back("KESTRUN_HOST_TRANSFER_LOCK", transfer_lock);  // the second runs may copy at once
  o.env = gpu::WithPreferredCUDAHostDriverLib(std::move(env));
  auto run = proc::run(std::move(o));
  if (run) logStderrLines(run->err, fmt::format("[GPU {}]", idx));
  if (auto failed = exitError(run, left)) {
    again.error = failed->message();
    log::TuiError(fmt::format("GPU {}: second measurement failed", idx), step, {*failed});
    return;
  }
  auto parsed = parseBenchmarkResult(run->out);
  if (!parsed) {
    again.error = fmt::format("failed parsing JSON: {}", parsed.error().message());
    log::TuiError(fmt::format("GPU {}: second measurement unreadable", idx), step, {parsed.error()});
    return;
  }
  again.result = std::move(*parsed);
}

Result<BenchmarkResult> runAggregate(const std::string& entry, const KestrunOptions& options) {
  proc::Options o = proc::Options::long_running({config::settings().PythonPath, entry}, options.worker_timeout);
  o.env = gpu::WithPreferredCUDAHostDriverLib(gpu::allDevicesEnv());
  auto run = proc::run(std::move(o));
  std::string err_text = run ? run->err : std::string();
  if (auto failed = exitError(run, options.worker_timeout)) {
    return std::unexpected(
        Error(fmt::format("aggregate benchmark failed: {} | stderr: {}", failed->message(), err_text), *failed));
  }
  auto parsed = parseBenchmarkResult(run->out);
  if (!parsed) {
    return std::unexpected(Error(
        fmt::format("aggregate results parse failed: {} | stderr: {}", parsed.error().message(), err_text),
        parsed.error()));
  }
  if (!err_text.empty()) {
    log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl,
                                fmt::format("[benchmark.runKestrun] Aggregate benchmark script error: {}", err_text));
  }
  parsed->GPUId = "aggregate";
  return parsed;
}

ResultMap thermalFailure(const std::string& reason) {
  log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl,
                              fmt::format("[thermal] probe failed ({}) — Kestrun perf unaffected", reason));
  return gpu::thermalFailureRecord(reason);
}

}  // namespace

std::chrono::milliseconds defaultWorkerTimeout() {
  const std::chrono::seconds base(config::build().worker_timeout_s);
  const char* raw = std::getenv("KESTRUN_GP_MAX_STEP_S");
  if (raw == nullptr) return base;
  std::string_view text = strings::trim(raw);
  int64_t cap = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), cap);
  if (ec != std::errc() || ptr != text.data() + text.size() || cap <= 30 || cap > 86400) return base;
  return base * cap / 30;
}

ResultMap runThermalPass(const std::string& entry_script, const KestrunOptions& options) {
  ui::StepHandle& step = ui::KestrunStep();
  log::TuiInfo("Running thermal benchmark across all GPUs (this takes several minutes)", step);
  gpu::ThermalPass pass;
  pass.python = config::settings().PythonPath;
  pass.entry = entry_script;
  pass.preset = std::string(config::build().benchmark_preset);
  pass.timeout = options.thermal_timeout;
  pass.missing = "result_parse_failed: <nil>";
  step.Budget(std::chrono::duration_cast<std::chrono::seconds>(options.thermal_timeout));
  auto thermal = gpu::runThermalPass(pass);
  step.Budget(std::chrono::seconds(0));
  if (!thermal) return thermalFailure(thermal.error());

  int64_t n_gpus = 0;
  if (auto n = thermal->find("n_gpus"); n != thermal->end() && n->is_number()) {
    double v = n->get<double>();
    if (v > -9.0e18 && v < 9.0e18) n_gpus = static_cast<int64_t>(v);
  }
  bool low_r2 = false;
  if (auto f = thermal->find("has_low_r2_cycle"); f != thermal->end() && f->is_boolean()) low_r2 = f->get<bool>();
  log::TuiInfo(fmt::format("Thermal probe complete: {} GPU(s), low_r2_cycle={}", n_gpus, low_r2), step);
  return *thermal;
}

Result<BenchmarkResults> BenchmarkRun(const KestrunOptions& options) {
  ui::StepHandle& step = ui::KestrunStep();
  log::TuiInfo("Extracting Binaries", step);
  auto scripts = gpu::ExtractKestrun("benchmark.py");
  if (!scripts) return std::unexpected(scripts.error());
  const std::string entry = scripts->entry;
  const std::string transfer_lock = fs::join(scripts->dir, "host-transfer.lock");

  int count = gpu::getGPUCount();
  log::TuiInfo(fmt::format("GPU Count = {}", count), step);
  if (count <= 0) return fail("no GPUs detected for kestrun benchmark");

  log::TuiInfo("Starting benchmarks, this can take a while", step);
  log::TuiInfo(fmt::format("Benchmarking {} GPU(s) in parallel", count), step);
  std::vector<gpuRunResult> slots(static_cast<size_t>(count));
  step.Budget(std::chrono::duration_cast<std::chrono::seconds>(options.worker_timeout));
  {
    std::vector<std::jthread> workers;
    workers.reserve(slots.size());
    for (int i = 0; i < count; ++i) {
      workers.emplace_back([&slots, i, &entry, &transfer_lock, &options] {
        runWorker(slots[static_cast<size_t>(i)], i, entry, transfer_lock, options);
      });
    }
  }  // every worker has ended here
  step.Budget(std::chrono::seconds(0));

  BenchmarkResults out;
  std::vector<int> failed;
  std::optional<Error> first_error;
  for (auto& slot : slots) {
    if (slot.err) {
      failed.push_back(slot.idx);
      if (!first_error) first_error = *slot.err;
    } else {
      out.TestResults.push_back(std::move(slot.result));
    }
  }
  if (!failed.empty()) {
    // The first failure stays reachable: whether a worker timed out is told from it.
    return fail(Error(fmt::format("benchmark failed on GPUs {} of {} total", fmtx::list(failed), count), *first_error));
  }

  // A figure within noise of its verdict line is measured once more, on its
  // GPU alone, before the verdicts call it low.
  out.Remeasurements.resize(out.TestResults.size());
  const std::vector<std::string> names = gpuModelNames();
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 0; i < out.TestResults.size(); ++i) {
    out.Remeasurements[i].figures = figuresToMeasureAgain(out.TestResults[i], i < names.size() ? names[i] : "");
    if (!out.Remeasurements[i].figures.empty()) longest = std::max(longest, options.worker_timeout - slots[i].took);
  }
  // The step's time left: the longest of the second runs' limits.
  step.Budget(std::chrono::duration_cast<std::chrono::seconds>(longest));
  {
    std::vector<std::jthread> again;
    for (size_t i = 0; i < out.TestResults.size(); ++i) {
      if (out.Remeasurements[i].figures.empty()) continue;
      again.emplace_back([&out, &slots, i, &entry, &transfer_lock, &options] {
        remeasure(out.Remeasurements[i], static_cast<int>(i), entry, transfer_lock, slots[i].took, options);
      });
    }
  }
  step.Budget(std::chrono::seconds(0));

  if (count > 1) {
    log::TuiInfo("Benchmarking system", step);
    step.Budget(std::chrono::duration_cast<std::chrono::seconds>(options.worker_timeout));
    auto aggregate = runAggregate(entry, options);
    if (!aggregate) return std::unexpected(aggregate.error());
    out.AggregateResults = std::move(*aggregate);
  } else {
    out.AggregateResults = out.TestResults.front();
  }

  step.Budget(std::chrono::seconds(0));
  out.Thermal = runThermalPass(entry, options);
  return out;
}

void mergeBenchmarkWithMonitoring(std::vector<BenchmarkResult>& per_gpu, std::optional<gpu::GPUMetrics> metrics,
                                  BenchmarkResult& aggregate) {
  for (auto& r : per_gpu) r.events = {std::vector<gpu::Event>{}, std::vector<gpu::Event>{}};
  aggregate.events = {std::vector<gpu::Event>{}, std::vector<gpu::Event>{}};
  if (!metrics) {
    log::Warn("No GPU metrics to merge");
    return;
  }
  const double period = metrics->SampleFrequencyS;
  static const std::vector<gpu::Event> kNone;
  const auto& abnormal = metrics->events.AbnormalEvents ? *metrics->events.AbnormalEvents : kNone;
  const auto& warning = metrics->events.WarningEvents ? *metrics->events.WarningEvents : kNone;
  for (size_t i = 0; i < per_gpu.size(); ++i) {
    auto it = metrics->GPUs.find(std::to_string(i));
    if (it == metrics->GPUs.end()) continue;
    gpu::GPUStats& stats = it->second;
    BenchmarkResult& r = per_gpu[i];
    r.TotalVRAMMiB = stats.TotalVRAMMiB;
    // The series move: the monitoring outcome is not used after the merge.
    r.MeasurementsTemp = std::move(stats.Temperature);
    r.MeasurementsPowerDraw = std::move(stats.Power);
    r.CoreUtilizationP = std::move(stats.CoreUtilP);
    r.MemoryUtilizationP = std::move(stats.MemoryUtilP);
    r.CoreClockMhz = std::move(stats.CoreClockMhz);
    r.MemoryClockMhz = std::move(stats.MemoryClockMhz);
    r.Temp = stats.MaxTemp;
    r.PowerConsumption = stats.MaxPower;
    r.SampleFrequencyS = period;
    for (const auto& e : abnormal) {
      if (e.GPUIndex == static_cast<int>(i)) r.events.AbnormalEvents->push_back(e);
    }
    for (const auto& e : warning) {
      if (e.GPUIndex == static_cast<int>(i)) r.events.WarningEvents->push_back(e);
    }
  }
  if (per_gpu.size() > 1) {
    double avg_temp = metrics->Aggregate.AvgTemp;
    aggregate.Temp = (avg_temp > -2.0e9 && avg_temp < 2.0e9) ? static_cast<int>(avg_temp) : 0;
    aggregate.PowerConsumption = metrics->Aggregate.AvgPower;
    aggregate.SampleFrequencyS = period;
    aggregate.events = {abnormal, warning};
  } else if (per_gpu.size() == 1) {
    aggregate = per_gpu.front();
    aggregate.SampleFrequencyS = period;
  }
}

Result<BenchmarkResults> RunKestrun(const KestrunOptions& options) {
  auto monitored = gpu::RunWithGPUMonitoring([&options] { return BenchmarkRun(options); },
                                                    options.monitor_delay, options.monitor);
  if (!monitored) return std::unexpected(monitored.error());
  BenchmarkResults& results = monitored->value;
  mergeBenchmarkWithMonitoring(results.TestResults, std::move(monitored->metrics), results.AggregateResults);
  log::TuiInfo("Kestrun benchmark completed", ui::KestrunStep());
  ui::KestrunStep().Done();
  return std::move(results);
}

KestrunBenchmark::KestrunBenchmark(KestrunOptions options)
    : BasicBenchmark("kestrun", "Kestrun Benchmark", "Fast GPU performance test"), options_(std::move(options)) {
  actions_["run_inventory"] = [this](const ResultMap& kwargs) { return runInventory(kwargs); };
  actions_["run_benchmark"] = [this](const ResultMap& kwargs) { return runBenchmark(kwargs); };
}

Result<std::optional<ResultMap>> KestrunBenchmark::runInventory(const ResultMap&) const {
  ui::StepHandle& step = ui::InventoryStep();
  step.Add();
  const auto& s = config::settings();
  models::SystemInfo info = systeminfo::CollectSystemInfo(s.GPUEnv, s.MachineID);
  auto map = benchmark::structToMap(info);
  if (!map) return fail("failed to convert system info to map: {}", map.error().message());
  step.Done();
  return std::optional<ResultMap>(std::move(*map));
}

Result<std::optional<ResultMap>> KestrunBenchmark::runBenchmark(const ResultMap&) const {
  ui::StepHandle& step = ui::KestrunStep();
  step.Add();
  if (config::settings().GPUEnv == config::GPUEnvType::NoGPU) {
    log::TuiInfo("Skipping kestrun for CPU only machines...", step);
    return std::optional<ResultMap>();
  }
  auto run = RunKestrun(options_);
  if (!run) {
    log::TuiError("Kestrun benchmark failed", step, {run.error()});
    return std::unexpected(wrapf(run.error(), "benchmark execution failed: {}", run.error().message()));
  }
  std::vector<QXScore> scores = ComputeQXScores(gpuModelNames(), run->TestResults);
  for (size_t i = 0; i < scores.size(); ++i) run->TestResults[i].Score = scores[i];

  ResultMap result = ResultMap::object();
  result["test_results"] = json::to_map(Json(run->TestResults));
  result["aggregate_results"] = json::to_map(Json(run->AggregateResults));
  result["benchmark_version"] = run->AggregateResults.BenchmarkVersion;
  result["timestamp"] = fmtx::rfc3339_nano(fmtx::Clock::now(), true);
  result["qx_scores"] = json::to_map(Json(scores));
  if (!run->Thermal.is_null()) result["thermal"] = std::move(run->Thermal);
  result["verdicts"] =
      judgeRun(run->TestResults, run->AggregateResults, gpuFactsFromInventory(), builtinReferences(), run->Remeasurements);

  if (!scores.empty()) {
    // The machine's grade is its worst GPU's.
    std::vector<std::string> grades;
    for (const auto& sc : scores) grades.push_back(sc.Grade);
    log::TuiInfo(machineGradeLine(scores[ui::worstGradeIndex(grades)]), step);
  }
  return std::optional<ResultMap>(std::move(result));
}

}  // namespace agent::kestrun
