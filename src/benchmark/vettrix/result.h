#pragma once
// The GPU audit's result records and their JSON forms, as the controller sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/monitoring.h"
#include "util/json.h"

namespace agent::vettrix {

struct VettrixResultSummary {
  std::string TestStatus;      // "test_status": "PASS", "FAIL" or "SKIP"
  int64_t ErrorCount = 0;      // "error_count"
  double TestDurationSec = 0;  // "test_duration_sec"
  // "failure_reasons", omitted when empty: why the status is not PASS, one
  // text per finding ("GPU 1: 3 memory errors in pass1 Test4 (...)").
  std::vector<std::string> FailureReasons;
};

struct MemTestDetail {
  std::string TestName;    // "test_name"
  std::string Status;      // "status": PASS, FAIL, ERROR (cut short), NOT_RUN
  int64_t ErrorCount = 0;  // "error_count"
  double DurationSec = 0;  // "duration_sec"
};

struct VettrixMemoryModule {
  int64_t TotalMemoryMB = 0;               // "total_memory_mb", MiB
  std::vector<MemTestDetail> TestDetails;  // "test_details"
  std::string CudaMemtestVersion;          // "cuda_memtest_version", omitted when empty
  // "status", omitted when empty: PASS, FAIL (memory errors found) or ERROR
  // (the tester could not test the memory).
  std::string Status;
  int64_t TestedMB = 0;  // "tested_mb", omitted when 0: what the tester allocated and tested
};

struct PageRetirementInfo {
  int64_t PreTestRetiredCount = 0;   // "pre_test_retired_count"
  int64_t PostTestRetiredCount = 0;  // "post_test_retired_count"
  int64_t NewRetirements = 0;        // "new_retirements"
  int64_t PendingRetirements = 0;    // "pending_retirements"
  double RetiredPagesMB = 0;         // "retired_pages_mb"
  int64_t EffectiveMemoryMB = 0;     // "effective_memory_mb"
  std::string RetirementStatus;      // "retirement_status": NONE, LOW, HIGH, CRITICAL
  bool Supported = false;            // "supported"
  bool RemappingFailure = false;     // "remapping_failure", omitted when false: no spare row was left
};

struct VettrixDCGMSummary {
  std::string TestStatus;      // "test_status"
  int64_t ErrorCount = 0;      // "error_count"
  int64_t WarningCount = 0;    // "warning_count"
  double TestDurationSec = 0;  // "test_duration_sec"
  int64_t NotRunCount = 0;     // "not_run_count", omitted when 0: tests DCGM skipped
};

struct VettrixDCGMTest {
  std::string Name;      // "name"
  std::string Category;  // "category", omitted when empty
  std::string Status;    // "status"
  std::string Entity;    // "entity", omitted when empty
};

struct VettrixDCGMPhase {
  std::string Name;                   // "name"
  std::string Command;                // "command"
  std::string Status;                 // "status": PASS, WARN, FAIL
  double DurationSec = 0;             // "duration_sec"
  int64_t ExitCode = 0;               // "exit_code", omitted when 0
  std::vector<int64_t> FailureCodes;  // "failure_codes", omitted when empty
  std::vector<std::string> Warnings;  // "warnings", omitted when empty
  std::vector<std::string> Errors;    // "errors", omitted when empty
  std::vector<VettrixDCGMTest> Tests; // "tests", omitted when empty
  std::string JSONParseError;         // "json_parse_error", omitted when empty
  std::vector<std::string> NotRun;    // "not_run", omitted when empty: the tests DCGM skipped
};

struct VettrixDCGMModule {
  std::string DCGMProfile;              // "dcgm_profile"
  std::string DCGMVersion;              // "dcgm_version", omitted when empty
  std::string DriverVersion;            // "driver_version", omitted when empty
  VettrixDCGMSummary Summary;           // "summary"
  std::vector<VettrixDCGMPhase> Phases; // "phases", omitted when empty
};

struct VettrixResultModules {
  VettrixMemoryModule Memory;                        // "memory"
  std::optional<PageRetirementInfo> PageRetirement;  // "page_retirement", omitted when absent
  std::optional<VettrixDCGMModule> DCGM;             // "dcgm", omitted when absent
  ResultMap Thermal;                                 // "thermal", omitted when empty (null or {})
  gpu::Events Events;                         // "events"
};

struct VettrixBenchmarkResult {
  VettrixResultSummary Summary;  // "summary"
  VettrixResultModules Modules;  // "modules"
  std::string GPUModel;          // "gpu_model"
  std::vector<int> GPUIndices;   // "gpu_indices", omitted when empty
  int GPUIndex = -1;             // "gpu_index"
};

void to_json(Json& j, const VettrixResultSummary& v);
void to_json(Json& j, const MemTestDetail& v);
void to_json(Json& j, const VettrixMemoryModule& v);
void to_json(Json& j, const PageRetirementInfo& v);
void to_json(Json& j, const VettrixDCGMSummary& v);
void to_json(Json& j, const VettrixDCGMTest& v);
void to_json(Json& j, const VettrixDCGMPhase& v);
void to_json(Json& j, const VettrixDCGMModule& v);
void to_json(Json& j, const VettrixResultModules& v);
void to_json(Json& j, const VettrixBenchmarkResult& v);

// A DCGM module that reports nothing run: profile "forensic", status "SKIP".
VettrixDCGMModule skippedDCGMModule();

}  // namespace agent::vettrix
