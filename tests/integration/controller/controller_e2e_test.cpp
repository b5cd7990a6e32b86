// The real agent ("test_api" variant) against the fake controller over HTTPS on
// a simulated GPU host: whole runs, checked request by request.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/testing/paths.h"
#include "agent/testing/tls.h"
#include "util/json.h"
#include "util/process.h"

namespace {

using nlohmann::json;
using agent::testing::PyServer;

const char* kAnonToken = "anon-TOKEN-e2e-9f8e7d6c5b4a";
const char* kApiKey = "key-REGISTERED-e2e-1234567890";

json Script() {
  return json{
      {"anonymous_job", {{"id", 4242}, {"token", kAnonToken}}},
      {"job",
       {{"id", "4242"},
        {"name", "e2e"},
        {"description", nullptr},
        {"state", "running"},
        {"node_count", 1},
        {"current_nodes", 0},
        {"benchmarks", {"kestrun"}},
        {"benchmark_sequence", {{{"benchmark_id", "kestrun"}, {"config", nullptr}}}},
        {"gpu_models", json::array()},
        {"tags", json::array()},
        {"token", "job-token"},
        {"created_at", "2026-12-15T03:00:00Z"},
        {"started_at", nullptr},
        {"ended_at", nullptr},
        {"expires_at", "2026-12-16T03:00:00Z"},
        {"kestrun_aggregate_results", nullptr}}},
      {"task", {{"task_id", "501"}, {"job_id", "4242"}}},
      {"actions",
       {{{"next_action", "wait"}, {"action_args", json::array()}, {"benchmark_id", ""},
         {"keyword_args", {{"wait_seconds", 0}}}},
        {{"next_action", "probe"}, {"action_args", json::array()}, {"benchmark_id", "nosuch_benchmark"},
         {"keyword_args", json::object()}}}},
      {"summary", {{"task_id", 501}, {"state", "completed"}, {"results", json::object()}}},
  };
}

std::optional<std::string> Header(const json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

class ControllerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/controller_e2e.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string simhost = agent::testing::fakesDir() + "/simhost/make_host.py";
    if (!std::filesystem::exists(simhost)) GTEST_SKIP() << "no simulated GPU host";
    chain_ = agent::testing::makeTestChain(dir_ + "/chain", agent::testing::binaryPath(E2E_CA_DIR));
    agent::testing::writeFile(dir_ + "/host.json", R"({"vendor": "nvidia", "gpu_count": 1})");
    ASSERT_EQ(agent::testing::runCommand({agent::testing::kPython, simhost, dir_ + "/host.json", dir_ + "/host"}), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  PyServer Controller(const json& script) {
    agent::testing::writeFile(dir_ + "/script.json", script.dump());
    std::string record = dir_ + "/record.json";
    return PyServer::start({agent::testing::fakesDir() + "/controller/fake_controller.py", "--script",
                            dir_ + "/script.json", "--record", record, "--port",
                            std::to_string(agent::testing::portFromFile(E2E_PORT_FILE)),
                            "--cert", chain_.path("server"), "--key", chain_.path("server_key")},
                           record);
  }

  agent::proc::Outcome RunAgent(const std::vector<std::string>& args) {
    json env = agent::testing::readJsonFile(dir_ + "/host/env.json");
    agent::proc::Options o;
    o.argv = {agent::testing::binaryPath(AGENT_TEST_API_EXE)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    const char* path = getenv("PATH");
    o.clear_env = true;
    o.env = {{"PATH", env["PATH_PREPEND"].get<std::string>() + ":" + (path ? path : "/usr/bin:/bin")},
             {"HOME", env["HOME"].get<std::string>()},
             {"LD_LIBRARY_PATH", env["LD_LIBRARY_PATH"].get<std::string>()},
             {"TMPDIR", dir_},
             {"LANG", "C.UTF-8"}};
    o.capture = agent::proc::Capture::Combined;
    o.timeout = std::chrono::minutes(5);
    auto r = agent::proc::run(o);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return *r;
  }

  std::string dir_;
  agent::testing::TestChain chain_;
};

std::vector<std::string> Paths(const json& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

// Checks the part of a run that both modes share, from the job fetch on.
void CheckJobRequests(const json& reqs, size_t from, const std::string& key) {
  ASSERT_GE(reqs.size(), from + 7);
  std::vector<std::string> tail = Paths(reqs);
  tail.erase(tail.begin(), tail.begin() + static_cast<long>(from));
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "GET /api/quellix/v1/jobs/current",
                      "POST /api/quellix/v1/tasks",
                      "GET /api/quellix/v1/tasks/501/next",
                      "GET /api/quellix/v1/tasks/501/next",
                      "POST /api/quellix/v1/tasks/501/action/complete",
                      "GET /api/quellix/v1/tasks/501/next",
                      "GET /api/quellix/v1/tasks/501",
                  }));
  for (size_t i = from; i < reqs.size(); ++i) {
    EXPECT_EQ(Header(reqs[i], "Authorization"), "Bearer " + key) << reqs[i]["path"];
    EXPECT_EQ(Header(reqs[i], "Content-Type"), "application/json") << reqs[i]["path"];
  }
  json task = json::parse(reqs[from + 1]["body"].get<std::string>());
  EXPECT_EQ(task["metadata"], json::object());
  EXPECT_FALSE(task["machine_id"].get<std::string>().empty());

  const std::string body = reqs[from + 4]["body"];
  json sub = json::parse(body);
  std::vector<std::string> keys;
  auto ordered = agent::Json::parse(body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"retryable", "state", "benchmark_id", "action_name", "started_at",
                                            "ended_at", "result", "error"}));
  EXPECT_EQ(sub["retryable"], false);
  EXPECT_EQ(sub["state"], "failed");
  EXPECT_EQ(sub["benchmark_id"], "nosuch_benchmark");
  EXPECT_EQ(sub["action_name"], "probe");
  EXPECT_EQ(sub["result"], json::object());
  EXPECT_EQ(sub["error"], "benchmark not found: nosuch_benchmark");
}

// POSTs are never sent twice, so each goes on a connection of its own.
int Posts(const json& reqs) {
  int n = 0;
  for (const auto& r : reqs) n += r["method"] == "POST";
  return n;
}

TEST_F(ControllerE2E, UnregisteredRunWithAnAnonymousJob) {
  auto srv = Controller(Script());
  auto out = RunAgent({"benchmark"});
  // The script's probe of an unknown benchmark fails, and a run with a failed action exits 1.
  EXPECT_EQ(out.exit_code, 1) << out.out;
  EXPECT_FALSE(out.timed_out);

  json rec = srv.record();
  json reqs = rec["requests"];
  ASSERT_GE(reqs.size(), 1u) << out.out;
  EXPECT_EQ(Paths(reqs)[0], "POST /api/quellix/v1/jobs/anonymous");
  EXPECT_EQ(Header(reqs[0], "Authorization"), std::nullopt);
  json anon = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(anon["benchmarks"], json({"kestrun"}));
  EXPECT_EQ(anon["node_count"], 1);
  EXPECT_EQ(anon["tags"], json({"anonymous"}));
  CheckJobRequests(reqs, 1, kAnonToken);

  EXPECT_EQ(rec["handshakes"], 1 + Posts(reqs)) << "the GETs share one connection, each POST has its own";
  EXPECT_EQ(out.out.find(kAnonToken), std::string::npos) << "the job token never appears in the output";
}

TEST_F(ControllerE2E, RegisteredRunWithAnApiKey) {
  json script = Script();
  script["api_key"] = kApiKey;
  auto srv = Controller(script);
  auto out = RunAgent({"benchmark", "-api-key", kApiKey});
  EXPECT_EQ(out.exit_code, 1) << out.out;  // the failed probe, as above

  json rec = srv.record();
  json reqs = rec["requests"];
  ASSERT_GE(reqs.size(), 1u) << out.out;
  std::string first = Paths(reqs)[0];
  EXPECT_TRUE(first.starts_with("GET /api/quellix/v1/tasks/validate-task-creation?machine_id=")) << first;
  EXPECT_EQ(Header(reqs[0], "Authorization"), std::string("Bearer ") + kApiKey);
  CheckJobRequests(reqs, 1, kApiKey);
  // The machine id asked about is the one the task is created for.
  json task = json::parse(reqs[2]["body"].get<std::string>());
  EXPECT_EQ(first.substr(first.find("machine_id=") + 11), task["machine_id"]);

  EXPECT_EQ(rec["handshakes"], 1 + Posts(reqs)) << "the GETs share one connection, each POST has its own";
  EXPECT_EQ(out.out.find(kApiKey), std::string::npos) << "the API key never appears in the output";
}

}  // namespace
