// The monitor child and the three threads around a workload.

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "gpu/accelerator.h"
#include "gpu/monitoring.h"
#include "gpu/extract.h"
#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/cleanup.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::gpu {

void Signal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

void Signal::wait_or(const std::function<bool()>& also) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_ || also(); });
}

void Signal::notify() const {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

EnvList WithPreferredCUDAHostDriverLib(EnvList env) {
  if (config::settings().GPUEnv != config::GPUEnvType::Nvidia) return env;
  auto info = gpu::NvidiaBackend().Detect();
  if (!info) {
    log::Warn(fmt::format("Could not detect NVIDIA host CUDA path for subprocess env setup: {}",
                          info.error().message()));
    return env;
  }
  std::string dir(strings::trim(info->HostLibPath));
  if (dir.empty()) return env;
  std::string lib = fs::join(dir, "libcuda.so.1");
  if (gpu::fileExists(lib)) {
    const char* preload = std::getenv("LD_PRELOAD");
    env.emplace_back("LD_PRELOAD", fmt::format("{}:{}", lib, preload != nullptr ? preload : ""));
  }
  return env;
}

namespace {

std::string exitErrorText(const std::optional<proc::Outcome>& outcome) {
  if (!outcome || outcome->success()) return "<nil>";
  return outcome->describe();
}

}  // namespace

Result<monitoringOutput> runGpuMonitoring(const Signal& cancel, const MonitorOptions& options) {
  ui::StepHandle& step = ui::MonitoringStep();
  step.Add();
  log::TuiInfo("Extracting monitoring scripts", step);

  auto scripts = gpu::ExtractKestrun("accelerator_monitoring.py");
  if (!scripts) return std::unexpected(wrap("failed to extract monitoring scripts", scripts.error()));

  log::TuiInfo("Starting monitoring", step);
  proc::Options o = proc::Options::long_running({config::settings().PythonPath, "-u", scripts->entry});
  o.env = WithPreferredCUDAHostDriverLib({});
  auto started = proc::Child::start(std::move(o));
  if (!started) {
    log::TuiError("Failed to start monitoring process", step, {started.error()});
    return std::unexpected(wrap("failed to start monitoring", started.error()));
  }
  std::unique_ptr<proc::Child> child = std::move(*started);

  // The exit waiter: its outcome is the one-slot queue, `exited` its flag.
  std::optional<proc::Outcome> outcome;
  std::atomic<bool> exited{false};
  std::thread waiter([&] {
    outcome = child->wait();
    exited.store(true);
    cancel.notify();
  });

  cancel.wait_or([&] { return exited.load(); });
  if (exited.load()) {
    log::TuiInfo("Monitoring process completed", step);
  } else if (!child->signal(SIGTERM)) {
    (void)child->signal_group(SIGKILL);
    waiter.join();
  } else {
    auto deadline = std::chrono::steady_clock::now() + options.grace;
    while (!exited.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (exited.load()) {
      waiter.join();
      log::Debug(fmt::format("Monitoring process exited: {}", exitErrorText(outcome)));
    } else {
      // The whole group: nothing the monitor started may outlive it.
      (void)child->signal_group(SIGKILL);
    }
  }
  if (waiter.joinable()) waiter.join();

  const std::string& out = outcome->out;
  const std::string& err = outcome->err;
  bool exit_failed = !outcome->success();
  if (!err.empty()) {
    Error report(fmt::format("GPU monitoring stderr: {}", err));
    if (exit_failed) {
      log::TuiError(fmt::format("Monitoring process encountered some errors: {}", outcome->describe()), step);
      report = Error(fmt::format("{} (exit error: {})", report.message(), outcome->describe()), report);
    }
    log::Sentry(log::ErrorLvl, "Agent Error", {report});
  }

  if (!out.empty()) {
    auto parsed = parseMonitoringOutput(out);
    if (!parsed) {
      log::TuiError("Failed to parse monitoring output", step, {parsed.error()});
      return std::unexpected(
          Error(fmt::format("failed to parse monitoring output: {}\nOutput: {}", parsed.error().message(), out),
                parsed.error()));
    }
    log::TuiInfo("Monitoring completed", step);
    step.Done();
    return parsed;
  }
  log::TuiError("Unable to monitor GPU metrics", step);
  return fail("Unable to monitor GPU metrics.\nStderr: {}\nExit error: {}", err, exitErrorText(outcome));
}

std::optional<GPUMetrics> monitorAround(const std::function<bool()>& work, std::chrono::milliseconds delay,
                                        const MonitorOptions& options) {
  Signal cancel;
  Signal workload_done;
  // One-slot queues: each is written by one thread and read after all have ended.
  std::optional<monitoringOutput> monitor_output;
  std::optional<Error> monitor_error;
  bool succeeded = false;

  std::thread monitor([&] {
    auto r = runGpuMonitoring(cancel, options);
    if (r) monitor_output = std::move(*r); else monitor_error = std::move(r.error());
  });
  // The lead-in and the tail of the monitored window end early when the run
  // is interrupted: an interrupted action reports at once.
  (void)cleanup::SleepUnlessInterrupted(delay);
  std::thread worker([&] {
    succeeded = work();
    workload_done.raise();
  });
  std::thread stopper([&] {
    workload_done.wait();
    (void)cleanup::SleepUnlessInterrupted(delay);
    cancel.raise();
  });
  monitor.join();
  worker.join();
  stopper.join();

  if (!succeeded) return std::nullopt;
  if (monitor_output) {
    enrichGPUStats(monitor_output->GPUs);
    GPUMetrics metrics;
    metrics.SampleFrequencyS = kSampleFrequencyS;
    metrics.Aggregate = aggregateFromGPUStats(monitor_output->GPUs);
    metrics.GPUs = std::move(monitor_output->GPUs);
    metrics.events = std::move(monitor_output->events);
    return metrics;
  }
  if (monitor_error) {
    log::Debug(fmt::format("GPU monitoring error (non-fatal): {}", monitor_error->message()));
  } else {
    log::Debug("No GPU monitoring data received");
  }
  return std::nullopt;
}

}  // namespace agent::gpu
