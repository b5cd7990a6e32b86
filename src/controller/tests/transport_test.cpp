// The controller transport against real loopback HTTPS servers and, for the
// retry rule, an injected sender.

#include "controller/transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/testing/log_capture.h"
#include "agent/testing/tls.h"

namespace agent::controller {
namespace {

using nlohmann::json;
using testing::PyServer;
using testing::TestChain;
using testing::TlsWorkspace;

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new TlsWorkspace("transport_test");
    chain_ = &tls_->chain();
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  PyServer Serve(const json& routes, const std::string& cert = "server") { return tls_->serve(routes, cert); }

  // Presenting other certificate files: server.py takes the last --cert and --key given.
  PyServer ServeFiles(const json& routes, const std::string& cert_file, const std::string& key_file) {
    return tls_->serve(routes, "server", {"--cert", cert_file, "--key", key_file});
  }

  ClientState State(const PyServer& srv, const std::string& pin, const std::string& key = "",
                    const std::string& trusted = "") {
    ClientState c;
    c.Client = CreateHTTPClientWithPinning(pin, trusted.empty() ? chain_->path("root") : trusted);
    c.Endpoint = "https://localhost:" + std::to_string(srv.port());
    c.APIKey = key;
    c.Timeout = std::chrono::seconds(10);
    return c;
  }

  static inline TlsWorkspace* tls_ = nullptr;
  static inline const TestChain* chain_ = nullptr;
};

json Envelope(int code, const json& data = nullptr, const std::string& message = "OK") {
  return {{"meta", {{"code", code}, {"url", "/x"}, {"message", message}, {"timestamp", 1}, {"args", json::array()}}},
          {"data", data}};
}

std::optional<std::string> HeaderOf(const json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TransportTest, PinOnTheVerifiedChainOnly) {
  // A second authority the client also trusts, and a server of that authority
  // which appends the genuine (public) pinned intermediate to its chain.
  const std::string both_roots = tls_->dir() + "/both_roots.pem";
  testing::writeFile(both_roots, ReadText(chain_->path("root")) + ReadText(chain_->path("untrusted_root")));
  const std::string appended = tls_->dir() + "/appended.pem";
  testing::writeFile(appended, ReadText(chain_->path("untrusted")) + ReadText(chain_->path("inter")));

  struct Case {
    const char* name;
    std::string pin;
    std::string cert, key;
    std::string trusted;  // empty: the generated root alone
    bool ok;
  };
  const std::string server = chain_->path("server"), server_key = chain_->path("server_key");
  const std::vector<Case> cases = {
      {"leaf pin", chain_->pin("leaf"), server, server_key, "", true},
      {"intermediate pin", chain_->pin("inter"), server, server_key, "", true},
      {"root pin, root presented", chain_->pin("root"), chain_->path("server_full"), server_key, "", true},
      {"root pin, root added by the verifier", chain_->pin("root"), server, server_key, "", true},
      {"wrong pin", chain_->pin("untrusted_root"), server, server_key, "", false},
      {"no pin configured", "", server, server_key, "", false},
      {"pinned intermediate appended off the verified path", chain_->pin("inter"), appended,
       chain_->path("untrusted_key"), both_roots, false},
      {"the same server, pin on its own root", chain_->pin("untrusted_root"), appended, chain_->path("untrusted_key"),
       both_roots, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs{testing::LogCapture::controllerRun()};
    auto srv = ServeFiles(json::array({{{"path", "*"}, {"json", Envelope(0, {{"v", 1}})}}}), c.cert, c.key);
    ClientState st = State(srv, c.pin, "secret-api-key-123", c.trusted);
    auto r = sendGetRequestBackend(st, "/api/x");
    std::string out = logs.console();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Data, "{\"v\":1}");
      EXPECT_NE(out.find("Certificate pin validation successful"), std::string::npos) << out;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate pin validation failed - no matching SPKI pins found"),
              std::string::npos)
        << r.error().message();
    EXPECT_NE(out.find("SPKI pin validation failed"), std::string::npos) << out;
    EXPECT_NE(out.find("Expected pins: [" + c.pin + "]"), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate SPKI hash: "), std::string::npos) << out;
    EXPECT_FALSE(logs.tracker().errors().empty());
    EXPECT_TRUE(srv.record()["requests"].empty()) << "the key must not reach an unpinned server";
    EXPECT_EQ(logs.everything().find("secret-api-key-123"), std::string::npos);
  }
}

TEST_F(TransportTest, AnswersAreCappedWithAClearError) {
  // Just under the cap is read; an endless answer stops at the cap instead of
  // growing the agent until the time limit.
  json big = Envelope(0, std::string(kMaxControllerAnswer - 4096, 'x'));
  auto srv = Serve(json::array({
      {{"path", "/big"}, {"json", big}},
      {{"path", "/endless"}, {"behaviour", "endless"}},
  }));
  ClientState st = State(srv, chain_->pin("leaf"));
  st.Timeout = std::chrono::seconds(120);

  auto ok = sendGetRequestBackend(st, "/big");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Data.size(), kMaxControllerAnswer - 4096 + 2);

  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Status r;
    if (std::string(method) == "GET") {
      auto g = sendGetRequestBackend(st, "/endless");
      if (!g) r = fail(g.error());
    } else {
      r = sendPostRequestBackend(st, "/endless", json::object());
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(http::kTooLarge)) << r.error().message();
    EXPECT_NE(r.error().message().find("controller answer too large"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("answer larger than 16777216 bytes"), std::string::npos) << r.error().message();
  }
}

TEST_F(TransportTest, PostThatGotNoAnswerIsNotSentAgain) {
  // The first GET leaves a pooled connection; the server reads each POST and
  // drops the connection without answering. A POST resent on a new connection
  // would create a second task or submit a result twice.
  auto srv = Serve(json::array({
      {{"method", "GET"}, {"path", "/warm"}, {"json", Envelope(0)}},
      {{"method", "POST"}, {"path", "/api/quellix/v1/tasks"}, {"behaviour", "close_no_answer"}},
      {{"method", "GET"}, {"path", "/next"}, {"times", 1}, {"behaviour", "close_no_answer"}},
      {{"method", "GET"}, {"path", "/next"}, {"json", Envelope(0, "again")}},
  }));
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  ClientState st = State(srv, chain_->pin("leaf"), "key-1");
  ASSERT_TRUE(sendGetRequestBackend(st, "/warm"));
  auto post = sendPostRequestBackend(st, "/api/quellix/v1/tasks", json{{"machine_id", "m"}});
  ASSERT_FALSE(post);
  json reqs = srv.record()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "POST");

  // A GET that died on its pooled connection is still sent again.
  ASSERT_TRUE(sendGetRequestBackend(st, "/warm"));
  auto next = sendGetRequestBackend(st, "/next");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Data, "\"again\"");
  reqs = srv.record()["requests"];
  size_t posts = 0;
  for (const auto& r : reqs) posts += r["method"] == "POST";
  EXPECT_EQ(posts, 1u);
}

TEST_F(TransportTest, StatusRulesDifferBetweenGetAndPost) {
  auto srv = Serve(json::array({
      {{"path", "/code3"}, {"json", Envelope(3, {{"x", 1}}, "not yet")}},
      {{"path", "/created"}, {"status", 201}, {"json", Envelope(0, {{"id", 7}})}},
      {{"path", "/html500"}, {"status", 500}, {"body", "<html>oops</html>"}},
      {{"path", "/denied"}, {"status", 403}, {"json", Envelope(403, nullptr, "machine already has a task")}},
      {{"path", "/notenvelope"}, {"json", {{"status", "ok"}}}},
      {{"path", "/truncated"}, {"body", Envelope(0, json::array({1, 2, 3})).dump()}, {"behaviour", "close_mid_body"}},
      {{"path", "/slow"}, {"behaviour", "hang"}},
  }));
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  ClientState st = State(srv, chain_->pin("leaf"));

  auto get3 = sendGetRequestBackend(st, "/code3");
  ASSERT_TRUE(get3) << get3.error().message();
  EXPECT_EQ(get3->meta.Code, 3);
  EXPECT_EQ(get3->meta.Message, "not yet");

  auto post3 = sendPostRequestBackend(st, "/code3", json::object());
  ASSERT_FALSE(post3);
  auto* be = post3.error().find<BackendError>();
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->StatusCode, 200);
  EXPECT_EQ(post3.error().message(), "not yet");
  EXPECT_EQ(be->Meta["code"], 3);
  EXPECT_EQ(json::parse(be->RawBody), Envelope(3, {{"x", 1}}, "not yet"));

  int64_t id = 0;
  auto created = sendPostRequestBackend(st, "/created", json::object(), [&](std::string_view raw) -> Status {
    id = json::parse(raw)["id"];
    return {};
  });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(id, 7);

  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Status r;
    if (std::string(method) == "GET") {
      auto g = sendGetRequestBackend(st, "/html500");
      if (!g) r = fail(g.error());
    } else {
      r = sendPostRequestBackend(st, "/html500", json::object());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find<BackendError>(), nullptr) << "a non-JSON answer is a decoding error";
    EXPECT_NE(r.error().message().find("invalid controller response"), std::string::npos) << r.error().message();
  }

  auto denied = sendGetRequestBackend(st, "/denied");
  ASSERT_FALSE(denied);
  ASSERT_NE(denied.error().find<BackendError>(), nullptr);
  EXPECT_EQ(denied.error().find<BackendError>()->StatusCode, 403);
  EXPECT_EQ(denied.error().message(), "machine already has a task");

  auto notenv = sendPostRequestBackend(st, "/notenvelope", json::object());
  ASSERT_FALSE(notenv);
  EXPECT_NE(notenv.error().message().find("no meta object"), std::string::npos) << notenv.error().message();

  auto trunc = sendGetRequestBackend(st, "/truncated");
  ASSERT_FALSE(trunc);
  EXPECT_TRUE(trunc.error().message().starts_with("API request failed to read response body: "))
      << trunc.error().message();

  st.Timeout = std::chrono::milliseconds(700);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = sendGetRequestBackend(st, "/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(http::kTimeout)) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // the server never answers
}

TEST_F(TransportTest, HeadersAndUrls) {
  auto srv = Serve(json::array({{{"path", "*"}, {"json", Envelope(0)}}}));
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  ClientState st = State(srv, chain_->pin("leaf"));

  ASSERT_TRUE(sendGetRequestBackend(st, "/get-nokey"));
  ASSERT_TRUE(sendPostRequestBackend(st, "/post-nokey", json{{"b", 1}}));
  st.APIKey = "k3y";
  logs.tracker().setTransactionOpen(false);  // no run transaction: no trace header
  ASSERT_TRUE(sendGetRequestBackend(st, "/get-key"));
  ASSERT_TRUE(sendPostRequestBackend(st, "/post-key", json::object()));
  // A full URL bypasses the endpoint.
  st.Endpoint = "https://nowhere.invalid";
  ASSERT_TRUE(sendGetRequestBackend(st, "https://localhost:" + std::to_string(srv.port()) + "/absolute"));

  json reqs = srv.record()["requests"];
  ASSERT_EQ(reqs.size(), 5u);
  const std::string trace = logs.tracker().trace();
  EXPECT_EQ(reqs[0]["path"], "/get-nokey");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer ");
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(reqs[0], "sentry-trace"), trace);
  EXPECT_EQ(HeaderOf(reqs[1], "Authorization"), std::nullopt);
  EXPECT_EQ(HeaderOf(reqs[1], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(reqs[1], "sentry-trace"), trace);
  EXPECT_EQ(reqs[1]["body"], "{\"b\":1}");
  EXPECT_EQ(HeaderOf(reqs[2], "Authorization"), "Bearer k3y");
  EXPECT_EQ(HeaderOf(reqs[2], "sentry-trace"), std::nullopt);
  EXPECT_EQ(HeaderOf(reqs[3], "Authorization"), "Bearer k3y");
  EXPECT_EQ(reqs[4]["path"], "/absolute");
  EXPECT_EQ(srv.record()["handshakes"], 3) << "the GETs share one connection, each POST has its own";

  EXPECT_EQ(resolveURL(st, "/api/quellix/v1/jobs/current"), "https://nowhere.invalid/api/quellix/v1/jobs/current");
  EXPECT_EQ(resolveURL(st, "http://h/x"), "http://h/x");
  EXPECT_EQ(resolveURL(st, "https:///bad"), "https:///bad");  // returned unchanged, reported
  EXPECT_NE(logs.console().find("invalid URL https:///bad"), std::string::npos);
}

TEST_F(TransportTest, PutCarriesNoControllerHeaders) {
  auto srv = Serve(json::array({{{"path", "*"}, {"status", 500}, {"body", "nope"}}}));
  http::Client plain(http::ClientOptions{.extra_ca_bundle = chain_->path("root")});
  Sender send = [&](const http::Request& r) { return plain.perform(r); };
  auto st = sendPutRequestWithClient(send, "https://localhost:" + std::to_string(srv.port()) + "/bucket/report.json",
                                     json{{"a", "b"}}, std::chrono::seconds(10));
  EXPECT_TRUE(st) << "the status of the upload answer is not examined";
  json req = srv.record()["requests"][0];
  EXPECT_EQ(req["method"], "PUT");
  EXPECT_EQ(req["body"], "{\"a\":\"b\"}");
  EXPECT_EQ(HeaderOf(req, "Authorization"), std::nullopt);
  EXPECT_EQ(HeaderOf(req, "Content-Type"), std::nullopt);
  EXPECT_EQ(HeaderOf(req, "sentry-trace"), std::nullopt);
}

// The retry rule, with a sender that fails as told.
TEST(TransportRetry, OneRetryOnAFreshConnectionOnlyWhereItIsSafe) {
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  struct Call {
    http::Request req;
    std::chrono::steady_clock::time_point at;
  };
  struct Case {
    const char* name;
    const char* method;
    std::vector<Error> failures;  // returned in order, then success
    size_t want_calls;
    bool want_ok;
  };
  const Error stale("closed", std::string(http::kStaleConnection));
  const std::vector<Case> cases = {
      {"stale pooled connection, GET", "GET", {stale}, 2, true},
      {"stale pooled connection, POST: it may have arrived", "POST", {stale}, 1, false},
      {"stale pooled connection, PUT", "PUT", {stale}, 1, false},
      {"unsolicited idle response: the request was never written", "POST",
       {Error("http: server sent an unsolicited response on idle connection")}, 2, true},
      {"stale twice: the second outcome is returned", "GET",
       {Error("a", std::string(http::kStaleConnection)), Error("b", std::string(http::kStaleConnection))}, 2, false},
      {"other failure: no retry", "GET", {Error("connection refused", std::string(http::kConnect))}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Call> calls;
    Sender send = [&](const http::Request& r) -> Result<http::Response> {
      calls.push_back({r, std::chrono::steady_clock::now()});
      if (calls.size() <= c.failures.size()) return fail(c.failures[calls.size() - 1]);
      return http::Response{200, {}, "ok"};
    };
    http::Request req{.method = c.method, .url = "https://h/x", .body = "payload"};
    auto r = doRequestWithRetry(send, req);
    EXPECT_EQ(r.has_value(), c.want_ok);
    ASSERT_EQ(calls.size(), c.want_calls);
    EXPECT_FALSE(calls[0].req.fresh_connection);
    if (c.want_calls == 2) {
      EXPECT_TRUE(calls[1].req.fresh_connection);
      EXPECT_EQ(calls[1].req.body, "payload");
      EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(200));
      EXPECT_NE(logs.console().find("Retrying request after unsolicited idle response"), std::string::npos);
    } else if (c.failures[0].is(http::kStaleConnection)) {
      EXPECT_NE(logs.console().find(fmt::format("Not retrying {} request: it may have reached the server", c.method)),
                std::string::npos)
          << logs.console();
    }
  }
}

TEST(TransportHelpers, Sanitising) {
  ResultMap in = json::parse(R"({"a": "x--y", "b": "x---y", "c": "----", "n": 12, "t": true, "z": null,
                                  "nested": {"list": ["--", {"deep": "a--b"}, 3.5]}})");
  ResultMap out = sanitizeForSQLInjectionCheck(in);
  EXPECT_EQ(out, json::parse(R"({"a": "x-y", "b": "x--y", "c": "--", "n": 12, "t": true, "z": null,
                                  "nested": {"list": ["-", {"deep": "a-b"}, 3.5]}})"));
  EXPECT_TRUE(sanitizeForSQLInjectionCheck(ResultMap()).is_null());
}

TEST(TransportHelpers, PinningDomainTimeoutAndIdleErrorText) {
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://quellix.ai", true},          {"https://controller.quellix.ai:8443/api", true},
      {"https://API.Quellix.AI/x", true},    {"https://evilquellix.ai", false},
      {"https://quellix.ai.evil.com", false}, {"controller.quellix.ai", false},
      {"https://user@quellix.ai/", true},    {"https://[::1]:443/", false},
  };
  for (const auto& [u, want] : urls) EXPECT_EQ(shouldUsePinning(u), want) << u;

  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  EXPECT_EQ(clientTimeout("3000"), std::chrono::seconds(3000));
  EXPECT_EQ(clientTimeout("abc"), std::chrono::seconds(30));
  EXPECT_EQ(clientTimeout("0"), std::chrono::seconds(30));
  EXPECT_EQ(clientTimeout("99999999999999999999"), std::chrono::seconds(30));
  EXPECT_NE(logs.console().find("failed to set client timeout, defaulting to 30s"), std::string::npos);

  EXPECT_TRUE(isUnsolicitedIdleErr(Error("HTTP: Unsolicited Response received on IDLE connection")));
  EXPECT_FALSE(isUnsolicitedIdleErr(Error("unsolicited response on idle connection")));  // no "http"
}

TEST(TransportHelpers, TLSFailureExplanations) {
  testing::LogCapture logs{testing::LogCapture::controllerRun()};
  Error tls("GET https://x: tls: failed to verify certificate: certificate has expired");
  handleTLSError(tls, "https://controller.quellix.ai", "validating API key");
  handleTLSError(tls, "https://other.example", "validating API key");
  handleTLSError(Error("connection refused"), "https://other.example", "validating API key");
  std::string out = logs.console();
  EXPECT_NE(out.find("1. Certificate pinning validation failure"), std::string::npos) << out;
  EXPECT_NE(out.find("1. Invalid or expired server certificate"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to validating API key"), std::string::npos) << out;
}

TEST(TransportHelpers, EnvelopeDecoding) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {R"({"meta":{"code":0,"message":"OK","args":[1,"a"],"kwargs":{"k":1},"timestamp":"t"},"data":{"a":[1]}})", nullptr},
      {R"({"meta":{},"data":null})", nullptr},
      {R"({"meta":{"code":"0"}})", "meta.code"},
      {R"({"meta":{"code":1.5}})", "meta.code"},
      {R"({"meta":{"message":5}})", "meta.message"},
      {R"({"meta":{"args":{}}})", "meta.args"},
      {R"({"meta":[]})", "no meta object"},
      {R"({"data":{}})", "no meta object"},
      {R"([1,2])", "cannot unmarshal array"},
      {R"({"meta":{"code":0},"data":)", "invalid controller response"},
      {"", "invalid controller response"},
      {"<html>", "invalid controller response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decodeResponse(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  auto ok = decodeResponse(cases[0].body);
  EXPECT_EQ(ok->Data, R"({"a":[1]})");
  EXPECT_EQ(ok->meta.Args, json::parse(R"([1,"a"])"));
  EXPECT_EQ(decodeResponse(R"({"meta":{}})")->Data, "");
  EXPECT_FALSE(decodeData(""));

  // Parse errors never echo the answer: a cut-off token stays out of the error text.
  for (const char* body : {R"({"meta":{},"data":{"token":"SECRETTOKEN)", R"({"meta":{},"data":{"token":SECRETTOKEN}})"}) {
    auto r = decodeResponse(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  }
  auto d = decodeData(R"({"token":"SECRETTOKEN)");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().find("SECRET"), std::string::npos) << d.error().message();
}

}  // namespace
}  // namespace agent::controller
