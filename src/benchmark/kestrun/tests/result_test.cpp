#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tests/test_support.h"
#include "benchmark/kestrun/kestrun.h"
#include "benchmark/kestrun/result.h"

namespace agent::kestrun {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A per-GPU result as benchmark.py prints it (sweep lists shortened).
constexpr const char* kPerGPU = R"j({
  "gpu_id": "GPU-5a1c0de0-0000-4000-8000-000000000000",
  "fp32_tflops": 400.0,
  "fp32_vector_tflops": 60.0,
  "fp16_tflops": -1.0,
  "bf16_tflops": 750.0,
  "fp8_tflops": null,
  "mixed_precision_tflops": 700.0,
  "tflops_composite": null,
  "scalable_memory_sizes_mb": [1, 2, 4],
  "scalable_memory_bandwidth_gbs": [419.43, 838.86, 1677.72],
  "memory_bandwidth_gbs": 3000.0,
  "host_to_device_bandwidth_gbs": 25.0,
  "device_to_host_bandwidth_gbs": 26.0,
  "host_to_device_bandwidth_spread_pct": 0.8,
  "device_to_host_bandwidth_spread_pct": 1.25,
  "host_buffer_numa_node": 1,
  "kernel_launch_overhead_us": 5.0,
  "l2_bandwidth_gbs": 419.43,
  "gpu_clocks": {
    "compute": {"base_mhz": 1755, "max_mhz": 1980, "application_mhz": 1755, "max_customer_boost_mhz": 1980},
    "memory": {"base_mhz": 2619, "max_mhz": 2619, "application_mhz": 2619, "max_customer_boost_mhz": null}
  },
  "energy_consumption_wh": 60.12,
  "average_power_watts_hw": 571.74,
  "benchmark_version": "v2.0"
})j";

TEST(BenchmarkResultJson, PerGPUOutputRoundTrip) {
  auto r = parseBenchmarkResult(kPerGPU);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FP16TFLOPS, -1.0);  // a failed measurement is carried through
  EXPECT_FALSE(r->FP8TFLOPS.has_value());
  EXPECT_FALSE(r->TflopsComposite.has_value());
  EXPECT_THAT(*r->ScalableMemorySizesMb, ElementsAre(1, 2, 4));
  EXPECT_FALSE(r->Clocks->Memory->MaxCustomerBoostMHz.has_value());

  Json j = Json(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("gpu_id", "gpu_model", "benchmark_version", "fp32_tflops", "fp32_vector_tflops",
                                "fp16_tflops", "bf16_tflops", "fp8_tflops", "mixed_precision_tflops",
                                "tflops_composite", "memory_bandwidth_gbs", "scalable_memory_sizes_mb",
                                "scalable_memory_bandwidth_gbs", "temperature_centigrade", "power_consumption_watts",
                                "host_to_device_bandwidth_gbs", "device_to_host_bandwidth_gbs",
                                "host_to_device_bandwidth_spread_pct", "device_to_host_bandwidth_spread_pct",
                                "host_buffer_numa_node", "kernel_launch_overhead_us", "l2_bandwidth_gbs", "gpu_clocks", "sample_frequency_s",
                                "measurements_temp", "measurements_power_draw", "core_utilization_percent",
                                "memory_utilization_percent", "core_clock_mhz", "memory_clock_mhz", "total_vram_mib",
                                "energy_consumption_wh", "average_power_watts_hw", "events"));
  EXPECT_EQ(j["host_buffer_numa_node"], 1);
  EXPECT_EQ(j["device_to_host_bandwidth_spread_pct"], 1.25);
  EXPECT_EQ(j["gpu_model"], "");
  EXPECT_TRUE(j["fp8_tflops"].is_null());
  EXPECT_TRUE(j["measurements_temp"].is_null());
  EXPECT_EQ(j["gpu_clocks"]["memory"].dump(), R"({"base_mhz":2619,"max_mhz":2619,"application_mhz":2619})");
  EXPECT_EQ(j["events"].dump(), R"({"abnormal_events":null,"warning_events":null})");
}

TEST(BenchmarkResultJson, AggregateOnlyMembersAndNullBandwidth) {
  auto r = parseBenchmarkResult(
      R"({"gpu_id": "aggregate", "memory_bandwidth_gbs": null, "gpu_bandwidth_matrix": {"gpu0_to_gpu1":)"
      R"( {"connection_type": "nvlink_v4_18x", "simplex_gbs": 50.0, "duplex_gbs": "unrealistic"}},)"
      R"( "allreduce_bandwidth_gbs": 100.0, "allreduce_size_bytes": 8589934592, "broadcast_size_bytes": null,)"
      R"( "fp16_tflops_per_peak_watt": 10.71, "scalable_memory_sizes_mb": []})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MemoryBandwidth, 0);
  Json j = Json(*r);
  EXPECT_EQ(j["gpu_bandwidth_matrix"]["gpu0_to_gpu1"]["duplex_gbs"], "unrealistic");
  EXPECT_EQ(j["fp16_tflops_per_peak_watt"], 10.71);
  EXPECT_EQ(j["allreduce_size_bytes"], 8589934592);  // 8 GiB: beyond 32 bits
  EXPECT_FALSE(j.contains("broadcast_size_bytes"));
  EXPECT_FALSE(j.contains("scalable_memory_sizes_mb"));  // empty lists are left out
  EXPECT_FALSE(j.contains("broadcast_bandwidth_gbs"));
  EXPECT_FALSE(j.contains("gpu_clocks"));
}

TEST(BenchmarkResultJson, HowTheFiguresWereObtainedTravelsOn) {
  auto r = parseBenchmarkResult(
      R"({"gpu_id": "aggregate", "fp32_tflops": 756.99, "tf32_tflops": 756.99, "fp32_math_mode": "tf32",)"
      R"( "fp16_tflops_cv_pct": 0.0, "fp8_tflops_cv_pct": 3.25, "mixed_precision_tflops_cv_pct": null,)"
      R"( "measurement_conditions": {"fp16_tflops": {"per_gpu": {"0": {"sm_clock_mhz_min": 1400,)"
      R"( "throttle_reasons": ["SW Power Cap"]}}}}})");
  ASSERT_TRUE(r) << r.error().message();
  Json j = Json(*r);
  EXPECT_EQ(j["tf32_tflops"], 756.99);
  EXPECT_EQ(j["fp32_math_mode"], "tf32");
  EXPECT_EQ(j["fp16_tflops_cv_pct"], 0.0);  // a steady window is a figure, not an absence
  EXPECT_EQ(j["fp8_tflops_cv_pct"], 3.25);
  EXPECT_FALSE(j.contains("mixed_precision_tflops_cv_pct"));
  EXPECT_FALSE(j.contains("fp32_tflops_cv_pct"));
  EXPECT_EQ(j["measurement_conditions"]["fp16_tflops"]["per_gpu"]["0"]["throttle_reasons"][0], "SW Power Cap");

  auto plain = parseBenchmarkResult(kPerGPU);
  ASSERT_TRUE(plain);
  Json p = Json(*plain);
  for (const char* key : {"tf32_tflops", "fp32_math_mode", "measurement_conditions"}) EXPECT_FALSE(p.contains(key));
}

TEST(BenchmarkResultJson, NotAResult) {
  for (std::string bad : {"Error in main: CUDA error", "[1]", R"({"fp32_tflops": "fast"})",
                          R"({"gpu_bandwidth_matrix": [1]})", R"({"scalable_memory_sizes_mb": [1.5]})",
                          R"({"measurement_conditions": "hot"})", R"({"fp32_math_mode": 32})"}) {
    EXPECT_FALSE(parseBenchmarkResult(bad)) << bad;
  }
  EXPECT_EQ(parseBenchmarkResult(R"({"fp32_tflops": "fast"})").error().message(),
            "json: cannot unmarshal string into Go struct field BenchmarkResult.fp32_tflops of type float64");
}

gpu::Event event(int gpu, const char* type) {
  gpu::Event e;
  e.GPUIndex = gpu;
  e.EventType = type;
  return e;
}

gpu::GPUMetrics twoGPUMetrics() {
  gpu::GPUMetrics m;
  m.GPUs["0"].Temperature = std::vector<int>{40, 70, 65};
  m.GPUs["0"].Power = std::vector<double>{100, 300};
  m.GPUs["0"].TotalVRAMMiB = 81559;
  m.GPUs["1"].Temperature = std::vector<int>{50, 75};
  m.GPUs["1"].Power = std::vector<double>{110, 310};
  m.GPUs["1"].CoreClockMhz = std::vector<int>{345, 1980};
  gpu::enrichGPUStats(m.GPUs);
  m.Aggregate = gpu::aggregateFromGPUStats(m.GPUs);
  m.events.AbnormalEvents = std::vector{event(1, "Clock Throttled")};
  m.events.WarningEvents = std::vector{event(0, "Power Drop"), event(1, "Clock Drop"), event(0, "Power Limit Exceeded")};
  return m;
}

TEST(Merge, SeveralGPUsGetTheirOwnSeriesAndTheAggregateTheMeansOfPeaks) {
  std::vector<BenchmarkResult> per_gpu(2);
  BenchmarkResult aggregate;
  aggregate.GPUId = "aggregate";
  mergeBenchmarkWithMonitoring(per_gpu, twoGPUMetrics(), aggregate);

  EXPECT_THAT(*per_gpu[0].MeasurementsTemp, ElementsAre(40, 70, 65));
  EXPECT_EQ(per_gpu[0].Temp, 70);
  EXPECT_EQ(per_gpu[0].PowerConsumption, 300);
  EXPECT_EQ(per_gpu[0].TotalVRAMMiB, 81559);
  EXPECT_EQ(per_gpu[0].SampleFrequencyS, 0.5);
  ASSERT_EQ(per_gpu[0].events.WarningEvents->size(), 2u);
  EXPECT_EQ((*per_gpu[0].events.WarningEvents)[1].EventType, "Power Limit Exceeded");
  EXPECT_TRUE(per_gpu[0].events.AbnormalEvents->empty());
  EXPECT_EQ(per_gpu[1].events.AbnormalEvents->size(), 1u);
  EXPECT_THAT(*per_gpu[1].CoreClockMhz, ElementsAre(345, 1980));

  EXPECT_EQ(aggregate.GPUId, "aggregate");
  EXPECT_EQ(aggregate.Temp, 72);  // mean of 70 and 75, truncated
  EXPECT_EQ(aggregate.PowerConsumption, 305);
  EXPECT_EQ(aggregate.SampleFrequencyS, 0.5);
  EXPECT_EQ(aggregate.events.WarningEvents->size(), 3u);
  EXPECT_EQ(aggregate.events.AbnormalEvents->size(), 1u);
  EXPECT_FALSE(aggregate.MeasurementsTemp.has_value());
}

TEST(Merge, OneGPUAggregateIsACopyOfTheMergedResult) {
  std::vector<BenchmarkResult> per_gpu(1);
  per_gpu[0].GPUId = "GPU-0";
  BenchmarkResult aggregate = per_gpu[0];
  gpu::GPUMetrics m = twoGPUMetrics();
  m.GPUs.erase("1");
  mergeBenchmarkWithMonitoring(per_gpu, m, aggregate);
  EXPECT_EQ(aggregate.GPUId, "GPU-0");
  EXPECT_EQ(Json(aggregate), Json(per_gpu[0]));
  EXPECT_THAT(*aggregate.MeasurementsPowerDraw, ElementsAre(100, 300));
  EXPECT_EQ(aggregate.events.WarningEvents->size(), 2u);
}

TEST(Merge, WithoutMonitoringEveryResultKeepsEmptyEventListsAndNoSamplePeriod) {
  agent::testing::LogCapture captured;
  std::vector<BenchmarkResult> per_gpu(2);
  BenchmarkResult aggregate;
  mergeBenchmarkWithMonitoring(per_gpu, std::nullopt, aggregate);
  for (const auto* r : {&per_gpu[0], &per_gpu[1], &aggregate}) {
    Json j = Json(*r);
    EXPECT_EQ(j["events"].dump(), R"({"abnormal_events":[],"warning_events":[]})");
    EXPECT_TRUE(j["sample_frequency_s"].is_null());
    EXPECT_TRUE(j["measurements_power_draw"].is_null());
  }
  EXPECT_THAT(captured.console(), HasSubstr("No GPU metrics to merge"));
}

}  // namespace
}  // namespace agent::kestrun
