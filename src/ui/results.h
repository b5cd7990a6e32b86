#pragma once
// The results page: the parts of the task summary the page shows, decoded into
// a flat view, sent to the running program, and rendered once the program has
// ended so the page stays in the terminal's scroll-back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace agent::ui {

// One line of the performance table; every cell already formatted.
struct TableResultRow {
  std::string GPUID;
  std::string FP32TFLOPS;
  std::string FP16TFLOPS;
  std::string TflopsComposite;
  std::string QXScore;
  std::string MemoryBandwidthGBs;
  std::string TemperatureC;
  std::string PowerW;
};

struct LLMBenchmarkRow {
  std::string Benchmark;
  std::string ModelName;
  std::string ModelVersion;
  std::string ModelSize;
  std::string ModelArchitecture;
  std::string InferenceEngine;
  std::string InferenceEngineVersion;
};

struct ThermalRow {
  std::string GPUID;
  std::string BaselineC;
  std::string PeakC;
  std::string KCool;
  std::string FitR2;
  std::string Cycles;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

struct ThermalView {
  std::string Preset;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::vector<ThermalRow> Rows;
};

// The figures whose verdict against this machine's references is not OK, and
// how many are.
struct VerdictsView {
  std::vector<std::string> Lines;  // one per LOW or HIGH figure
  int64_t OK = 0;
  int64_t NotOK = 0;
  int64_t NoReference = 0;
};

struct KestrunResultsView {
  std::string GPUModel;
  int64_t GPUCount = 0;
  std::string Location;
  std::string OS;
  std::string CPU;
  int64_t CPUCount = 0;
  std::string Architecture;
  int64_t SystemMemoryGB = 0;
  std::string DiskModel;
  int64_t DiskSizeGB = 0;
  std::optional<double> BF16TFLOPS;
  std::optional<double> FP16TFLOPS;
  std::optional<double> FP32TFLOPS;
  std::optional<double> FP32VectorTFlops;
  // "tf32" or "xf32" when the FP32 figures ran on the matrix units in that
  // reduced mode (then labelled so and never set beside the IEEE-FP32 peak).
  std::string FP32MathMode;
  std::optional<double> MixedPrecisionTFlops;
  std::optional<double> TflopsComposite;
  double L2BandwidthGBs = 0;
  double MemoryBandwidthGBs = 0;
  int64_t TemperatureC = 0;
  double PowerConsumptionW = 0;
  double KernelLaunchOverheadUS = 0;
  double DeviceToHostBWGBs = 0;
  double HostToDeviceBWGBs = 0;
  std::string QXScoreGrade;
  std::string QXScoreVersion;
  std::string BenchmarkVersion;
  std::vector<TableResultRow> TableResults;
  std::vector<LLMBenchmarkRow> LLMBenchmarks;
  std::optional<ThermalView> Thermal;
  std::optional<VerdictsView> Verdicts;
};

// An action of the run that did not complete, for the banner at the top of
// the page.
struct RunFailure {
  std::string Benchmark;
  std::string Action;
  bool TimedOut = false;  // ended by its time limit rather than failing on its own
  std::string Error;
};

// One GPU's monitor samples over the run (empty series: none were taken).
struct GPUTelemetry {
  std::string GPUID;  // as in the performance table
  std::vector<double> TemperatureC;
  std::vector<double> PowerW;
  std::vector<double> SMClockMHz;
};

// The series as a line of block characters, `width` of them at most (each the
// mean of its share of the samples), from the lowest sample to the highest.
std::string sparkline(const std::vector<double>& samples, int width);

// What the UI model holds once results arrived (ResultsMsg of ui/steps.h):
// the view, and what the page needs beyond it.
struct BenchmarkResults : KestrunResultsView {
  std::vector<RunFailure> Failures;
  std::vector<GPUTelemetry> Telemetry;
  // Where the run's results file was written (empty: none).
  std::string ResultsFile;
  // Per-GPU rows of the summary (the table has one more, the manufacturer's).
  int64_t GPURows = 0;
  // How many of those rows carry a measured temperature and power.
  int64_t TempMeasured = 0;
  int64_t PowerMeasured = 0;
  // Per-GPU L2 bandwidths (summed) and launch overheads (averaged), and how
  // many GPUs gave them, for an aggregate run that measured neither.
  std::optional<double> PerGPUL2SumGBs;
  int64_t PerGPUL2Count = 0;
  std::optional<double> PerGPULaunchMeanUS;
  int64_t PerGPULaunchCount = 0;
};

// The machine's grade is its worst GPU's: the position in `grades` of the
// worst of "A" < "B" < "C" < "D" < "ERR"; a GPU without thresholds ("NA",
// empty or unknown) counts only when no GPU was graded. npos when empty.
size_t worstGradeIndex(const std::vector<std::string>& grades);

// What a grade of "NA" means, shown beside it.
inline constexpr std::string_view kNoThresholds = "no thresholds for this GPU";

// Decodes a task summary (JSON text). A member whose JSON type does not fit
// fails the whole decoding.
Result<BenchmarkResults> MapToView(std::string_view summary_json);

// MapToView, then a ResultsMsg to the running program; an undecodable summary
// sends nothing and reports nothing. Without a running program and with
// plain output (standard output is not a terminal), the page is printed on
// standard output at once, without colours.
void SendResults(std::string_view summary_json);
void SendResults(std::string_view summary_json, const std::vector<RunFailure>& failures,
                 const std::string& results_file = {});

// The whole results page, styled for a terminal, ending with the portal
// address of this build. `width` is the terminal's width in columns: the
// tables take a narrower form, then a stacked one, where the full one would
// not fit; 0 draws the full tables whatever their width.
std::string RenderBenchmarkResults(const BenchmarkResults& view);
std::string RenderBenchmarkResults(const BenchmarkResults& view, std::string_view portal_url);
std::string RenderBenchmarkResults(const BenchmarkResults& view, std::string_view portal_url, int width);

// The width the page is drawn at on this descriptor: the terminal's columns,
// else COLUMNS from the environment, else 80.
int PageWidth(int fd);

// Building blocks of the page.
std::string formatSpecValue(std::string_view text, std::string_view unit);
std::string issuesCell(const std::vector<std::string>& errors, const std::vector<std::string>& warnings);
std::string kvCell(std::string_view label, std::string_view value);
std::string kvRow(const std::vector<std::pair<std::string, std::string>>& pairs);
struct TableColumn {
  std::string title;
  int width = 0;
};
std::string renderTable(const std::vector<TableColumn>& columns, const std::vector<std::vector<std::string>>& rows);

}  // namespace agent::ui
