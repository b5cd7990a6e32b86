#include "controller/prod.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "util/format.h"
#include "util/json_decode.h"

namespace agent::controller {
namespace {

constexpr std::string_view kAPISuffix = "/api/quellix";

// A decimal integer as the controller writes ids ("42", "+42", "-1").
Result<int64_t> parseDecimal(const std::string& text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return fail("strconv.Atoi: parsing {}: invalid syntax", fmtx::quote(text));
  }
  if (ec == std::errc::result_out_of_range || v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
    return fail("strconv.Atoi: parsing {}: value out of range", fmtx::quote(text));
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Decodes raw `data` as an object; null gives an empty object.
Result<Json> decodeObject(std::string_view raw) {
  auto j = decodeData(raw);
  if (!j) return fail(j.error());
  if (j->is_null()) return Json::object();
  if (auto st = json::decode::notObject(*j, "map[string]interface {}"); !st) return std::unexpected(st.error());
  return *j;
}

// An answer's `data` that must be an object of the given record, or null
// (then nothing is read).
Result<Json> decodeRecord(std::string_view raw, std::string_view record) {
  auto j = decodeData(raw);
  if (!j) return std::unexpected(j.error());
  if (!j->is_null()) {
    if (auto st = json::decode::notObject(*j, record); !st) return std::unexpected(st.error());
  }
  return j;
}

}  // namespace

std::string endpointFromControllerURL(const std::string& url) {
  if (url.size() > kAPISuffix.size() && url.ends_with(kAPISuffix)) return url.substr(0, url.size() - kAPISuffix.size());
  return url;
}

std::unique_ptr<BackendCommType> NewBackendCommProd() {
  const auto& s = config::settings();
  ClientState st;
  st.Client = CreateHTTPClientWithPinning();
  st.Timeout = clientTimeout(s.HTTPTimeoutSeconds);
  st.Endpoint = endpointFromControllerURL(s.controllerURL);
  st.APIKey = s.APIKey;
  return std::make_unique<BackendCommProd>(std::move(st));
}

Status BackendCommProd::CheckTaskCanBeCreated(const std::string& machine_id) {
  auto r = sendGetRequestBackend(state_, "/api/quellix/v1/tasks/validate-task-creation?machine_id=" + machine_id);
  if (!r) return fail(r.error());
  return {};
}

Status BackendCommProd::CreateAnonymousJob(const std::string& benchmark_id) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Json body = Json::object();
  body["name"] = fmt::format("anon-job-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  body["description"] = "Anonymous job created via CLI";
  body["benchmarks"] = Json::array({benchmark_id.empty() ? std::string("kestrun") : benchmark_id});
  body["node_count"] = 1;
  body["tags"] = Json::array({"anonymous"});

  int64_t id = 0;
  std::string token;
  auto st = sendPostRequestBackend(state_, "/api/quellix/v1/jobs/anonymous", body, [&](std::string_view raw) -> Status {
    auto j = decodeRecord(raw, "anonymousJobResponse");
    if (!j) return std::unexpected(j.error());
    return json::decode::Members(*j, "anonymousJobResponse").read("id", id).read("token", token).status();
  });
  if (!st) return fail(wrap("failed to create anonymous job", st.error()));
  if (id == 0) return fail("failed to create anonymous job: no job ID returned");

  auto& s = config::settings();
  s.JobID = id;
  // From here on every request of the run is authorised by the job token.
  s.APIKey = token;
  state_.APIKey = token;
  // No part of the token is logged: debug lines reach the error tracker.
  log::Debug(fmt::format("Anonymous job created: Job ID: {}", id));
  return {};
}

Result<TaskIds> BackendCommProd::CreateTask(const std::string& machine_id) {
  Json body = Json::object();
  body["machine_id"] = machine_id;
  body["metadata"] = Json::object();
  std::string task_text, job_text;
  auto st = sendPostRequestBackend(state_, "/api/quellix/v1/tasks", body, [&](std::string_view raw) -> Status {
    auto j = decodeRecord(raw, "TaskCreateResponse");
    if (!j) return std::unexpected(j.error());
    return json::decode::Members(*j, "TaskCreateResponse").read("task_id", task_text).read("job_id", job_text).status();
  });
  if (!st) return fail(wrap("failed to create task", st.error()));

  auto task = parseDecimal(task_text);
  if (!task) return fail(wrapf(task.error(), "failed to parse task ID {}: {}", fmtx::quote(task_text), task.error().message()));
  auto job = parseDecimal(job_text);
  if (!job) return fail(wrapf(job.error(), "failed to parse job ID {}: {}", fmtx::quote(job_text), job.error().message()));
  task_id_ = *task;
  return TaskIds{*task, *job};
}

std::vector<models::NextActionResponse> BackendCommProd::GetActionHistory() { return history_; }

Result<models::Job> BackendCommProd::GetJob() {
  auto env = sendGetRequestBackend(state_, "/api/quellix/v1/jobs/current");
  if (!env) return fail(wrap("failed to validate api key", env.error()));
  auto j = decodeData(env->Data);
  if (!j) return fail(wrap("failed to unmarshal job details response", j.error()));
  auto job = models::job_from_json(*j);
  if (!job) return fail(wrap("failed to unmarshal job details response", job.error()));
  return job;
}

Result<Json> BackendCommProd::getObject(const std::string& path, const char* request_text, const char* decode_text) {
  auto env = sendGetRequestBackend(state_, path);
  if (!env) return fail(wrap(request_text, env.error()));
  auto obj = decodeObject(env->Data);
  if (!obj) return fail(wrap(decode_text, obj.error()));
  return obj;
}

Result<Json> BackendCommProd::GetJobResults(int64_t job_id) {
  return getObject(fmt::format("/api/quellix/v1/jobs/{}/results", job_id), "failed to get task results",
                   "failed to unmarshal task results response");
}

Result<models::NextActionResponse> BackendCommProd::GetNextAction() {
  auto env = sendGetRequestBackend(state_, fmt::format("/api/quellix/v1/tasks/{}/next", task_id_));
  if (!env) return fail(wrap("failed to get next action", env.error()));
  auto j = decodeData(env->Data);
  if (!j) return fail(wrap("failed to unmarshal next action response", j.error()));
  auto next = models::next_action_from_json(*j);
  if (!next) return fail(wrap("failed to unmarshal next action response", next.error()));
  history_.push_back(*next);
  return next;
}

Result<Json> BackendCommProd::GetTaskDetails(int64_t task_id) {
  return getObject(fmt::format("/api/quellix/v1/tasks/{}", task_id), "failed to get task summary",
                   "failed to unmarshal task summary response");
}

Result<Json> BackendCommProd::GetTaskResults(int64_t task_id) {
  return getObject(fmt::format("/api/quellix/v1/tasks/{}/results", task_id), "failed to get task summary",
                   "failed to unmarshal task summary response");
}

void BackendCommProd::RegisterAgent(models::Agent& agent) {
  const Json& inv = agent.SystemInfo;
  Json body = Json::object();
  body["config_uuid"] = inv.is_object() && inv.contains("config_id") ? inv["config_id"] : Json("");
  body["machine_uuid"] = config::settings().MachineID;
  body["gpu_count"] = inv.is_object() && inv.contains("gpu_count") ? inv["gpu_count"] : Json(0);
  body["machine_inventory"] = Json::array({inv});
  body["machine_ip"] = agent.MachineIP;
  body["description"] = "";

  int64_t id = 0;
  std::string s3_path;
  auto st = sendPostRequestBackend(state_, "/test-task/register", body, [&](std::string_view raw) -> Status {
    auto j = decodeRecord(raw, "RegisterData");
    if (!j) return std::unexpected(j.error());
    return json::decode::Members(*j, "RegisterData").read("id", id).read("result_s3_path", s3_path).status();
  });
  if (!st) {
    id = 0;
    s3_path.clear();
    log::Handle(st.error(), log::Critical, "Failed to register agent", "APIError");
  } else if (s3_path.empty()) {
    log::HandleWithSeparateMessages(Error("missing results S3 path in registration response"), log::ErrorLvl,
                                    "Failed to register agent", "missing results S3 path in registration response",
                                    "APIError");
  }
  // Set after a failure too (empty and 0): a later step reads a failed
  // registration from these, never an earlier run's task.
  result_s3_path_ = s3_path;
  task_id_ = id;
  agent.TaskId = id;
  log::Debug(fmt::format("Registration complete: Task Id: {}, Result S3 Path: {}", id, s3_path));
}

Status BackendCommProd::SubmitActionResult(int64_t task_id, const models::ActionResult& result) {
  models::ActionResult clean = result;
  clean.Result = sanitizeForSQLInjectionCheck(result.Result);
  if (clean.Result.is_null()) clean.Result = ResultMap::object();
  auto st = sendPostRequestBackend(state_, fmt::format("/api/quellix/v1/tasks/{}/action/complete", task_id),
                                   Json(clean));
  if (!st) return fail(wrap("failed to submit action result", st.error()));
  return {};
}

void BackendCommProd::UpdateStatus(const std::string& state, const std::string& description) {
  Json body = Json::object();
  body["task_id"] = task_id_;
  body["state"] = state;
  body["description"] = description;
  auto st = sendPostRequestBackend(state_, "/test-task/update", body);
  if (!st) log::Handle(st.error(), log::Warning, "Failed to update task status");
}

Status checkUploadURL(const std::string& url, std::string_view expected_host) {
  // The address is never echoed: an upload address may carry a signature.
  auto u = http::parse_url(url);
  if (!u) return fail(u.error());
  if (u->scheme != "https") return fail("the address must use https, not {}", fmtx::quote(u->scheme));
  if (!u->user.empty()) return fail("the address must not carry user credentials");
  std::string authority = u->host;
  if (!u->port.empty() && u->port != "443") authority += ":" + u->port;
  if (authority != expected_host) return fail("host {} is not {}", fmtx::quote(authority), fmtx::quote(expected_host));
  return {};
}

Status BackendCommProd::UploadResults(const Json& value) {
  // Results leave the agent only for the object store, over https.
  if (auto ok = checkUploadURL(result_s3_path_, upload_host_); !ok) {
    Error err = wrap("invalid S3 URL format for report upload", ok.error());
    log::Handle(err, log::ErrorLvl, "invalid S3 URL format for report upload");
    return fail(std::move(err));
  }
  Sender send = upload_send_;
  std::shared_ptr<http::Client> plain;
  if (!send) {
    // A plain client: no pin check and none of the controller's headers.
    http::ClientOptions o;
    o.extra_ca_bundle = std::string(config::build().extra_ca_bundle);
    plain = std::make_shared<http::Client>(std::move(o));
    send = [plain](const http::Request& r) { return plain->perform(r); };
  }
  auto st = sendPutRequestWithClient(send, result_s3_path_, value, state_.Timeout);
  if (!st) {
    log::Handle(st.error(), log::Critical, "failed to upload results to S3");
    return st;
  }
  return {};
}

void BackendCommProd::ValidateAPIKey() {
  auto env = sendGetRequestBackend(state_, "/test-job/token-info");
  if (!env) {
    handleTLSError(env.error(), state_.Endpoint, "validating API key");
    return;
  }
  if (env->meta.Code != 0) log::Handle(Error(env->meta.Message), log::Critical, "Failed to validate API key");
}

}  // namespace agent::controller
