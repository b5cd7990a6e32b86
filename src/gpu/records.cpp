// JSON forms of the monitoring records and the per-GPU peaks.

#include <algorithm>

#include "gpu/monitoring.h"
#include "util/json_decode.h"

namespace agent::gpu {

namespace decode = json::decode;

void to_json(Json& j, const GPUStats& s) {
  j = Json::object();
  j["device_name"] = s.DeviceName;
  j["total_vram_mib"] = s.TotalVRAMMiB;
  j["power_usage"] = s.Power;
  j["temperature"] = s.Temperature;
  j["core_utilization_p"] = s.CoreUtilP;
  j["memory_utilization_p"] = s.MemoryUtilP;
  j["core_clock_mhz"] = s.CoreClockMhz;
  j["memory_clock_mhz"] = s.MemoryClockMhz;
  j["max_power"] = s.MaxPower;
  j["max_temp"] = s.MaxTemp;
}

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["gpu_index"] = e.GPUIndex;
  j["benchmark_time_ms"] = e.BenchmarkTimeMs;
  j["wall_time"] = e.WallTime;
  j["event_type"] = e.EventType;
  j["event_value"] = e.EventValue;
  j["event_threshold"] = e.EventThreshold;
  j["description"] = e.Description;
  json::omitEmpty(j, "duration_ms", e.DurationMs);
}

void to_json(Json& j, const Events& e) {
  j = Json::object();
  j["abnormal_events"] = e.AbnormalEvents;
  j["warning_events"] = e.WarningEvents;
}

void to_json(Json& j, const GPUAggregate& a) {
  j = Json::object();
  j["max_temp"] = a.MaxTemp;
  j["max_power"] = a.MaxPower;
  j["avg_temp"] = a.AvgTemp;
  j["avg_power"] = a.AvgPower;
}

void to_json(Json& j, const GPUMetrics& m) {
  j = Json::object();
  j["sample_frequency_s"] = m.SampleFrequencyS;
  j["aggregate"] = m.Aggregate;
  j["gpus"] = m.GPUs;
  j["events"] = m.events;
}

Result<GPUStats> decodeGPUStats(const Json& v) {
  GPUStats s;
  if (auto st = decode::notObject(v, "gpumonitor.GPUStats"); !st) return std::unexpected(st.error());
  if (auto st = decode::Members(v, "GPUStats")
                    .read("device_name", s.DeviceName)
                    .read("total_vram_mib", s.TotalVRAMMiB)
                    .read("power_usage", s.Power)
                    .read("temperature", s.Temperature)
                    .read("core_utilization_p", s.CoreUtilP)
                    .read("memory_utilization_p", s.MemoryUtilP)
                    .read("core_clock_mhz", s.CoreClockMhz)
                    .read("memory_clock_mhz", s.MemoryClockMhz)
                    .read("max_power", s.MaxPower)
                    .read("max_temp", s.MaxTemp)
                    .status();
      !st) {
    return std::unexpected(st.error());
  }
  return s;
}

Result<Event> decodeEvent(const Json& v) {
  Event e;
  if (auto st = decode::notObject(v, "gpumonitor.Event"); !st) return std::unexpected(st.error());
  if (auto st = decode::Members(v, "Event")
                    .read("gpu_index", e.GPUIndex)
                    .read("benchmark_time_ms", e.BenchmarkTimeMs)
                    .read("wall_time", e.WallTime)
                    .read("event_type", e.EventType)
                    .read("event_value", e.EventValue)
                    .read("event_threshold", e.EventThreshold)
                    .read("description", e.Description)
                    .read("duration_ms", e.DurationMs)
                    .status();
      !st) {
    return std::unexpected(st.error());
  }
  return e;
}

namespace {

Status decodeEventList(const Json& obj, std::string_view key, std::optional<std::vector<Event>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(decode::typeError(*it, "Events", key, "[]gpumonitor.Event"));
  std::vector<Event> list;
  list.reserve(it->size());
  for (const auto& el : *it) {
    if (el.is_null()) {
      list.emplace_back();
      continue;
    }
    auto e = decodeEvent(el);
    if (!e) return std::unexpected(e.error());
    list.push_back(std::move(*e));
  }
  out = std::move(list);
  return {};
}

}  // namespace

Result<Events> decodeEvents(const Json& v) {
  Events e;
  if (v.is_null()) return e;
  if (auto st = decode::notObject(v, "gpumonitor.Events"); !st) return std::unexpected(st.error());
  if (auto st = decodeEventList(v, "abnormal_events", e.AbnormalEvents); !st) return std::unexpected(st.error());
  if (auto st = decodeEventList(v, "warning_events", e.WarningEvents); !st) return std::unexpected(st.error());
  return e;
}

void enrichGPUStats(MonitoringResult& gpus) {
  for (auto& [key, stats] : gpus) {
    if (stats.Power && !stats.Power->empty()) stats.MaxPower = *std::ranges::max_element(*stats.Power);
    if (stats.Temperature && !stats.Temperature->empty()) {
      stats.MaxTemp = *std::ranges::max_element(*stats.Temperature);
    }
  }
}

GPUAggregate aggregateFromGPUStats(const MonitoringResult& gpus) {
  GPUAggregate a;
  if (gpus.empty()) return a;
  double temp_sum = 0;
  double power_sum = 0;
  for (const auto& [key, stats] : gpus) {
    a.MaxTemp = std::max(a.MaxTemp, stats.MaxTemp);
    a.MaxPower = std::max(a.MaxPower, stats.MaxPower);
    temp_sum += stats.MaxTemp;
    power_sum += stats.MaxPower;
  }
  a.AvgTemp = temp_sum / static_cast<double>(gpus.size());
  a.AvgPower = power_sum / static_cast<double>(gpus.size());
  return a;
}

}  // namespace agent::gpu
