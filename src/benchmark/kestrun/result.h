#pragma once
// The quick benchmark's result records: what the perf worker prints, plus the
// monitoring fields and the grade the agent adds before submitting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/monitoring.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::kestrun {

struct ClockDetails {
  std::optional<int64_t> BaseMHz;              // "base_mhz"
  std::optional<int64_t> MaxMHz;               // "max_mhz"
  std::optional<int64_t> ApplicationMHz;       // "application_mhz"
  std::optional<int64_t> MaxCustomerBoostMHz;  // "max_customer_boost_mhz"
};

struct GPUClocks {
  std::optional<ClockDetails> Compute;  // "compute"
  std::optional<ClockDetails> Memory;   // "memory"
};

// One GPU's grade.
struct QXScore {
  std::string Grade;                      // "grade"
  std::string QXScoreVersion;             // "scoring_version"
  std::string BenchmarkVersion;           // "benchmark_version"
  std::string GPUModel;                   // "gpu_model"
  std::string AccelUUID;                  // "accel_uuid"
  std::optional<double> TflopsComposite;  // "tflops_composite"
  double MemoryBandwidth = 0;             // "memory_bandwidth_gbs"
  std::string Reason;                     // "reason": why a figure was not graded; omitted when empty
};

// One GPU's result, or the aggregate over all GPUs. Absent throughput figures
// mean "not supported"; -1 is the script's marker of a failed measurement.
struct BenchmarkResult {
  std::string GPUId;
  std::string GPUModel;
  std::string BenchmarkVersion;
  std::optional<double> FP32TFLOPS;
  std::optional<double> FP32VectorTFLOPS;
  std::optional<double> FP16TFLOPS;
  std::optional<double> BF16TFLOPS;
  std::optional<double> FP8TFLOPS;
  std::optional<double> MixedPrecisionTFLOPS;
  std::optional<double> TflopsComposite;
  double MemoryBandwidth = 0;
  std::optional<std::vector<int64_t>> ScalableMemorySizesMb;
  std::optional<std::vector<double>> ScalableMemoryBandwidthGbs;
  int Temp = 0;
  double PowerConsumption = 0;
  std::optional<double> FP32TFLOPSPerPeakWatt;
  std::optional<double> FP16TFLOPSPerPeakWatt;
  std::optional<double> FP8TFLOPSPerPeakWatt;
  std::optional<double> HostToDeviceBandwidth;
  std::optional<double> DeviceToHostBandwidth;
  std::optional<double> HostToDeviceSpreadPct;  // (max - min) / median of the samples, %
  std::optional<double> DeviceToHostSpreadPct;
  std::optional<double> HostToDeviceCvPct;      // coefficient of variation of the samples, %
  std::optional<double> DeviceToHostCvPct;
  std::optional<int64_t> HostBufferNumaNode;    // NUMA node the pinned buffer landed on
  std::optional<int64_t> GPUNumaNode;           // NUMA node of the GPU's PCIe root (sysfs)
  // The PCIe link read while a host copy was in flight ({"gen", "width",
  // "max_gen", "max_width"}), or null: an idle GPU may report less.
  Json PCIeLinkUnderLoad;                       // "pcie_link_under_load"
  std::optional<double> KernelLaunchOverheadUs;
  Json GPUBandwidthMatrix;  // an object, or null when absent
  std::optional<double> AllReduceBandwidth;
  std::optional<double> BroadcastBandwidth;
  std::optional<int64_t> AllReduceSizeBytes;  // message size of the best all-reduce bus bandwidth
  std::optional<int64_t> BroadcastSizeBytes;
  std::optional<double> L2CacheBandwidthGBs;
  std::optional<GPUClocks> Clocks;
  std::optional<double> SampleFrequencyS;
  std::optional<std::vector<int>> MeasurementsTemp;
  std::optional<std::vector<double>> MeasurementsPowerDraw;
  std::optional<std::vector<double>> CoreUtilizationP;
  std::optional<std::vector<double>> MemoryUtilizationP;
  std::optional<std::vector<int>> CoreClockMhz;
  std::optional<std::vector<int>> MemoryClockMhz;
  std::optional<double> TotalVRAMMiB;
  std::optional<double> EnergyConsumptionWh;
  std::optional<double> AveragePowerWattsHw;
  // How the throughput figures were obtained: the FP32 figure under its own
  // name when it ran on TF32/XF32 units, the FP32 math mode the script set, the
  // spread of each figure's chunk rates in percent, and per figure the clocks,
  // power, temperature, limits and throttle reasons of its timed window.
  std::optional<double> TF32TFLOPS;                   // "tf32_tflops"
  std::string FP32MathMode;                           // "fp32_math_mode"
  std::optional<double> FP32TFLOPSCvPct;              // "fp32_tflops_cv_pct"
  std::optional<double> FP32VectorTFLOPSCvPct;        // "fp32_vector_tflops_cv_pct"
  std::optional<double> FP16TFLOPSCvPct;              // "fp16_tflops_cv_pct"
  std::optional<double> BF16TFLOPSCvPct;              // "bf16_tflops_cv_pct"
  std::optional<double> FP8TFLOPSCvPct;               // "fp8_tflops_cv_pct"
  std::optional<double> MixedPrecisionTFLOPSCvPct;    // "mixed_precision_tflops_cv_pct"
  Json MeasurementConditions;                         // "measurement_conditions": an object, or null when absent
  // The figures a worker asked for a selection measured; empty for a whole run.
  std::vector<std::string> MeasuredFigures;           // "measured_figures", omitted when empty
  std::optional<QXScore> Score;
  gpu::Events events;
};

// A second measurement of a GPU's figures that came out within noise of
// their verdict line: the figures asked for, and the worker's document or why
// there is none.
struct Remeasurement {
  std::vector<std::string> figures;
  std::optional<BenchmarkResult> result;
  std::string error;
};

// The workload's outcome handed through the monitor.
struct BenchmarkResults {
  std::vector<BenchmarkResult> TestResults;  // "test_results"
  BenchmarkResult AggregateResults;          // "aggregate_results"
  ResultMap Thermal;                         // "thermal", omitted when empty (null)
  std::vector<Remeasurement> Remeasurements;  // by GPU position; not part of the result map
};

void to_json(Json& j, const ClockDetails& c);
void to_json(Json& j, const GPUClocks& c);
void to_json(Json& j, const QXScore& s);
void to_json(Json& j, const BenchmarkResult& r);

// Decodes the perf worker's standard output.
Result<BenchmarkResult> parseBenchmarkResult(std::string_view text);

}  // namespace agent::kestrun
