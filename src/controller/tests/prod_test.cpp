// The production client against the fake controller (tests/fakes/controller)
// over real HTTPS with a pinned, generated chain.

#include "controller/prod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "agent/testing/log_capture.h"
#include "agent/testing/tls.h"
#include "config/settings.h"

namespace agent::controller {
namespace {

using nlohmann::json;
using testing::PyServer;
using testing::TestChain;
using testing::TlsWorkspace;

const char* kToken = "tok-SECRET-job-token-0123456789";

json Env(int code, const json& data = nullptr, const std::string& message = "OK") {
  return {{"meta", {{"code", code}, {"url", "/x"}, {"message", message}, {"timestamp", "t"}, {"args", json::array()}}},
          {"data", data}};
}

json BaseScript() {
  return json{
      {"anonymous_job", {{"id", 77}, {"token", kToken}}},
      {"job",
       {{"id", "77"},
        {"name", "anon"},
        {"description", nullptr},
        {"state", "running"},
        {"node_count", 1},
        {"current_nodes", 0},
        {"benchmarks", {"kestrun"}},
        {"benchmark_sequence", {{{"benchmark_id", "kestrun"}, {"config", nullptr}}}},
        {"gpu_models", json::array()},
        {"tags", {"anonymous"}},
        {"token", kToken},
        {"created_at", "2026-12-15T03:00:00Z"},
        {"started_at", nullptr},
        {"ended_at", nullptr},
        {"expires_at", "2026-12-16T03:00:00Z"},
        {"kestrun_aggregate_results", {{"grade", "A"}}}}},
      {"task", {{"task_id", "501"}, {"job_id", "77"}}},
      {"actions",
       {{{"next_action", "run_inventory"}, {"action_args", {"x"}}, {"benchmark_id", "kestrun"}, {"keyword_args", {{"a", 1}}}},
        {{"next_action", "wait"}, {"action_args", json::array()}, {"benchmark_id", ""}, {"keyword_args", {{"wait_seconds", 0}}}}}},
      {"register", {{"id", 9}, {"result_s3_path", ""}}},
  };
}

class ProdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new TlsWorkspace("prod_test");
    chain_ = &tls_->chain();
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }
  void SetUp() override {
    config::settings().APIKey.clear();
    config::settings().JobID = 0;
  }

  PyServer Controller(const json& script) { return tls_->controller(script); }

  std::unique_ptr<BackendCommProd> Client(const PyServer& srv, const std::string& key = "") {
    ClientState st;
    st.Client = CreateHTTPClientWithPinning(chain_->pin("inter"), chain_->path("root"));
    st.Endpoint = "https://localhost:" + std::to_string(srv.port());
    st.APIKey = key;
    st.Timeout = std::chrono::seconds(10);
    client_ = st.Client;
    return std::make_unique<BackendCommProd>(std::move(st));
  }

  static inline TlsWorkspace* tls_ = nullptr;
  static inline const TestChain* chain_ = nullptr;
  std::shared_ptr<http::Client> client_;
};

std::optional<std::string> Header(const json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

std::vector<std::string> Keys(const std::string& body) {
  std::vector<std::string> keys;
  Json j = Json::parse(body);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(ProdTest, WholeJobGetsShareAConnectionPostsHaveTheirOwn) {
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  auto srv = Controller(BaseScript());
  auto c = Client(srv);
  using std::chrono::system_clock;

  ASSERT_TRUE(c->CreateAnonymousJob(""));
  EXPECT_EQ(config::settings().JobID, 77);
  EXPECT_EQ(config::settings().APIKey, kToken);
  EXPECT_EQ(c->APIKey(), kToken);

  auto job = c->GetJob();
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->ID, "77");
  ASSERT_EQ(job->Sequence.size(), 1u);
  EXPECT_EQ(job->Sequence[0].BenchmarkID, "kestrun");

  ASSERT_TRUE(c->CheckTaskCanBeCreated("machine-1"));
  auto ids = c->CreateTask("machine-1");
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->TaskID, 501);
  EXPECT_EQ(ids->JobID, 77);
  EXPECT_EQ(c->TaskID(), 501);

  std::vector<std::string> served;
  for (int i = 0; i < 3; ++i) {
    auto next = c->GetNextAction();
    ASSERT_TRUE(next) << next.error().message();
    served.push_back(next->NextAction);
  }
  EXPECT_EQ(served, (std::vector<std::string>{"run_inventory", "wait", "done"}));
  auto history = c->GetActionHistory();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].KeywordArgs, json({{"a", 1}}));
  EXPECT_EQ(history[0].ActionArgs, std::vector<std::string>{"x"});

  models::ActionResult done;
  done.State = "completed";
  done.BenchmarkID = "kestrun";
  done.ActionName = "run_inventory";
  done.StartTime = system_clock::now();
  done.EndTime = done.StartTime + std::chrono::milliseconds(1500);
  done.Result = json::parse(R"({"note": "a--b---c", "n": 2, "list": ["--"]})");
  ASSERT_TRUE(c->SubmitActionResult(501, done));
  models::ActionResult failed = done;
  failed.State = "failed";
  failed.ActionName = "other";
  failed.Result = ResultMap::object();
  failed.Error = "benchmark not found: other";
  ASSERT_TRUE(c->SubmitActionResult(501, failed));

  auto summary = c->GetTaskDetails(501);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ((*summary)["task_id"], "501");
  ASSERT_EQ((*summary)["actions"].size(), 2u);
  EXPECT_EQ((*summary)["actions"][0]["result"]["note"], "a-b--c");

  json rec = srv.record();
  json reqs = rec["requests"];
  std::vector<std::string> paths;
  for (const auto& r : reqs) paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "POST /api/quellix/v1/jobs/anonymous",
                       "GET /api/quellix/v1/jobs/current",
                       "GET /api/quellix/v1/tasks/validate-task-creation?machine_id=machine-1",
                       "POST /api/quellix/v1/tasks",
                       "GET /api/quellix/v1/tasks/501/next",
                       "GET /api/quellix/v1/tasks/501/next",
                       "GET /api/quellix/v1/tasks/501/next",
                       "POST /api/quellix/v1/tasks/501/action/complete",
                       "POST /api/quellix/v1/tasks/501/action/complete",
                       "GET /api/quellix/v1/tasks/501",
                   }));

  // The anonymous job request carries no key; everything after it the job token.
  EXPECT_EQ(Header(reqs[0], "Authorization"), std::nullopt);
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(Header(reqs[i], "Authorization"), std::string("Bearer ") + kToken);
  for (const auto& r : reqs) EXPECT_EQ(Header(r, "Content-Type"), "application/json");

  json anon = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(Keys(reqs[0]["body"]), (std::vector<std::string>{"name", "description", "benchmarks", "node_count", "tags"}));
  EXPECT_TRUE(anon["name"].get<std::string>().starts_with("anon-job-"));
  EXPECT_GT(anon["name"].get<std::string>().size(), std::string("anon-job-").size() + 15) << "nanoseconds";
  EXPECT_EQ(anon["description"], "Anonymous job created via CLI");
  EXPECT_EQ(anon["benchmarks"], json({"kestrun"}));
  EXPECT_EQ(anon["node_count"], 1);
  EXPECT_EQ(anon["tags"], json({"anonymous"}));

  EXPECT_EQ(reqs[3]["body"], R"({"machine_id":"machine-1","metadata":{}})");

  std::string sub = reqs[7]["body"];
  EXPECT_EQ(Keys(sub), (std::vector<std::string>{"retryable", "state", "benchmark_id", "action_name", "started_at",
                                                  "ended_at", "result"}));
  json s = json::parse(sub);
  EXPECT_EQ(s["retryable"], false);
  EXPECT_EQ(s["result"], json::parse(R"({"list": ["-"], "n": 2, "note": "a-b--c"})"));
  EXPECT_EQ(Keys(reqs[8]["body"]).back(), "error");
  EXPECT_EQ(json::parse(reqs[8]["body"].get<std::string>())["error"], "benchmark not found: other");

  // The GETs reuse one pooled connection; every POST, which must never be sent
  // twice, goes on a connection of its own.
  std::map<int, std::vector<std::string>> by_connection;
  for (const auto& r : reqs) by_connection[r["connection"].get<int>()].push_back(r["method"].get<std::string>());
  size_t get_connections = 0;
  for (const auto& [conn, methods] : by_connection) {
    if (methods[0] == "POST") {
      EXPECT_EQ(methods.size(), 1u) << "connection " << conn;
    } else {
      ++get_connections;
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "GET"), static_cast<long>(methods.size()));
    }
  }
  EXPECT_EQ(get_connections, 1u);
  EXPECT_EQ(rec["handshakes"], 5);
  EXPECT_EQ(client_->handshakes(), 5u);

  // No part of the job token is logged (debug lines reach the error tracker).
  std::string out = logs.everything();
  EXPECT_NE(out.find("Anonymous job created: Job ID: 77"), std::string::npos) << out;
  for (const char* piece : {"tok-S", "SECRET", "token-0123456789"}) EXPECT_EQ(out.find(piece), std::string::npos) << piece;
}

TEST_F(ProdTest, TheOtherOperations) {
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  json script = BaseScript();
  script["api_key"] = "key-ABCDEFGHIJ";
  auto srv = Controller(script);
  auto c = Client(srv, "key-ABCDEFGHIJ");

  models::Agent agent;
  agent.SystemInfo = json{{"machine_uuid", "m"}, {"config_id", "cfg-1"}, {"gpu_count", 4}};
  agent.MachineIP = "10.0.0.5";
  config::settings().MachineID = "machine-9";
  c->RegisterAgent(agent);
  EXPECT_EQ(agent.TaskId, 9);
  EXPECT_EQ(c->TaskID(), 9);
  // The answer had no result_s3_path: reported, ids still taken.
  EXPECT_NE(logs.console().find("Failed to register agent"), std::string::npos);

  c->UpdateStatus("running", "halfway");
  ASSERT_TRUE(c->GetJobResults(77));
  ASSERT_TRUE(c->GetTaskResults(9));
  c->ValidateAPIKey();

  http::Client plain(http::ClientOptions{.extra_ca_bundle = chain_->path("root")});
  c->SetUploadSender([&](const http::Request& r) { return plain.perform(r); });
  EXPECT_FALSE(c->UploadResults(json{{"report", 1}}));  // no upload address was registered
  EXPECT_NE(logs.console().find("invalid S3 URL format for report upload"), std::string::npos);

  json reqs = srv.record()["requests"];
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["path"], "/test-task/register");
  EXPECT_EQ(Keys(reqs[0]["body"]), (std::vector<std::string>{"config_uuid", "machine_uuid", "gpu_count",
                                                              "machine_inventory", "machine_ip", "description"}));
  json reg = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(reg["config_uuid"], "cfg-1");
  EXPECT_EQ(reg["machine_uuid"], "machine-9");
  EXPECT_EQ(reg["gpu_count"], 4);
  EXPECT_EQ(reg["machine_inventory"], json::array({agent.SystemInfo}));
  EXPECT_EQ(reg["machine_ip"], "10.0.0.5");
  EXPECT_EQ(reg["description"], "");
  EXPECT_EQ(reqs[1]["path"], "/test-task/update");
  EXPECT_EQ(reqs[1]["body"], R"({"task_id":9,"state":"running","description":"halfway"})");
  EXPECT_EQ(reqs[2]["path"], "/api/quellix/v1/jobs/77/results");
  EXPECT_EQ(reqs[3]["path"], "/api/quellix/v1/tasks/9/results");
  EXPECT_EQ(reqs[4]["path"], "/test-job/token-info");
  EXPECT_EQ(logs.everything().find("ABCDEFGHIJ"), std::string::npos);
}

TEST_F(ProdTest, UploadGoesToTheRegisteredPathWithoutControllerHeaders) {
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  json script = BaseScript();
  // Registration answers with an upload address on the same loopback server.
  script["register"] = {{"id", 3}, {"result_s3_path", "https://localhost:{port}/bucket/report.json"}};
  auto srv = Controller(script);
  const std::string authority = "localhost:" + std::to_string(srv.port());
  auto c = Client(srv, "key-XYZ12345");
  models::Agent agent;
  c->RegisterAgent(agent);
  EXPECT_EQ(c->ResultS3Path(), "https://" + authority + "/bucket/report.json");
  http::Client plain(http::ClientOptions{.extra_ca_bundle = chain_->path("root")});

  // Only the object store's host receives results: this address is refused
  // before anything is sent.
  c->SetUploadSender([&](const http::Request& r) { return plain.perform(r); });
  auto refused = c->UploadResults(json{{"report", 1}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("invalid S3 URL format for report upload: host \"" + authority +
                                           "\" is not \"s3.amazonaws.com\""),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(srv.record()["requests"].size(), 1u);

  c->SetUploadSender([&](const http::Request& r) { return plain.perform(r); }, authority);
  ASSERT_TRUE(c->UploadResults(json{{"report", 1}}));
  json reqs = srv.record()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["path"], "/bucket/report.json");
  EXPECT_EQ(reqs[1]["body"], R"({"report":1})");
  EXPECT_EQ(Header(reqs[1], "Authorization"), std::nullopt);
  EXPECT_EQ(Header(reqs[1], "sentry-trace"), std::nullopt);
}

TEST(UploadAddress, OnlyHttpsToExactlyTheObjectStore) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://s3.amazonaws.com/bucket/report.json?X-Amz-Signature=abc", true},
      {"https://S3.AmazonAWS.com:443/bucket/report.json", true},
      {"http://s3.amazonaws.com/bucket/report.json", false},
      {"https://evil.example/s3.amazonaws.com/bucket", false},  // the host name in the path
      {"https://evil.example/?s3.amazonaws.com/", false},
      {"https://s3.amazonaws.com.evil.example/bucket", false},
      {"https://s3.amazonaws.com@evil.example/bucket", false},
      {"https://user:pw@s3.amazonaws.com/bucket", false},
      {"https://s3.amazonaws.com:8443/bucket", false},
      {"https://bucket.s3.amazonaws.com/key", false},
      {"s3.amazonaws.com/bucket", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    auto st = checkUploadURL(url, kObjectStoreHost);
    EXPECT_EQ(st.has_value(), ok) << url << (st ? "" : ": " + st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().message().find("Signature"), std::string::npos);
    }
  }
}

TEST_F(ProdTest, BadAnswersGiveTheirErrors) {
  const std::string api = "/api/quellix/v1";
  struct Case {
    const char* name;
    json override_;  // one answer, used once
    std::function<std::string(BackendCommProd&)> call;  // returns the error text ("" when it succeeded)
    std::string want;                                 // expected error text (prefix when ending in '*')
    bool backend_error = false;
  };
  auto text = [](const auto& s) { return s ? std::string() : s.error().message(); };
  auto create_task = [&](BackendCommProd& c) { return text(c.CreateTask("m")); };
  auto next = [&](BackendCommProd& c) { return text(c.GetNextAction()); };
  std::vector<Case> cases = {
      {"anonymous id 0", {{"path", api + "/jobs/anonymous"}, {"json", Env(0, {{"id", 0}, {"token", "t0123456"}})}},
       [&](BackendCommProd& c) { return text(c.CreateAnonymousJob("kestrun")); },
       "failed to create anonymous job: no job ID returned"},
      {"anonymous refused", {{"path", api + "/jobs/anonymous"}, {"status", 500}, {"json", Env(500, nullptr, "boom")}},
       [&](BackendCommProd& c) { return text(c.CreateAnonymousJob("kestrun")); }, "failed to create anonymous job: boom",
       true},
      {"task id not decimal", {{"path", api + "/tasks"}, {"json", Env(0, {{"task_id", "12a"}, {"job_id", "1"}})}},
       create_task, R"(failed to parse task ID "12a": strconv.Atoi: parsing "12a": invalid syntax)"},
      {"job id not decimal", {{"path", api + "/tasks"}, {"json", Env(0, {{"task_id", "12"}, {"job_id", ""}})}},
       create_task, R"(failed to parse job ID "": strconv.Atoi: parsing "": invalid syntax)"},
      {"task id of the wrong type", {{"path", api + "/tasks"}, {"json", Env(0, {{"task_id", 12}})}}, create_task,
       "failed to create task: json: cannot unmarshal number into Go struct field TaskCreateResponse.task_id of type string"},
      {"task answer with code 4", {{"path", api + "/tasks"}, {"json", Env(4, nullptr, "quota reached")}}, create_task,
       "failed to create task: quota reached", true},
      {"next action of the wrong shape", {{"path", api + "/tasks/0/next"}, {"json", Env(0, json::array({1}))}}, next,
       "failed to unmarshal next action response: *"},
      {"next action without data", {{"path", api + "/tasks/0/next"}, {"json", {{"meta", {{"code", 0}}}}}}, next,
       "failed to unmarshal next action response: unexpected end of JSON input"},
      {"next action not JSON", {{"path", api + "/tasks/0/next"}, {"body", "<html>502</html>"}}, next,
       "failed to get next action: invalid controller response: *"},
      {"next action cut short",
       {{"path", api + "/tasks/0/next"}, {"body", Env(0, {{"next_action", "done"}}).dump()}, {"behaviour", "close_mid_body"}},
       next, "failed to get next action: API request failed to read response body: *"},
      {"next action with code 3 still decodes",
       {{"path", api + "/tasks/0/next"}, {"json", Env(3, {{"next_action", "wait"}}, "slow down")}}, next, ""},
      {"job unauthorised", {{"path", api + "/jobs/current"}, {"status", 401}, {"json", Env(401, nullptr, "bad key")}},
       [&](BackendCommProd& c) { return text(c.GetJob()); },
       "failed to validate api key: bad key", true},
      {"job member of the wrong type", {{"path", api + "/jobs/current"}, {"json", Env(0, {{"node_count", "two"}})}},
       [&](BackendCommProd& c) { return text(c.GetJob()); },
       "failed to unmarshal job details response: *"},
      {"job node count beyond the integer range",
       {{"path", api + "/jobs/current"}, {"json", Env(0, {{"node_count", 18446744073709551615u}})}},
       [&](BackendCommProd& c) { return text(c.GetJob()); },
       "failed to unmarshal job details response: json: cannot unmarshal number 18446744073709551615 into Go struct "
       "field Job.node_count of type int64"},
      {"next action nested 60 000 levels deep",
       {{"path", api + "/tasks/0/next"},
        {"body", R"({"meta":{"code":0},"data":{"next_action":"wait","keyword_args":{"a":)" + std::string(60000, '[') +
                     std::string(60000, ']') + "}}}"}},
       next, "failed to get next action: invalid controller response: JSON document nested deeper than 256 levels"},
      {"summary not an object", {{"path", api + "/tasks/5"}, {"json", Env(0, "text")}},
       [&](BackendCommProd& c) { return text(c.GetTaskDetails(5)); },
       "failed to unmarshal task summary response: *"},
      {"submission refused", {{"path", api + "/tasks/5/action/complete"}, {"json", Env(9, nullptr, "too late")}},
       [&](BackendCommProd& c) { return text(c.SubmitActionResult(5, models::ActionResult{})); },
       "failed to submit action result: too late", true},
      {"machine refused",
       {{"path", api + "/tasks/validate-task-creation"}, {"status", 409}, {"json", Env(409, nullptr, "busy machine")}},
       [&](BackendCommProd& c) { return text(c.CheckTaskCanBeCreated("m")); }, "busy machine", true},
  };
  json script = BaseScript();
  script["overrides"] = json::array();
  for (auto& c : cases) {
    c.override_["times"] = 1;
    script["overrides"].push_back(c.override_);
  }
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  auto srv = Controller(script);
  auto client = Client(srv, "key-QWERTYUIOP");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t history = client->GetActionHistory().size();
    std::string got = c.call(*client);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    if (!got.empty()) {
      EXPECT_EQ(client->GetActionHistory().size(), history) << "failed answers are not added to the history";
    }
    EXPECT_EQ(client->TaskID(), 0);
    EXPECT_EQ(config::settings().JobID, 0);
  }
  EXPECT_EQ(config::settings().APIKey, "");
  EXPECT_EQ(logs.everything().find("QWERTYUIOP"), std::string::npos);
}

TEST_F(ProdTest, BackendErrorSurvivesWrapping) {
  json script = BaseScript();
  script["overrides"] = json::array({{{"path", "/api/quellix/v1/tasks"}, {"status", 403},
                                      {"json", Env(403, nullptr, "no more tasks for this job")}}});
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  auto srv = Controller(script);
  auto c = Client(srv, "k");
  auto r = c->CreateTask("m");
  ASSERT_FALSE(r);
  const BackendError* be = r.error().find<BackendError>();
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->StatusCode, 403);
  EXPECT_EQ(be->Meta["message"], "no more tasks for this job");
  EXPECT_EQ(json::parse(be->RawBody)["meta"]["code"], 403);
}

TEST_F(ProdTest, ServerThatNeverAnswers) {
  json script = BaseScript();
  script["overrides"] = json::array({{{"path", "/api/quellix/v1/jobs/current"}, {"behaviour", "hang"}}});
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  auto srv = Controller(script);
  ClientState st;
  st.Client = CreateHTTPClientWithPinning(chain_->pin("leaf"), chain_->path("root"));
  st.Endpoint = "https://127.0.0.1:" + std::to_string(srv.port());
  st.Timeout = std::chrono::milliseconds(800);
  BackendCommProd c(std::move(st));
  auto t0 = std::chrono::steady_clock::now();
  auto job = c.GetJob();
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().is(http::kTimeout)) << job.error().message();
  EXPECT_TRUE(job.error().message().starts_with("failed to validate api key: "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // the server never answers
}

TEST(ProdSetup, EndpointFromControllerURL) {
  EXPECT_EQ(endpointFromControllerURL("https://controller.quellix.ai/api/quellix"), "https://controller.quellix.ai");
  EXPECT_EQ(endpointFromControllerURL("https://localhost:8443/api/quellix"), "https://localhost:8443");
  EXPECT_EQ(endpointFromControllerURL("https://controller.quellix.ai"), "https://controller.quellix.ai");
  EXPECT_EQ(endpointFromControllerURL("https://h/api/quellix/"), "https://h/api/quellix/");
  EXPECT_EQ(endpointFromControllerURL("/api/quellix"), "/api/quellix");
}

}  // namespace
}  // namespace agent::controller
