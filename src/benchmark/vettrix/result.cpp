#include "benchmark/vettrix/result.h"

namespace agent::vettrix {

void to_json(Json& j, const VettrixResultSummary& v) {
  j = Json::object();
  j["test_status"] = v.TestStatus;
  j["error_count"] = v.ErrorCount;
  j["test_duration_sec"] = v.TestDurationSec;
  json::omitEmpty(j, "failure_reasons", v.FailureReasons);
}

void to_json(Json& j, const MemTestDetail& v) {
  j = Json::object();
  j["test_name"] = v.TestName;
  j["status"] = v.Status;
  j["error_count"] = v.ErrorCount;
  j["duration_sec"] = v.DurationSec;
}

void to_json(Json& j, const VettrixMemoryModule& v) {
  j = Json::object();
  j["total_memory_mb"] = v.TotalMemoryMB;
  j["test_details"] = v.TestDetails;
  json::omitEmpty(j, "cuda_memtest_version", v.CudaMemtestVersion);
  json::omitEmpty(j, "status", v.Status);
  json::omitEmpty(j, "tested_mb", v.TestedMB);
}

void to_json(Json& j, const PageRetirementInfo& v) {
  j = Json::object();
  j["pre_test_retired_count"] = v.PreTestRetiredCount;
  j["post_test_retired_count"] = v.PostTestRetiredCount;
  j["new_retirements"] = v.NewRetirements;
  j["pending_retirements"] = v.PendingRetirements;
  j["retired_pages_mb"] = v.RetiredPagesMB;
  j["effective_memory_mb"] = v.EffectiveMemoryMB;
  j["retirement_status"] = v.RetirementStatus;
  j["supported"] = v.Supported;
  json::omitEmpty(j, "remapping_failure", v.RemappingFailure);
}

void to_json(Json& j, const VettrixDCGMSummary& v) {
  j = Json::object();
  j["test_status"] = v.TestStatus;
  j["error_count"] = v.ErrorCount;
  j["warning_count"] = v.WarningCount;
  j["test_duration_sec"] = v.TestDurationSec;
  json::omitEmpty(j, "not_run_count", v.NotRunCount);
}

void to_json(Json& j, const VettrixDCGMTest& v) {
  j = Json::object();
  j["name"] = v.Name;
  json::omitEmpty(j, "category", v.Category);
  j["status"] = v.Status;
  json::omitEmpty(j, "entity", v.Entity);
}

void to_json(Json& j, const VettrixDCGMPhase& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["command"] = v.Command;
  j["status"] = v.Status;
  j["duration_sec"] = v.DurationSec;
  json::omitEmpty(j, "exit_code", v.ExitCode);
  json::omitEmpty(j, "failure_codes", v.FailureCodes);
  json::omitEmpty(j, "warnings", v.Warnings);
  json::omitEmpty(j, "errors", v.Errors);
  json::omitEmpty(j, "tests", v.Tests);
  json::omitEmpty(j, "json_parse_error", v.JSONParseError);
  json::omitEmpty(j, "not_run", v.NotRun);
}

void to_json(Json& j, const VettrixDCGMModule& v) {
  j = Json::object();
  j["dcgm_profile"] = v.DCGMProfile;
  json::omitEmpty(j, "dcgm_version", v.DCGMVersion);
  json::omitEmpty(j, "driver_version", v.DriverVersion);
  j["summary"] = v.Summary;
  json::omitEmpty(j, "phases", v.Phases);
}

void to_json(Json& j, const VettrixResultModules& v) {
  j = Json::object();
  j["memory"] = v.Memory;
  json::omitEmpty(j, "page_retirement", v.PageRetirement);
  json::omitEmpty(j, "dcgm", v.DCGM);
  if (!json::isEmpty(v.Thermal)) j["thermal"] = json::to_ordered(v.Thermal);
  j["events"] = v.Events;
}

void to_json(Json& j, const VettrixBenchmarkResult& v) {
  j = Json::object();
  j["summary"] = v.Summary;
  j["modules"] = v.Modules;
  j["gpu_model"] = v.GPUModel;
  json::omitEmpty(j, "gpu_indices", v.GPUIndices);
  j["gpu_index"] = v.GPUIndex;
}

VettrixDCGMModule skippedDCGMModule() {
  VettrixDCGMModule m;
  m.DCGMProfile = "forensic";
  m.Summary.TestStatus = "SKIP";
  return m;
}

}  // namespace agent::vettrix
