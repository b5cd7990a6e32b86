#include "benchmark/kestrun/result.h"

#include "util/json_decode.h"

namespace agent::kestrun {
namespace {

namespace decode = json::decode;

Result<ClockDetails> decodeClockDetails(const Json& v) {
  ClockDetails c;
  if (auto st = decode::notObject(v, "kestrun.ClockDetails"); !st) return std::unexpected(st.error());
  constexpr std::string_view r = "ClockDetails";
  Status st;
  if (st = decode::member(v, r, "base_mhz", c.BaseMHz); !st) return std::unexpected(st.error());
  if (st = decode::member(v, r, "max_mhz", c.MaxMHz); !st) return std::unexpected(st.error());
  if (st = decode::member(v, r, "application_mhz", c.ApplicationMHz); !st) return std::unexpected(st.error());
  if (st = decode::member(v, r, "max_customer_boost_mhz", c.MaxCustomerBoostMHz); !st) {
    return std::unexpected(st.error());
  }
  return c;
}

Status decodeClockMember(const Json& obj, const char* key, std::optional<ClockDetails>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto c = decodeClockDetails(*it);
  if (!c) return std::unexpected(c.error());
  out = *c;
  return {};
}

Result<GPUClocks> decodeGPUClocks(const Json& v) {
  GPUClocks c;
  if (auto st = decode::notObject(v, "kestrun.GPUClocks"); !st) return std::unexpected(st.error());
  if (auto st = decodeClockMember(v, "compute", c.Compute); !st) return std::unexpected(st.error());
  if (auto st = decodeClockMember(v, "memory", c.Memory); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace

void to_json(Json& j, const ClockDetails& c) {
  j = Json::object();
  json::omitEmpty(j, "base_mhz", c.BaseMHz);
  json::omitEmpty(j, "max_mhz", c.MaxMHz);
  json::omitEmpty(j, "application_mhz", c.ApplicationMHz);
  json::omitEmpty(j, "max_customer_boost_mhz", c.MaxCustomerBoostMHz);
}

void to_json(Json& j, const GPUClocks& c) {
  j = Json::object();
  json::omitEmpty(j, "compute", c.Compute);
  json::omitEmpty(j, "memory", c.Memory);
}

void to_json(Json& j, const QXScore& s) {
  j = Json::object();
  j["grade"] = s.Grade;
  j["scoring_version"] = s.QXScoreVersion;
  j["benchmark_version"] = s.BenchmarkVersion;
  j["gpu_model"] = s.GPUModel;
  j["accel_uuid"] = s.AccelUUID;
  j["tflops_composite"] = s.TflopsComposite;
  j["memory_bandwidth_gbs"] = s.MemoryBandwidth;
  json::omitEmpty(j, "reason", s.Reason);
}

void to_json(Json& j, const BenchmarkResult& r) {
  j = Json::object();
  j["gpu_id"] = r.GPUId;
  j["gpu_model"] = r.GPUModel;
  json::omitEmpty(j, "benchmark_version", r.BenchmarkVersion);
  j["fp32_tflops"] = r.FP32TFLOPS;
  j["fp32_vector_tflops"] = r.FP32VectorTFLOPS;
  j["fp16_tflops"] = r.FP16TFLOPS;
  j["bf16_tflops"] = r.BF16TFLOPS;
  j["fp8_tflops"] = r.FP8TFLOPS;
  j["mixed_precision_tflops"] = r.MixedPrecisionTFLOPS;
  j["tflops_composite"] = r.TflopsComposite;
  j["memory_bandwidth_gbs"] = r.MemoryBandwidth;
  json::omitEmpty(j, "scalable_memory_sizes_mb", r.ScalableMemorySizesMb);
  json::omitEmpty(j, "scalable_memory_bandwidth_gbs", r.ScalableMemoryBandwidthGbs);
  j["temperature_centigrade"] = r.Temp;
  j["power_consumption_watts"] = r.PowerConsumption;
  json::omitEmpty(j, "fp32_tflops_per_peak_watt", r.FP32TFLOPSPerPeakWatt);
  json::omitEmpty(j, "fp16_tflops_per_peak_watt", r.FP16TFLOPSPerPeakWatt);
  json::omitEmpty(j, "fp8_tflops_per_peak_watt", r.FP8TFLOPSPerPeakWatt);
  json::omitEmpty(j, "host_to_device_bandwidth_gbs", r.HostToDeviceBandwidth);
  json::omitEmpty(j, "device_to_host_bandwidth_gbs", r.DeviceToHostBandwidth);
  json::omitEmpty(j, "host_to_device_bandwidth_spread_pct", r.HostToDeviceSpreadPct);
  json::omitEmpty(j, "device_to_host_bandwidth_spread_pct", r.DeviceToHostSpreadPct);
  json::omitEmpty(j, "host_buffer_numa_node", r.HostBufferNumaNode);
  json::omitEmpty(j, "gpu_numa_node", r.GPUNumaNode);
  json::omitEmpty(j, "kernel_launch_overhead_us", r.KernelLaunchOverheadUs);
  if (r.GPUBandwidthMatrix.is_object()) json::omitEmpty(j, "gpu_bandwidth_matrix", r.GPUBandwidthMatrix);
  json::omitEmpty(j, "allreduce_bandwidth_gbs", r.AllReduceBandwidth);
  json::omitEmpty(j, "broadcast_bandwidth_gbs", r.BroadcastBandwidth);
  json::omitEmpty(j, "allreduce_size_bytes", r.AllReduceSizeBytes);
  json::omitEmpty(j, "broadcast_size_bytes", r.BroadcastSizeBytes);
  json::omitEmpty(j, "l2_bandwidth_gbs", r.L2CacheBandwidthGBs);
  json::omitEmpty(j, "gpu_clocks", r.Clocks);
  j["sample_frequency_s"] = r.SampleFrequencyS;
  j["measurements_temp"] = r.MeasurementsTemp;
  j["measurements_power_draw"] = r.MeasurementsPowerDraw;
  j["core_utilization_percent"] = r.CoreUtilizationP;
  j["memory_utilization_percent"] = r.MemoryUtilizationP;
  j["core_clock_mhz"] = r.CoreClockMhz;
  j["memory_clock_mhz"] = r.MemoryClockMhz;
  j["total_vram_mib"] = r.TotalVRAMMiB;
  json::omitEmpty(j, "energy_consumption_wh", r.EnergyConsumptionWh);
  json::omitEmpty(j, "average_power_watts_hw", r.AveragePowerWattsHw);
  json::omitEmpty(j, "tf32_tflops", r.TF32TFLOPS);
  json::omitEmpty(j, "fp32_math_mode", r.FP32MathMode);
  json::omitEmpty(j, "fp32_tflops_cv_pct", r.FP32TFLOPSCvPct);
  json::omitEmpty(j, "fp32_vector_tflops_cv_pct", r.FP32VectorTFLOPSCvPct);
  json::omitEmpty(j, "fp16_tflops_cv_pct", r.FP16TFLOPSCvPct);
  json::omitEmpty(j, "bf16_tflops_cv_pct", r.BF16TFLOPSCvPct);
  json::omitEmpty(j, "fp8_tflops_cv_pct", r.FP8TFLOPSCvPct);
  json::omitEmpty(j, "mixed_precision_tflops_cv_pct", r.MixedPrecisionTFLOPSCvPct);
  if (r.MeasurementConditions.is_object()) json::omitEmpty(j, "measurement_conditions", r.MeasurementConditions);
  json::omitEmpty(j, "qx_score", r.Score);
  j["events"] = r.events;
}

Result<BenchmarkResult> parseBenchmarkResult(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const Json& v = *doc;
  BenchmarkResult r;
  if (auto st = decode::notObject(v, "kestrun.BenchmarkResult"); !st) return std::unexpected(st.error());
  constexpr std::string_view n = "BenchmarkResult";
  Status st;
#define AGENT_MEMBER(key, field) \
  if (st = decode::member(v, n, key, r.field); !st) return std::unexpected(st.error())
  AGENT_MEMBER("gpu_id", GPUId);
  AGENT_MEMBER("gpu_model", GPUModel);
  AGENT_MEMBER("benchmark_version", BenchmarkVersion);
  AGENT_MEMBER("fp32_tflops", FP32TFLOPS);
  AGENT_MEMBER("fp32_vector_tflops", FP32VectorTFLOPS);
  AGENT_MEMBER("fp16_tflops", FP16TFLOPS);
  AGENT_MEMBER("bf16_tflops", BF16TFLOPS);
  AGENT_MEMBER("fp8_tflops", FP8TFLOPS);
  AGENT_MEMBER("mixed_precision_tflops", MixedPrecisionTFLOPS);
  AGENT_MEMBER("tflops_composite", TflopsComposite);
  AGENT_MEMBER("memory_bandwidth_gbs", MemoryBandwidth);
  AGENT_MEMBER("scalable_memory_sizes_mb", ScalableMemorySizesMb);
  AGENT_MEMBER("scalable_memory_bandwidth_gbs", ScalableMemoryBandwidthGbs);
  AGENT_MEMBER("temperature_centigrade", Temp);
  AGENT_MEMBER("power_consumption_watts", PowerConsumption);
  AGENT_MEMBER("fp32_tflops_per_peak_watt", FP32TFLOPSPerPeakWatt);
  AGENT_MEMBER("fp16_tflops_per_peak_watt", FP16TFLOPSPerPeakWatt);
  AGENT_MEMBER("fp8_tflops_per_peak_watt", FP8TFLOPSPerPeakWatt);
  AGENT_MEMBER("host_to_device_bandwidth_gbs", HostToDeviceBandwidth);
  AGENT_MEMBER("device_to_host_bandwidth_gbs", DeviceToHostBandwidth);
  AGENT_MEMBER("host_to_device_bandwidth_spread_pct", HostToDeviceSpreadPct);
  AGENT_MEMBER("device_to_host_bandwidth_spread_pct", DeviceToHostSpreadPct);
  AGENT_MEMBER("host_buffer_numa_node", HostBufferNumaNode);
  AGENT_MEMBER("gpu_numa_node", GPUNumaNode);
  AGENT_MEMBER("kernel_launch_overhead_us", KernelLaunchOverheadUs);
  AGENT_MEMBER("allreduce_bandwidth_gbs", AllReduceBandwidth);
  AGENT_MEMBER("broadcast_bandwidth_gbs", BroadcastBandwidth);
  AGENT_MEMBER("allreduce_size_bytes", AllReduceSizeBytes);
  AGENT_MEMBER("broadcast_size_bytes", BroadcastSizeBytes);
  AGENT_MEMBER("l2_bandwidth_gbs", L2CacheBandwidthGBs);
  AGENT_MEMBER("sample_frequency_s", SampleFrequencyS);
  AGENT_MEMBER("measurements_temp", MeasurementsTemp);
  AGENT_MEMBER("measurements_power_draw", MeasurementsPowerDraw);
  AGENT_MEMBER("core_utilization_percent", CoreUtilizationP);
  AGENT_MEMBER("memory_utilization_percent", MemoryUtilizationP);
  AGENT_MEMBER("core_clock_mhz", CoreClockMhz);
  AGENT_MEMBER("memory_clock_mhz", MemoryClockMhz);
  AGENT_MEMBER("total_vram_mib", TotalVRAMMiB);
  AGENT_MEMBER("energy_consumption_wh", EnergyConsumptionWh);
  AGENT_MEMBER("average_power_watts_hw", AveragePowerWattsHw);
  AGENT_MEMBER("tf32_tflops", TF32TFLOPS);
  AGENT_MEMBER("fp32_math_mode", FP32MathMode);
  AGENT_MEMBER("fp32_tflops_cv_pct", FP32TFLOPSCvPct);
  AGENT_MEMBER("fp32_vector_tflops_cv_pct", FP32VectorTFLOPSCvPct);
  AGENT_MEMBER("fp16_tflops_cv_pct", FP16TFLOPSCvPct);
  AGENT_MEMBER("bf16_tflops_cv_pct", BF16TFLOPSCvPct);
  AGENT_MEMBER("fp8_tflops_cv_pct", FP8TFLOPSCvPct);
  AGENT_MEMBER("mixed_precision_tflops_cv_pct", MixedPrecisionTFLOPSCvPct);
#undef AGENT_MEMBER
  if (auto m = v.find("gpu_bandwidth_matrix"); m != v.end() && !m->is_null()) {
    if (!m->is_object()) {
      return std::unexpected(decode::typeError(*m, n, "gpu_bandwidth_matrix", "map[string]interface {}"));
    }
    r.GPUBandwidthMatrix = *m;
  }
  if (auto m = v.find("measurement_conditions"); m != v.end() && !m->is_null()) {
    if (!m->is_object()) {
      return std::unexpected(decode::typeError(*m, n, "measurement_conditions", "map[string]interface {}"));
    }
    r.MeasurementConditions = *m;
  }
  if (auto c = v.find("gpu_clocks"); c != v.end() && !c->is_null()) {
    auto clocks = decodeGPUClocks(*c);
    if (!clocks) return std::unexpected(clocks.error());
    r.Clocks = *clocks;
  }
  if (auto e = v.find("events"); e != v.end()) {
    auto events = gpu::decodeEvents(*e);
    if (!events) return std::unexpected(events.error());
    r.events = std::move(*events);
  }
  return r;
}

}  // namespace agent::kestrun
