// The error-tracker client against a recording endpoint on loopback; every
// envelope is also parsed by the tracker's own JavaScript SDK.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fake_sentry.h"
#include "log/log.h"
#include "log/sentry.h"
#include "log/tracker.h"

namespace agent::log {
namespace {

using namespace std::chrono_literals;
using testing::FakeSentry;

// Whether `s` is `n` lower-case hexadecimal digits.
bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}
// A trace header: the trace id, a 16-digit span id and the sampled flag "1".
bool isTraceHeader(const std::string& header, const std::string& trace) {
  return header.size() == trace.size() + 19 && header.starts_with(trace + "-") &&
         isHex(header.substr(trace.size() + 1, 16), 16) && header.ends_with("-1");
}

// Items of one type across all requests, with the request they came in.
struct Item {
  Json request;
  Json header;
  Json payload;
};
std::vector<Item> items_of(const std::vector<Json>& requests, const std::string& type) {
  std::vector<Item> out;
  for (const auto& r : requests)
    for (const auto& it : r["envelope"][1])
      if (it[0]["type"] == type) out.push_back({r, it[0], it[1]});
  return out;
}

// Console lines of the logger go nowhere during these tests.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    SetConsoleFd(devnull_);
  }
  void TearDown() override {
    SetTracker(nullptr);
    SetConsoleFd(STDOUT_FILENO);
    ::close(devnull_);
  }
  int devnull_ = -1;
};

TEST(Dsn, PartsAndEndpointAgreeWithTheJavaScriptSdk) {
  const std::vector<std::string> dsns = {
      "https://e12d836b15bb49d7bbf99e64295d995b@o447951.ingest.sentry.io/5461230",
      "https://e12d836b15bb49d7bbf99e64295d995b:@sentry.io/42",
      "http://public:secret@127.0.0.1:9000/tracker/v2/17",
      "https://key@[::1]:8443/3",
  };
  auto js = testing::js_parse_dsns(dsns);
  ASSERT_EQ(js.size(), dsns.size());
  for (size_t i = 0; i < dsns.size(); ++i) {
    SCOPED_TRACE(dsns[i]);
    auto d = ParseDsn(dsns[i]);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(js[i]["valid"].get<bool>());
    EXPECT_EQ(d->public_key, js[i]["publicKey"]);
    EXPECT_EQ(d->host, js[i]["host"]);
    EXPECT_EQ(d->project_id, js[i]["projectId"]);
    EXPECT_EQ(d->envelope_url(), js[i]["endpoint"]);
  }
  auto d = ParseDsn(dsns[2]);
  EXPECT_EQ(d->auth_header("quellix.agent/1.0.0"),
            "Sentry sentry_version=7, sentry_client=quellix.agent/1.0.0, sentry_key=public, sentry_secret=secret");
}

TEST(Dsn, MalformedDsnsFailWithoutRepeatingTheKey) {
  const char* bad[] = {
      "not a dsn",
      "ftp://abcdef0123@example.com/1",
      "https://example.com/1",
      "https://:secretpart@example.com/1",
      "https://abcdef0123@/1",
      "https://abcdef0123@example.com",
      "https://abcdef0123@example.com/",
      "https://abcdef0123@example.com:99999/1",
      "https://abcdef0123@example.com:port/1",
      "https://abcdef0123@example.com/project",
      "https://abc def@example.com/1",
  };
  for (const char* dsn : bad) {
    auto d = ParseDsn(dsn);
    ASSERT_FALSE(d.has_value()) << dsn;
    EXPECT_EQ(d.error().message().rfind("invalid DSN: ", 0), 0u) << d.error().message();
    EXPECT_EQ(d.error().message().find("abcdef0123"), std::string::npos) << d.error().message();
    EXPECT_EQ(d.error().message().find("secretpart"), std::string::npos) << d.error().message();
  }
}

TEST_F(TrackerTest, ARunSendsTaggedLogsErrorsAndOneTransaction) {
  FakeSentry server;
  auto trace = InitializeSentry(server.dsn("publickey0123", "/relay"), "test_api");
  ASSERT_TRUE(trace.has_value()) << trace.error().message();
  EXPECT_TRUE(isHex(*trace, 32));
  Tracker* t = tracker();
  ASSERT_NE(t, nullptr);

  // What start-up and the action loop do.
  SetLogger(std::make_unique<AppLogger>("test_api", *trace, 0, 0, false));
  InstallErrorHandlerState(*trace, "test_api");
  logger()->Sentry(InfoLvl, "before the task");
  UpdateSentryContext(815, 4711);
  logger()->SetJobTask(815, 4711);
  std::string header = t->TraceHeader();
  EXPECT_TRUE(isTraceHeader(header, *trace)) << header;
  logger()->Sentry(Warning, "disk almost full");
  logger()->CombinedDiffSev(DebugLvl, ErrorLvl, "[GPU 0] stderr line");
  Handle(wrap("failed to create task", agent::Error("connection refused", "connection failure")), ErrorLvl,
         "Failed to create task", "APIError");
  FinishTransaction();
  FinishTransaction();  // harmless
  EXPECT_EQ(t->TraceHeader(), "") << "no trace header once the run is finished";
  EXPECT_FALSE(t->TransactionOpen());
  ASSERT_TRUE(t->Flush(5s));

  auto requests = server.parsed_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/relay/api/42/envelope/");
    std::string auth = r["headers"]["x-sentry-auth"];
    EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
    EXPECT_NE(auth.find("sentry_key=publickey0123"), std::string::npos) << auth;
    EXPECT_EQ(r["headers"]["content-type"], "application/x-sentry-envelope");
    EXPECT_EQ(r["envelope"][0]["trace"]["trace_id"], *trace);
  }

  auto txs = items_of(requests, "transaction");
  ASSERT_EQ(txs.size(), 1u) << "one transaction per run, finished once";
  const Json& tx = txs[0].payload;
  EXPECT_EQ(tx["transaction"], "agent.run");
  EXPECT_EQ(tx["contexts"]["trace"]["trace_id"], *trace);
  EXPECT_TRUE(isHex(tx["contexts"]["trace"]["span_id"].get<std::string>(), 16));
  EXPECT_EQ(header.substr(33, 16), tx["contexts"]["trace"]["span_id"]);
  EXPECT_EQ(tx["tags"], (Json{{"job_id", "815"}, {"task_id", "4711"}}));
  EXPECT_EQ(tx["environment"], "test_api");
  EXPECT_LE(tx["start_timestamp"].get<double>(), tx["timestamp"].get<double>());

  auto events = items_of(requests, "event");
  ASSERT_EQ(events.size(), 1u);
  const Json& ev = events[0].payload;
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["tags"], (Json{{"environment", "test_api"}, {"error_type", "APIError"}, {"job_id", "815"},
                              {"task_id", "4711"}}));
  const Json& ex = ev["exception"]["values"];
  ASSERT_EQ(ex.size(), 2u);  // the cause first, the reported error last
  EXPECT_EQ(ex[0]["value"], "connection refused");
  EXPECT_EQ(ex[0]["type"], "connection failure");
  EXPECT_EQ(ex[1]["value"], "failed to create task: connection refused");
  EXPECT_FALSE(ex[1]["stacktrace"]["frames"].empty());
  EXPECT_EQ(events[0].request["envelope"][0]["event_id"], ev["event_id"]);
  EXPECT_TRUE(isHex(ev["event_id"].get<std::string>(), 32));

  std::vector<Json> logs;
  for (const auto& item : items_of(requests, "log")) {
    EXPECT_EQ(item.header["item_count"], item.payload["items"].size());
    for (const auto& l : item.payload["items"]) logs.push_back(l);
  }
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0]["body"], " job_id: 0 task_id: 0 before the task");
  EXPECT_EQ(logs[0]["level"], "info");
  EXPECT_EQ(logs[0]["severity_number"], 9);
  EXPECT_EQ(logs[0]["attributes"]["job_id"]["value"], "0");
  EXPECT_EQ(logs[1]["body"], " job_id: 815 task_id: 4711 disk almost full");
  EXPECT_EQ(logs[1]["level"], "warn");
  EXPECT_EQ(logs[1]["attributes"]["environment"]["value"], "test_api");
  EXPECT_EQ(logs[1]["attributes"]["task_id"]["value"], "4711");
  EXPECT_EQ(logs[2]["level"], "error");
  EXPECT_EQ(logs[2]["body"], " job_id: 815 task_id: 4711 [GPU 0] stderr line");
  EXPECT_EQ(logs[3]["level"], "error");
  EXPECT_NE(logs[3]["body"].get<std::string>().find("Failed to create task"), std::string::npos);
  EXPECT_NE(logs[3]["body"].get<std::string>().find("connection refused"), std::string::npos);
  for (const auto& l : logs) EXPECT_EQ(l["trace_id"], *trace);
}

TEST_F(TrackerTest, LogEntriesGoOutInBatchesOfAHundred) {
  FakeSentry server;
  auto tracker = SentryTracker::Create({.dsn = server.dsn(), .environment = "prod"});
  ASSERT_TRUE(tracker.has_value());
  for (int i = 0; i < 150; ++i) (*tracker)->LogEntry("debug", "line " + std::to_string(i), {}, "error");
  ASSERT_TRUE((*tracker)->Flush(5s));
  auto logs = items_of(server.parsed_requests(), "log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].payload["items"].size() + logs[1].payload["items"].size(), 150u);
  EXPECT_EQ(logs[0].payload["items"].size(), 100u);
  EXPECT_EQ(logs[0].payload["items"][0]["severity_number"], 5);
  EXPECT_EQ(logs[1].payload["items"][49]["body"], "line 149");
}

// An error's text may hold what a tool printed: an event carries an excerpt
// of each message in its chain, its start and its end.
TEST_F(TrackerTest, ErrorEventsCarryExcerptsOfLongMessages) {
  FakeSentry server;
  auto tracker = SentryTracker::Create({.dsn = server.dsn(), .environment = "prod"});
  ASSERT_TRUE(tracker.has_value());
  const std::string output = "first line\n" + std::string(4 << 20, 'x') + "\nexit status 9";
  (*tracker)->CaptureError(wrap("nvidia-smi execution failed", agent::Error(output)), {}, "error");
  ASSERT_TRUE((*tracker)->Flush(5s));
  auto events = items_of(server.parsed_requests(), "event");
  ASSERT_EQ(events.size(), 1u);
  const Json& ex = events[0].payload["exception"]["values"];
  ASSERT_EQ(ex.size(), 2u);
  for (const auto& v : ex) {
    const std::string value = v["value"];
    EXPECT_LE(value.size(), kTrackerExcerpt + 64);
    EXPECT_TRUE(value.ends_with("\nexit status 9")) << value.substr(value.size() - 40);
    EXPECT_NE(value.find(" bytes cut) ... "), std::string::npos);
  }
  EXPECT_TRUE(ex[0]["value"].get<std::string>().starts_with("first line\nxxx"));
  EXPECT_TRUE(ex[1]["value"].get<std::string>().starts_with("nvidia-smi execution failed: first line\nxxx"));
}

TEST_F(TrackerTest, AnEmptyDsnSendsNothingAndIsNoError) {
  auto trace = InitializeSentry("", "prod");
  ASSERT_TRUE(trace.has_value());
  EXPECT_TRUE(isHex(*trace, 32));
  ASSERT_NE(tracker(), nullptr);
  EXPECT_TRUE(isTraceHeader(tracker()->TraceHeader(), *trace));
  tracker()->CaptureError(agent::Error("x"), {}, "error");
  tracker()->LogEntry("info", "y", {}, "info");
  EXPECT_TRUE(tracker()->Flush(0ms));
}

TEST_F(TrackerTest, ADsnThatDoesNotParseInstallsNothing) {
  SetTracker(nullptr);
  auto trace = InitializeSentry("https://no-project@example.com", "prod");
  ASSERT_FALSE(trace.has_value());
  EXPECT_EQ(tracker(), nullptr);
}

// A dead endpoint never holds the agent up: calls return at once, the queue
// stays bounded, a flush gives up at its limit and shutting down stays short.
TEST_F(TrackerTest, DeadEndpointsNeverBlockTheAgent) {
  FakeSentry hanging({"--hang"});
  for (const std::string& dsn : {fmt::format("http://k@127.0.0.1:{}/1", testing::closed_port()), hanging.dsn()}) {
    SCOPED_TRACE(dsn);
    auto created = SentryTracker::Create({.dsn = dsn, .environment = "prod", .max_queue = 8});
    ASSERT_TRUE(created.has_value());
    std::unique_ptr<SentryTracker> t = std::move(*created);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
      t->CaptureError(agent::Error("controller unreachable"), {{"error_type", "APIError"}}, "error");
      t->LogEntry("info", "progress", {}, "info");
    }
    t->FinishTransaction();
    auto queued = std::chrono::steady_clock::now() - start;
    EXPECT_LT(queued, 10s) << "reporting never waits for delivery (one delivery takes 2 s here)";

    start = std::chrono::steady_clock::now();
    t->Flush(2s);
    auto flushed = std::chrono::steady_clock::now() - start;
    // Bounded by its 2 s, not by the queue (nine deliveries would take 18 s); the
    // slack is for a loaded machine.
    EXPECT_LT(flushed, 8s);
    if (dsn == hanging.dsn()) {
      // Stuck on its first delivery, the sender holds at most 8 more envelopes.
      EXPECT_GE(t->stats().dropped, 480u) << "the queue is bounded";
    }

    start = std::chrono::steady_clock::now();
    t.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "shutting down waits at most one delivery, not the queue";
  }
}

TEST_F(TrackerTest, ARateLimitedEndpointIsLeftAloneForTheTimeItAsks) {
  FakeSentry server({"--status", "429", "--retry-after", "60"});
  auto created = SentryTracker::Create({.dsn = server.dsn(), .environment = "prod"});
  ASSERT_TRUE(created.has_value());
  auto& t = *created;
  for (int i = 0; i < 3; ++i) {
    t->CaptureError(agent::Error("boom"), {}, "error");
    ASSERT_TRUE(t->Flush(5s));
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(t->stats().failed, 1u);
  EXPECT_EQ(t->stats().dropped, 2u);
}

}  // namespace
}  // namespace agent::log
