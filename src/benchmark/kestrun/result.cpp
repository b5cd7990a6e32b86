#include "benchmark/kestrun/result.h"

#include <utility>

#include "util/json_decode.h"

namespace agent::kestrun {
namespace {

namespace decode = json::decode;

Result<ClockDetails> decodeClockDetails(const Json& v) {
  ClockDetails c;
  if (auto st = decode::notObject(v, "kestrun.ClockDetails"); !st) return std::unexpected(st.error());
  if (auto st = decode::Members(v, "ClockDetails")
                    .read("base_mhz", c.BaseMHz)
                    .read("max_mhz", c.MaxMHz)
                    .read("application_mhz", c.ApplicationMHz)
                    .read("max_customer_boost_mhz", c.MaxCustomerBoostMHz)
                    .status();
      !st) {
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
  json::omitEmpty(j, "host_to_device_bandwidth_cv_pct", r.HostToDeviceCvPct);
  json::omitEmpty(j, "device_to_host_bandwidth_cv_pct", r.DeviceToHostCvPct);
  json::omitEmpty(j, "host_buffer_numa_node", r.HostBufferNumaNode);
  json::omitEmpty(j, "gpu_numa_node", r.GPUNumaNode);
  if (r.PCIeLinkUnderLoad.is_object()) json::omitEmpty(j, "pcie_link_under_load", r.PCIeLinkUnderLoad);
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
  json::omitEmpty(j, "measured_figures", r.MeasuredFigures);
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
  if (auto st = decode::Members(v, n)
                    .read("gpu_id", r.GPUId)
                    .read("gpu_model", r.GPUModel)
                    .read("benchmark_version", r.BenchmarkVersion)
                    .read("fp32_tflops", r.FP32TFLOPS)
                    .read("fp32_vector_tflops", r.FP32VectorTFLOPS)
                    .read("fp16_tflops", r.FP16TFLOPS)
                    .read("bf16_tflops", r.BF16TFLOPS)
                    .read("fp8_tflops", r.FP8TFLOPS)
                    .read("mixed_precision_tflops", r.MixedPrecisionTFLOPS)
                    .read("tflops_composite", r.TflopsComposite)
                    .read("memory_bandwidth_gbs", r.MemoryBandwidth)
                    .read("scalable_memory_sizes_mb", r.ScalableMemorySizesMb)
                    .read("scalable_memory_bandwidth_gbs", r.ScalableMemoryBandwidthGbs)
                    .read("temperature_centigrade", r.Temp)
                    .read("power_consumption_watts", r.PowerConsumption)
                    .read("fp32_tflops_per_peak_watt", r.FP32TFLOPSPerPeakWatt)
                    .read("fp16_tflops_per_peak_watt", r.FP16TFLOPSPerPeakWatt)
                    .read("fp8_tflops_per_peak_watt", r.FP8TFLOPSPerPeakWatt)
                    .read("host_to_device_bandwidth_gbs", r.HostToDeviceBandwidth)
                    .read("device_to_host_bandwidth_gbs", r.DeviceToHostBandwidth)
                    .read("host_to_device_bandwidth_spread_pct", r.HostToDeviceSpreadPct)
                    .read("device_to_host_bandwidth_spread_pct", r.DeviceToHostSpreadPct)
                    .read("host_to_device_bandwidth_cv_pct", r.HostToDeviceCvPct)
                    .read("device_to_host_bandwidth_cv_pct", r.DeviceToHostCvPct)
                    .read("host_buffer_numa_node", r.HostBufferNumaNode)
                    .read("gpu_numa_node", r.GPUNumaNode)
                    .read("kernel_launch_overhead_us", r.KernelLaunchOverheadUs)
                    .read("allreduce_bandwidth_gbs", r.AllReduceBandwidth)
                    .read("broadcast_bandwidth_gbs", r.BroadcastBandwidth)
                    .read("allreduce_size_bytes", r.AllReduceSizeBytes)
                    .read("broadcast_size_bytes", r.BroadcastSizeBytes)
                    .read("l2_bandwidth_gbs", r.L2CacheBandwidthGBs)
                    .read("sample_frequency_s", r.SampleFrequencyS)
                    .read("measurements_temp", r.MeasurementsTemp)
                    .read("measurements_power_draw", r.MeasurementsPowerDraw)
                    .read("core_utilization_percent", r.CoreUtilizationP)
                    .read("memory_utilization_percent", r.MemoryUtilizationP)
                    .read("core_clock_mhz", r.CoreClockMhz)
                    .read("memory_clock_mhz", r.MemoryClockMhz)
                    .read("total_vram_mib", r.TotalVRAMMiB)
                    .read("energy_consumption_wh", r.EnergyConsumptionWh)
                    .read("average_power_watts_hw", r.AveragePowerWattsHw)
                    .read("tf32_tflops", r.TF32TFLOPS)
                    .read("fp32_math_mode", r.FP32MathMode)
                    .read("fp32_tflops_cv_pct", r.FP32TFLOPSCvPct)
                    .read("fp32_vector_tflops_cv_pct", r.FP32VectorTFLOPSCvPct)
                    .read("fp16_tflops_cv_pct", r.FP16TFLOPSCvPct)
                    .read("bf16_tflops_cv_pct", r.BF16TFLOPSCvPct)
                    .read("fp8_tflops_cv_pct", r.FP8TFLOPSCvPct)
                    .read("mixed_precision_tflops_cv_pct", r.MixedPrecisionTFLOPSCvPct)
                    .read("measured_figures", r.MeasuredFigures)
                    .status();
      !st) {
    return std::unexpected(st.error());
  }
  // Members kept as the JSON objects they are.
  for (auto [key, out] : {std::pair<const char*, Json*>{"gpu_bandwidth_matrix", &r.GPUBandwidthMatrix},
                          {"pcie_link_under_load", &r.PCIeLinkUnderLoad},
                          {"measurement_conditions", &r.MeasurementConditions}}) {
    auto m = v.find(key);
    if (m == v.end() || m->is_null()) continue;
    if (!m->is_object()) return std::unexpected(decode::typeError(*m, n, key, "map[string]interface {}"));
    *out = *m;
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
