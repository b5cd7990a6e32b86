#include "vettrix/result.h"

namespace agent::vettrix {

Json to_json(const VettrixResultSummary& v) {
  Json j = Json::object();
  j["test_status"] = v.TestStatus;
  j["error_count"] = v.ErrorCount;
  j["test_duration_sec"] = v.TestDurationSec;
  return j;
}

Json to_json(const MemTestDetail& v) {
  Json j = Json::object();
  j["test_name"] = v.TestName;
  j["status"] = v.Status;
  j["error_count"] = v.ErrorCount;
  j["duration_sec"] = v.DurationSec;
  return j;
}

Json to_json(const VettrixMemoryModule& v) {
  Json j = Json::object();
  j["total_memory_mb"] = v.TotalMemoryMB;
  Json details = Json::array();
  for (const auto& d : v.TestDetails) details.push_back(to_json(d));
  j["test_details"] = std::move(details);
  if (!v.CudaMemtestVersion.empty()) j["cuda_memtest_version"] = v.CudaMemtestVersion;
  return j;
}

Json to_json(const PageRetirementInfo& v) {
  Json j = Json::object();
  j["pre_test_retired_count"] = v.PreTestRetiredCount;
  j["post_test_retired_count"] = v.PostTestRetiredCount;
  j["new_retirements"] = v.NewRetirements;
  j["pending_retirements"] = v.PendingRetirements;
  j["retired_pages_mb"] = v.RetiredPagesMB;
  j["effective_memory_mb"] = v.EffectiveMemoryMB;
  j["retirement_status"] = v.RetirementStatus;
  j["supported"] = v.Supported;
  return j;
}

Json to_json(const VettrixDCGMSummary& v) {
  Json j = Json::object();
  j["test_status"] = v.TestStatus;
  j["error_count"] = v.ErrorCount;
  j["warning_count"] = v.WarningCount;
  j["test_duration_sec"] = v.TestDurationSec;
  return j;
}

Json to_json(const VettrixDCGMTest& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["status"] = v.Status;
  if (!v.Entity.empty()) j["entity"] = v.Entity;
  return j;
}

Json to_json(const VettrixDCGMPhase& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["command"] = v.Command;
  j["status"] = v.Status;
  j["duration_sec"] = v.DurationSec;
  if (v.ExitCode != 0) j["exit_code"] = v.ExitCode;
  if (!v.FailureCodes.empty()) j["failure_codes"] = v.FailureCodes;
  if (!v.Warnings.empty()) j["warnings"] = v.Warnings;
  if (!v.Errors.empty()) j["errors"] = v.Errors;
  if (!v.Tests.empty()) {
    Json tests = Json::array();
    for (const auto& t : v.Tests) tests.push_back(to_json(t));
    j["tests"] = std::move(tests);
  }
  if (!v.JSONParseError.empty()) j["json_parse_error"] = v.JSONParseError;
  return j;
}

Json to_json(const VettrixDCGMModule& v) {
  Json j = Json::object();
  j["dcgm_profile"] = v.DCGMProfile;
  if (!v.DCGMVersion.empty()) j["dcgm_version"] = v.DCGMVersion;
  if (!v.DriverVersion.empty()) j["driver_version"] = v.DriverVersion;
  j["summary"] = to_json(v.Summary);
  if (!v.Phases.empty()) {
    Json phases = Json::array();
    for (const auto& p : v.Phases) phases.push_back(to_json(p));
    j["phases"] = std::move(phases);
  }
  return j;
}

Json to_json(const VettrixResultModules& v) {
  Json j = Json::object();
  j["memory"] = to_json(v.Memory);
  if (v.PageRetirement) j["page_retirement"] = to_json(*v.PageRetirement);
  if (v.DCGM) j["dcgm"] = to_json(*v.DCGM);
  if (!v.Thermal.is_null() && !v.Thermal.empty()) j["thermal"] = json::to_ordered(v.Thermal);
  j["events"] = gpumonitor::to_json(v.Events);
  return j;
}

Json to_json(const VettrixBenchmarkResult& v) {
  Json j = Json::object();
  j["summary"] = to_json(v.Summary);
  j["modules"] = to_json(v.Modules);
  j["gpu_model"] = v.GPUModel;
  if (!v.GPUIndices.empty()) j["gpu_indices"] = v.GPUIndices;
  j["gpu_index"] = v.GPUIndex;
  return j;
}

VettrixDCGMModule skippedDCGMModule() {
  VettrixDCGMModule m;
  m.DCGMProfile = "forensic";
  m.Summary.TestStatus = "SKIP";
  return m;
}

}  // namespace agent::vettrix
