#include "models/controller.h"

#include "util/format.h"

namespace agent::models {
namespace {

// Decoding helpers: a missing or null member keeps the zero value; a member of
// another type is an error naming the member and the type found.
template <typename J>
Status type_error(const char* key, const J& v, const char* want) {
  return fail("json: cannot unmarshal {} into field {} of type {}", fmtx::json_type(v) == "float64" ? "number" : v.type_name(), key, want);
}

Status get_string(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return type_error(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Status get_opt_string(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return type_error(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Status get_int(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return type_error(key, *it, "int");
  out = it->get<int64_t>();
  return {};
}

Status get_strings(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return type_error(key, *it, "[]string");
  for (const auto& e : *it) {
    if (!e.is_string()) return type_error(key, e, "string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace

Json to_json(const NextActionResponse& v) {
  Json j = Json::object();
  j["next_action"] = v.NextAction;
  j["action_args"] = v.ActionArgs;
  j["benchmark_id"] = v.BenchmarkID;
  j["keyword_args"] = json::to_ordered(v.KeywordArgs);
  return j;
}

Result<NextActionResponse> next_action_from_json(const Json& j) {
  if (!j.is_object()) {
    return fail("json: cannot unmarshal {} into Go value of type NextActionResponse", j.type_name());
  }
  NextActionResponse r;
  if (auto s = get_string(j, "next_action", r.NextAction); !s) return fail(s.error());
  if (auto s = get_strings(j, "action_args", r.ActionArgs); !s) return fail(s.error());
  if (auto s = get_string(j, "benchmark_id", r.BenchmarkID); !s) return fail(s.error());
  auto it = j.find("keyword_args");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(type_error("keyword_args", *it, "map[string]interface {}").error());
    r.KeywordArgs = json::to_map(*it);
  }
  return r;
}

Json to_json(const ActionResult& v) {
  Json j = Json::object();
  j["retryable"] = v.IsRetryable;
  j["state"] = v.State;
  j["benchmark_id"] = v.BenchmarkID;
  j["action_name"] = v.ActionName;
  j["started_at"] = fmtx::rfc3339_nano(v.StartTime, false);
  j["ended_at"] = fmtx::rfc3339_nano(v.EndTime, false);
  j["result"] = json::to_ordered(v.Result);
  if (v.Error) j["error"] = *v.Error;
  return j;
}

Json to_json(const BenchmarkSequence& v) {
  Json j = Json::object();
  j["benchmark_id"] = v.BenchmarkID;
  j["config"] = v.Config ? json::to_ordered(*v.Config) : Json(nullptr);
  return j;
}

Json to_json(const Job& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["description"] = v.Description ? Json(*v.Description) : Json(nullptr);
  j["state"] = v.State;
  j["node_count"] = v.NodeCount;
  j["current_nodes"] = v.CurrentNodes;
  j["benchmarks"] = v.Benchmarks;
  Json seq = Json::array();
  for (const auto& s : v.Sequence) seq.push_back(to_json(s));
  j["benchmark_sequence"] = seq;
  j["gpu_models"] = v.GPUModels;
  j["tags"] = v.Tags;
  j["token"] = v.Token;
  j["created_at"] = v.CreatedAt;
  j["started_at"] = v.StartedAt ? Json(*v.StartedAt) : Json(nullptr);
  j["ended_at"] = v.EndedAt ? Json(*v.EndedAt) : Json(nullptr);
  j["expires_at"] = v.ExpiresAt;
  j["kestrun_aggregate_results"] = v.KestrunAggregateResults;
  return j;
}

Result<Job> job_from_json(const Json& j) {
  if (!j.is_object()) return fail("json: cannot unmarshal {} into Go value of type Job", j.type_name());
  Job job;
  Status s;
  if (!(s = get_string(j, "id", job.ID))) return fail(s.error());
  if (!(s = get_string(j, "name", job.Name))) return fail(s.error());
  if (!(s = get_opt_string(j, "description", job.Description))) return fail(s.error());
  if (!(s = get_string(j, "state", job.State))) return fail(s.error());
  if (!(s = get_int(j, "node_count", job.NodeCount))) return fail(s.error());
  if (!(s = get_int(j, "current_nodes", job.CurrentNodes))) return fail(s.error());
  if (!(s = get_strings(j, "benchmarks", job.Benchmarks))) return fail(s.error());
  if (!(s = get_strings(j, "gpu_models", job.GPUModels))) return fail(s.error());
  if (!(s = get_strings(j, "tags", job.Tags))) return fail(s.error());
  if (!(s = get_string(j, "token", job.Token))) return fail(s.error());
  if (!(s = get_string(j, "created_at", job.CreatedAt))) return fail(s.error());
  if (!(s = get_opt_string(j, "started_at", job.StartedAt))) return fail(s.error());
  if (!(s = get_opt_string(j, "ended_at", job.EndedAt))) return fail(s.error());
  if (!(s = get_string(j, "expires_at", job.ExpiresAt))) return fail(s.error());
  auto it = j.find("benchmark_sequence");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(type_error("benchmark_sequence", *it, "[]BenchmarkSequence").error());
    for (const auto& e : *it) {
      if (!e.is_object()) return fail(type_error("benchmark_sequence", e, "BenchmarkSequence").error());
      BenchmarkSequence bs;
      if (!(s = get_string(e, "benchmark_id", bs.BenchmarkID))) return fail(s.error());
      auto c = e.find("config");
      if (c != e.end() && !c->is_null()) {
        if (!c->is_object()) return fail(type_error("config", *c, "map[string]interface {}").error());
        bs.Config = json::to_map(*c);
      }
      job.Sequence.push_back(std::move(bs));
    }
  }
  if (auto k = j.find("kestrun_aggregate_results"); k != j.end()) job.KestrunAggregateResults = *k;
  return job;
}

}  // namespace agent::models
