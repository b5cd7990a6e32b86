#pragma once
// The realtime GPU monitor around a workload: the monitor script runs in its
// own process group from before the workload until a few seconds after it;
// its samples and events come back as GPUMetrics for the caller to merge.
// A monitoring failure never fails the workload.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::gpu {

// The monitor script's fixed sample period in seconds; change both together.
inline constexpr double kSampleFrequencyS = 0.5;

// One GPU's series, one element per sample.
struct GPUStats {
  std::string DeviceName;                    // "device_name"; the script does not send it
  std::optional<double> TotalVRAMMiB;        // "total_vram_mib"
  std::optional<std::vector<double>> Power;  // "power_usage", W
  std::optional<std::vector<int>> Temperature;      // "temperature", °C
  std::optional<std::vector<double>> CoreUtilP;     // "core_utilization_p"
  std::optional<std::vector<double>> MemoryUtilP;   // "memory_utilization_p"
  std::optional<std::vector<int>> CoreClockMhz;     // "core_clock_mhz"
  std::optional<std::vector<int>> MemoryClockMhz;   // "memory_clock_mhz"
  double MaxPower = 0;                       // "max_power", from enrichGPUStats
  int MaxTemp = 0;                           // "max_temp", from enrichGPUStats
};

// GPU index in decimal ("0", "1", ...) -> its series.
using MonitoringResult = std::map<std::string, GPUStats>;

struct Event {
  int GPUIndex = 0;                    // "gpu_index"
  int64_t BenchmarkTimeMs = 0;         // "benchmark_time_ms", since the monitor started
  std::string WallTime;                // "wall_time"
  std::string EventType;               // "event_type"
  Json EventValue;                     // "event_value": number or text
  Json EventThreshold;                 // "event_threshold": number or empty text
  std::string Description;             // "description"
  std::optional<int64_t> DurationMs;   // "duration_ms", omitted when absent
};

struct Events {
  std::optional<std::vector<Event>> AbnormalEvents;  // "abnormal_events" (null when never set)
  std::optional<std::vector<Event>> WarningEvents;   // "warning_events"
};

// What the monitor script prints.
struct monitoringOutput {
  MonitoringResult GPUs;  // "gpus"
  Events events;          // "events"
};

struct GPUAggregate {
  int MaxTemp = 0;       // "max_temp"
  double MaxPower = 0;   // "max_power"
  double AvgTemp = 0;    // "avg_temp"
  double AvgPower = 0;   // "avg_power"
};

// The outcome handed to callers.
struct GPUMetrics {
  double SampleFrequencyS = kSampleFrequencyS;  // "sample_frequency_s"
  GPUAggregate Aggregate;                       // "aggregate"
  MonitoringResult GPUs;                        // "gpus"
  Events events;                                // "events"
};

// JSON forms (a MonitoringResult is written as an object keyed like the map).
void to_json(Json& j, const GPUStats& s);
void to_json(Json& j, const Event& e);
void to_json(Json& j, const Events& e);
void to_json(Json& j, const GPUAggregate& a);
void to_json(Json& j, const GPUMetrics& m);

Result<GPUStats> decodeGPUStats(const Json& v);
Result<Event> decodeEvent(const Json& v);
Result<Events> decodeEvents(const Json& v);
// The monitor's standard output.
Result<monitoringOutput> parseMonitoringOutput(std::string_view text);

// Fills MaxPower and MaxTemp from the non-empty series.
void enrichGPUStats(MonitoringResult& gpus);
// Peaks over the GPUs and the means of the per-GPU peaks.
GPUAggregate aggregateFromGPUStats(const MonitoringResult& gpus);

// Environment entries appended to the agent's environment for a child.
using EnvList = std::vector<std::pair<std::string, std::string>>;
// On NVIDIA hosts, makes the child load the host's libcuda.so.1 first.
EnvList WithPreferredCUDAHostDriverLib(EnvList env);

// A signal raised once (cancellation, "workload done") and waited on by other threads.
class Signal {
 public:
  void raise();
  bool raised() const;
  // Waits until raised.
  void wait() const;
  // Waits until raised or `also()` holds; whoever makes `also()` true calls notify().
  void wait_or(const std::function<bool()>& also) const;
  // Wakes waiters so they check `also()` again.
  void notify() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

struct MonitorOptions {
  // How long SIGTERM may take before the monitor is killed.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
};

Result<monitoringOutput> runGpuMonitoring(const Signal& cancel, const MonitorOptions& options = {});

// Runs the monitor, waits `delay`, runs `work`, waits `delay` again and stops
// the monitor. `work` says whether the workload succeeded: the metrics of a
// failed workload are not gathered. Empty metrics when the monitoring failed.
std::optional<GPUMetrics> monitorAround(const std::function<bool()>& work, std::chrono::milliseconds delay,
                                        const MonitorOptions& options = {});

// A workload's value and the GPU metrics taken while it ran.
template <typename T>
struct Monitored {
  T value;
  std::optional<GPUMetrics> metrics;
};

// Runs `workload` (no arguments, a Result<T>) under the monitor, as
// monitorAround does. A workload error is returned as is (the monitoring
// outcome dropped); a monitoring failure only leaves `metrics` empty.
template <typename F, typename R = std::invoke_result_t<F&>, typename T = typename R::value_type>
Result<Monitored<T>> RunWithGPUMonitoring(F&& workload, std::chrono::milliseconds delay,
                                          const MonitorOptions& options = {}) {
  static_assert(std::is_same_v<R, Result<T>>, "a monitored workload returns a Result");
  std::optional<R> outcome;
  auto metrics = monitorAround(
      [&] {
        outcome.emplace(workload());
        return outcome->has_value();
      },
      delay, options);
  if (!outcome->has_value()) return std::unexpected(std::move(outcome->error()));
  return Monitored<T>{std::move(**outcome), std::move(metrics)};
}

}  // namespace agent::gpu
