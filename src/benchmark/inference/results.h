#pragma once
// The inference benchmark's records and the pure steps around one container
// run: phase markers read from the container's standard output, the phase
// timing, the client's result file, the summary of all configurations.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace agent::inference {

using Clock = std::chrono::system_clock;

// The serving client's figures for one configuration.
struct InferenceBenchmarkResult {
  double Duration = 0;
  int64_t TotalInputTokens = 0;
  int64_t TotalOutputTokens = 0;
  double RequestThroughput = 0;
  double OutputTokenThroughput = 0;
  double TotalTokenThroughput = 0;
  double MeanTTFT = 0, MedianTTFT = 0, P99TTFT = 0;
  double MeanTPOT = 0, MedianTPOT = 0, P99TPOT = 0;
  double MeanITL = 0, MedianITL = 0, P99ITL = 0;
  double MeanE2ELatency = 0, MedianE2ELatency = 0, P99E2ELatency = 0;
  // Requests asked for, answered and failed: the figures above count the
  // completed ones only. Clients that write no "failed" count leave it as
  // the prompts that did not complete.
  int64_t NumPrompts = 0, Completed = 0, Failed = 0;
};
void to_json(Json& j, const InferenceBenchmarkResult& r);

// Zero time points mean "not seen".
struct PhaseTimestamp {
  Clock::time_point StartedAt{};
  Clock::time_point EndedAt{};
  double DurationS = 0;
};
void to_json(Json& j, const PhaseTimestamp& p);  // {"duration_seconds": ...}

struct WaitResult {
  int ExitCode = 0;
  std::map<std::string, PhaseTimestamp> Phases;
  std::string CurrentPhase;
  bool Stalled = false;
  int64_t LogLines = 0;

  // Reading position in the standard output: bytes taken so far, the
  // newlines among them, and the unfinished last line (kept only up to
  // kMaxMarkerLine bytes: a longer line is no marker).
  size_t scanned_bytes = 0;
  int64_t scanned_newlines = 0;
  std::string partial_line;
  bool partial_too_long = false;
};

// Longest line still looked at as a possible phase marker.
inline constexpr size_t kMaxMarkerLine = 64 * 1024;

// Scans the standard output for "##PHASE:<name>:<event>##" lines, each timed
// `now` when first seen; LogLines becomes the number of "\n"-separated pieces.
// Only the part after the last complete line seen before is scanned (plus the
// unfinished last line); a log that got shorter is scanned from the start.
void parsePhaseMarkers(std::string_view stdout_text, WaitResult& result, Clock::time_point now);
// The same for standard output given in pieces: `added` is what the container
// wrote since the previous call. The outcome equals parsePhaseMarkers on the
// whole text at each call.
void feedPhaseMarkers(std::string_view added, WaitResult& result, Clock::time_point now);
// Phases started but not ended end at `now`.
void finalizePhases(WaitResult& result, Clock::time_point now);

struct BenchmarkPhaseTiming {
  std::optional<PhaseTimestamp> EnvSetup, ServerStarting, DepInstall, BenchmarkRunning;
  double TotalDurationS = 0;
};
void to_json(Json& j, const BenchmarkPhaseTiming& t);
// Rounds every phase duration in place (5 significant figures) and keeps the four known phases.
BenchmarkPhaseTiming buildPhaseTiming(WaitResult& result, double total_seconds);

// Rounded to n significant figures, halves away from zero; 0 and values that
// are not finite give 0.
double roundSigFigs(int n, double x);

// Result files larger than this are refused unread.
inline constexpr size_t kMaxResultFileBytes = 32u << 20;
Result<InferenceBenchmarkResult> parseResultFile(const std::string& path);
// The same from the file's text (the decoding half).
Result<InferenceBenchmarkResult> parseResultText(std::string_view text);

// Per configuration: {"error": ...} or the six headline figures.
ResultMap generateSummary(const ResultMap& full_results);

// Model and engine of a successful configuration; empty members are left out.
struct LLMBenchmarkMetadata {
  std::string ModelName, ModelVersion, ModelSize, ModelArchitecture, InferenceEngine, InferenceEngineVersion;
};
void to_json(Json& j, const LLMBenchmarkMetadata& m);

}  // namespace agent::inference
