#include "controller/test_client.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "util/format.h"
#include "util/strings.h"

namespace agent::controller {
namespace {

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string format_value(const ResultMap& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return fmtx::number(v.get<double>());
  return json::dump(v);
}

// "map[key:value ...]": the plain text form of a string-keyed map.
std::string format_map(const ResultMap& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m.items()) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + format_value(v);
  }
  return s + "]";
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& TestModes() {
  static const std::map<std::string, std::vector<std::string>> kModes = {
      {"test_kestrun", {"kestrun:run_inventory", "kestrun:run_benchmark", "done"}},
      {"test_llama3_ft_single", {"llama3_ft_single:run_benchmark", "done"}},
      {"test_llama3_inf_single", {"llama3_inf_single:run_benchmark", "done"}},
      {"test_lattrel",
       {"kestrun", "start_listener", "done_start_listener", "network_benchmark", "done_network_benchmark",
        "stop_listener", "upload_results", "done"}},
      {"test_inference_benchmark", {"inference_benchmark:run_benchmark", "done"}},
      {"test_vettrix_benchmark", {"vettrix_benchmark:run_benchmark", "done"}},
      {"test_vettrix_dcgm_benchmark", {"vettrix_benchmark:run_benchmark", "done"}},
      {"test_vettrix_install_only", {"done"}},
  };
  return kModes;
}

bool IsTestMode(const std::string& mode) { return TestModes().contains(mode); }

const std::set<std::string>& MonitoringKeys() {
  static const std::set<std::string> kKeys = {"measurements_power_draw", "measurements_temp",
                                              "memory_utilization_percent", "core_utilization_percent",
                                              "core_clock_mhz", "memory_clock_mhz"};
  return kKeys;
}

Json stripMonitoringKeys(const Json& v) {
  if (v.is_object()) {
    Json o = Json::object();
    for (const auto& [k, e] : v.items()) {
      if (!MonitoringKeys().contains(k)) o[k] = stripMonitoringKeys(e);
    }
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(stripMonitoringKeys(e));
    return a;
  }
  return v;
}

std::string envVal(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return "";
  std::string_view v = raw;
  if (auto pos = v.find('#'); pos != std::string_view::npos) v = v.substr(0, pos);
  return std::string(strings::trim(v));
}

BackendCommTest::BackendCommTest(std::string mode) : test_mode_(std::move(mode)) {
  auto it = TestModes().find(test_mode_);
  if (it == TestModes().end()) {
    log::Handle(Error(fmt::format("invalid test mode {}", fmtx::quote(test_mode_))), log::Critical,
                "invalid test mode");
  } else {
    actions_ = it->second;
  }
}

void BackendCommTest::note(const char* text) const { out(fmt::format("Test mode: {} {}\n", test_mode_, text)); }

ResultMap BackendCommTest::buildInferenceBenchmarkArgsFromEnv() const {
  ResultMap args = ResultMap::object();
  auto text = [&](const char* var, const char* key) {
    if (auto v = envVal(var); !v.empty()) args[key] = v;
  };
  auto integer = [&](const char* var, const char* key) {
    if (auto n = strings::parse_int(envVal(var))) args[key] = *n;
  };
  auto floating = [&](const char* var, const char* key) {
    if (auto d = strings::parse_double(envVal(var))) args[key] = *d;
  };
  text("DEBUG_INFER_BENCHM_ENGINE", "inference_engine");
  text("DEBUG_INFER_BENCHM_MODEL", "model");
  integer("DEBUG_INFER_BENCHM_TP", "tp");
  integer("DEBUG_INFER_BENCHM_CONCURRENCY", "concurrency");
  integer("DEBUG_INFER_BENCHM_ISL", "isl");
  integer("DEBUG_INFER_BENCHM_OSL", "osl");
  integer("DEBUG_INFER_BENCHM_NUM_PROMPTS", "num_prompts");
  floating("DEBUG_INFER_BENCHM_RANDOM_RANGE_RATIO", "random_range_ratio");
  if (!args.empty()) {
    out(fmt::format("Test mode: {} - inference_benchmark config from env vars: {}\n", test_mode_, format_map(args)));
  } else {
    out(fmt::format(
        "Test mode: {} - No DEBUG_INFER_BENCHM_* env vars set; inference_benchmark will use hardcoded defaults\n",
        test_mode_));
  }
  return args;
}

ResultMap BackendCommTest::getDefaultKeywordArgs(const std::string& benchmark_id, const std::string& action) const {
  if (action != "run_benchmark") return ResultMap::object();
  if (benchmark_id == "llama3_inf_single") {
    return ResultMap{{"configs",
                      {{{"concurrency", 1}, {"isl", 128}, {"osl", 128}},
                       {{"concurrency", 25}, {"isl", 128}, {"osl", 128}},
                       {{"concurrency", 1}, {"isl", 4096}, {"osl", 512}}}}};
  }
  if (benchmark_id == "inference_benchmark") return buildInferenceBenchmarkArgsFromEnv();
  if (benchmark_id == "llama3_ft_single") {
    return ResultMap{{"model_size", "8b"}, {"dtype", "fp8"}, {"fine_tune_type", "lora"}};
  }
  return ResultMap::object();
}

Status BackendCommTest::CheckTaskCanBeCreated(const std::string&) {
  note("- Mocking V1 task creation validation");
  return {};
}

Status BackendCommTest::CreateAnonymousJob(const std::string&) {
  note("- Skipping anonymous job creation");
  return {};
}

Result<TaskIds> BackendCommTest::CreateTask(const std::string&) {
  note("- Mocking V1 task creation");
  return TaskIds{123, 456};
}

std::vector<models::NextActionResponse> BackendCommTest::GetActionHistory() { return history_; }

Result<models::Job> BackendCommTest::GetJob() {
  note("- Mocking V1 get job retrieval");
  struct Made {
    const char* name;
    const char* description;
    std::vector<std::string> benchmarks;
    const char* entry;
  };
  static const std::map<std::string, Made> kJobs = {
      {"test_llama3_ft_single",
       {"Test Llama3 Fine-Tuning Job", "Mock job for Llama3 fine-tuning testing", {"kestrun", "llama3_ft_single"},
        "llama3_ft_single"}},
      {"test_llama3_inf_single",
       {"Test Llama3 Inference Job", "Mock job for Llama3 inference testing", {"kestrun", "llama3_inf_single"},
        "llama3_inf_single"}},
      {"test_inference_benchmark",
       {"Test Inference Benchmark Job", "Mock job for inference benchmark testing (supports vLLM and other engines)",
        {"kestrun", "inference_benchmark"}, "inference_benchmark"}},
      {"test_vettrix_benchmark",
       {"Test Vettrix Job", "Mock job for Vettrix testing", {"vettrix_benchmark"}, "vettrix_benchmark"}},
      {"test_vettrix_dcgm_benchmark",
       {"Test Vettrix Job",
        "Run Vettrix with env-driven component toggles (set DEBUG_VETTRIX_DISABLE_MEMTEST=1 for DCGM-focused runs)",
        {"vettrix_benchmark"}, "vettrix_benchmark"}},
      {"test_vettrix_install_only",
       {"Install cuda_memtest only", "Validate and auto-install cuda_memtest for Vettrix, then exit",
        {"vettrix_benchmark"}, "vettrix_benchmark"}},
  };
  static const Made kDefault{"Default Test Job", "Default mock job for unknown test mode", {"kestrun"}, "kestrun"};
  const std::string& mode = config::settings().Mode;
  auto it = kJobs.find(mode);
  const Made& made = it == kJobs.end() ? kDefault : it->second;
  models::Job job;
  job.Name = made.name;
  job.Description = std::string(made.description);
  job.NodeCount = 1;
  job.Benchmarks = made.benchmarks;
  models::BenchmarkSequence entry;
  entry.BenchmarkID = made.entry;
  entry.Config = mode == "test_inference_benchmark" ? buildInferenceBenchmarkArgsFromEnv() : ResultMap::object();
  job.Sequence.push_back(std::move(entry));
  return job;
}

Result<Json> BackendCommTest::GetJobResults(int64_t) {
  note("- Mocking V1 job summary retrieval");
  return Json::object();
}

Result<models::NextActionResponse> BackendCommTest::GetNextAction() {
  note("- Returning next action from sequence");
  models::NextActionResponse r;
  if (current_index_ >= actions_.size()) {
    r.NextAction = "done";
    r.BenchmarkID = "system";
  } else {
    const std::string& entry = actions_[current_index_++];
    auto pieces = strings::split(entry, ":");
    if (pieces.size() == 2) {
      r.BenchmarkID = std::string(pieces[0]);
      r.NextAction = std::string(pieces[1]);
      r.KeywordArgs = getDefaultKeywordArgs(r.BenchmarkID, r.NextAction);
    } else if (entry == "done") {
      r.NextAction = "done";
      r.BenchmarkID = "system";
    } else if (entry == "wait") {
      r.NextAction = "wait";
      r.BenchmarkID = "system";
      r.KeywordArgs = ResultMap{{"wait_seconds", 2.0}};
    } else {
      r.NextAction = entry;
    }
  }
  history_.push_back(r);
  return r;
}

Result<Json> BackendCommTest::GetTaskDetails(int64_t) {
  note("- Mocking V1 task details retrieval");
  return Json::object();
}

Result<Json> BackendCommTest::GetTaskResults(int64_t) {
  note("- Mocking V1 task results retrieval");
  return Json::object();
}

void BackendCommTest::RegisterAgent(models::Agent& agent) {
  note("- Skipping agent registration");
  task_id_ = std::numeric_limits<int64_t>::max();
  agent.TaskId = task_id_;
  result_s3_path_ = "https://results.invalid/fake-bucket/custid/jobid/taskid.json";
}

Status BackendCommTest::SubmitActionResult(int64_t, const models::ActionResult& result) {
  note("- Mocking V1 action result submission");
  out("\n=== Benchmark Results ===\n");
  Json encoded = result;
  std::string first = json::dump(encoded, 2);
  std::string text = first;
  // Re-encode without the monitoring series; keep the first form on any failure.
  if (auto decoded = json::parse(first)) text = json::dump(stripMonitoringKeys(*decoded), 2);
  out("Results:\n" + text + "\n");
  out("========================\n");
  return {};
}

void BackendCommTest::UpdateStatus(const std::string&, const std::string&) { note("- Skipping task status update"); }

Status BackendCommTest::UploadResults(const Json&) {
  note("- Skipping results upload");
  return {};
}

void BackendCommTest::ValidateAPIKey() { note("- Skipping API key validation"); }

}  // namespace agent::controller
