/*
 * Turns the controller's records into JSON and reads two of them, the next-action response and the
 * job, back. Encoders start from a fresh object and assign keys one by one, so the order of the
 * assignments is the order on the wire. Decoders check the top-level value first, read members
 * into a default-built record, and hand back either that record or an error, not a half-filled
 * record. Action results are only encoded here, while a benchmark sequence is decoded inside the
 * job.
 */
#include "models/controller.h"

#include "util/format.h"
#include "util/json_decode.h"

namespace agent::models {

namespace decode = json::decode;

void to_json(Json& j, const NextActionResponse& v) {
  j = Json::object();
  j["next_action"] = v.NextAction;
  j["action_args"] = v.ActionArgs;
  j["benchmark_id"] = v.BenchmarkID;
  j["keyword_args"] = json::to_ordered(v.KeywordArgs);
}

Result<NextActionResponse> next_action_from_json(const Json& j) {
  // Despite its name the guard yields a status: a false result ends decoding with the error it
  // carries.
  if (auto st = decode::notObject(j, "NextActionResponse"); !st) return std::unexpected(st.error());
  NextActionResponse r;
  auto st = decode::Members(j, "NextActionResponse")
                .read("next_action", r.NextAction)
                .read("action_args", r.ActionArgs)
                .read("benchmark_id", r.BenchmarkID)
                .read("keyword_args", r.KeywordArgs)
                .status();
  if (!st) return std::unexpected(st.error());
  return r;
}

void to_json(Json& j, const ActionResult& v) {
  j = Json::object();
  j["retryable"] = v.IsRetryable;
  j["state"] = v.State;
  j["benchmark_id"] = v.BenchmarkID;
  j["action_name"] = v.ActionName;
  j["started_at"] = fmtx::rfc3339_nano(v.StartTime, false);
  j["ended_at"] = fmtx::rfc3339_nano(v.EndTime, false);
  j["result"] = json::to_ordered(v.Result);
  // The key is left out when there is no error text, so its presence alone marks a failure
  // message.
  if (v.Error) j["error"] = *v.Error;
}

void to_json(Json& j, const BenchmarkSequence& v) {
  j = Json::object();
  j["benchmark_id"] = v.BenchmarkID;
  // An unset config becomes an explicit null rather than a missing key; job_from_json reads null
  // back as unset.
  j["config"] = v.Config ? json::to_ordered(*v.Config) : Json(nullptr);
}

void to_json(Json& j, const Job& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["node_count"] = v.NodeCount;
  j["current_nodes"] = v.CurrentNodes;
  j["benchmarks"] = v.Benchmarks;
  j["benchmark_sequence"] = v.Sequence;
  j["gpu_models"] = v.GPUModels;
  j["tags"] = v.Tags;
  j["token"] = v.Token;
  j["created_at"] = v.CreatedAt;
  j["started_at"] = v.StartedAt;
  j["ended_at"] = v.EndedAt;
  j["expires_at"] = v.ExpiresAt;
  j["kestrun_aggregate_results"] = v.KestrunAggregateResults;
}

Result<Job> job_from_json(const Json& j) {
  if (auto st = decode::notObject(j, "Job"); !st) return std::unexpected(st.error());
  Job job;
  auto st = decode::Members(j, "Job")
                .read("id", job.ID)
                .read("name", job.Name)
                .read("description", job.Description)
                .read("state", job.State)
                .read("node_count", job.NodeCount)
                .read("current_nodes", job.CurrentNodes)
                .read("benchmarks", job.Benchmarks)
                .read("gpu_models", job.GPUModels)
                .read("tags", job.Tags)
                .read("token", job.Token)
                .read("created_at", job.CreatedAt)
                .read("started_at", job.StartedAt)
                .read("ended_at", job.EndedAt)
                .read("expires_at", job.ExpiresAt)
                .read("kestrun_aggregate_results", job.KestrunAggregateResults)
                .status();
  if (!st) return std::unexpected(st.error());
  // The sequence holds records, so it is unpacked by hand. A missing or null member leaves
  // job.Sequence empty and is no error; any other non-array value is refused.
  if (auto it = j.find("benchmark_sequence"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return std::unexpected(decode::typeError(*it, "Job", "benchmark_sequence", "[]BenchmarkSequence"));
    }
    for (const auto& e : *it) {
      BenchmarkSequence bs;
      // A null element still adds a default entry, so positions hold: [null, {"benchmark_id":
      // "a"}] gives two entries, the first with an empty id and no config.
      if (!e.is_null()) {
        if (!e.is_object()) return std::unexpected(decode::typeError(e, "Job", "benchmark_sequence", "BenchmarkSequence"));
        auto seq = decode::Members(e, "BenchmarkSequence").read("benchmark_id", bs.BenchmarkID).read("config", bs.Config).status();
        if (!seq) return std::unexpected(seq.error());
      }
      job.Sequence.push_back(std::move(bs));
    }
  }
  return job;
}

}  // namespace agent::models
