// The HTTP client against real loopback servers (tests/fakes/tls/server.py)
// with certificate chains generated for the run.

#include "util/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/testing/tls.h"

namespace agent::http {
namespace {

using testing::PyServer;
using testing::TestChain;
using testing::TlsWorkspace;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new TlsWorkspace("http_test");
    dir_ = tls_->dir();
    chain_ = &tls_->chain();
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  // Starts server.py with these routes presenting the named chain ("" = plain HTTP).
  PyServer Serve(const nlohmann::json& routes, const std::string& cert = "server", std::vector<std::string> extra = {}) {
    return tls_->serve(routes, cert, extra);
  }

  static ClientOptions Trusting() {
    ClientOptions o;
    o.extra_ca_bundle = chain_->path("root");
    return o;
  }

  static std::string Url(const PyServer& s, const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(s.port()) + path;
  }

  static inline TlsWorkspace* tls_ = nullptr;
  static inline std::string dir_;
  static inline const TestChain* chain_ = nullptr;
};

const nlohmann::json kOk = nlohmann::json::array({{{"path", "*"}, {"json", {{"ok", true}}}}});

std::optional<std::string> RecordedHeader(const nlohmann::json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
  }
  return std::nullopt;
}

TEST_F(HttpTest, MethodsBodiesAndHeaders) {
  auto srv = Serve(nlohmann::json::array({
      {{"method", "GET"}, {"path", "/get"}, {"json", {{"a", 1}}}, {"headers", {{"X-Reply", "yes"}}}},
      {{"method", "POST"}, {"path", "/post"}, {"status", 201}, {"body", "created"}},
      {{"method", "PUT"}, {"path", "/put"}, {"status", 204}},
  }));
  Client client(Trusting());

  auto get = client.perform({.method = "GET", .url = Url(srv, "/get"), .headers = {{"Authorization", "Bearer "}}});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(nlohmann::json::parse(get->body), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(get->header("x-reply"), "yes");

  auto post = client.perform({.method = "POST",
                              .url = Url(srv, "/post"),
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::string(5000, 'x')});
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "created");

  auto put = client.perform({.method = "PUT", .url = Url(srv, "/put"), .body = "{\"v\":1}"});
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->status, 204);

  nlohmann::json rec = srv.record();
  ASSERT_EQ(rec["requests"].size(), 3u);
  const nlohmann::json& g = rec["requests"][0];
  EXPECT_EQ(RecordedHeader(g, "Authorization"), "Bearer ");  // the trailing space survives
  const nlohmann::json& p = rec["requests"][1];
  EXPECT_TRUE(p["body"] == std::string(5000, 'x')) << "body of " << p["body"].get<std::string>().size() << " bytes";
  EXPECT_EQ(RecordedHeader(p, "Content-Type"), "application/json");
  EXPECT_EQ(RecordedHeader(p, "Expect"), std::nullopt);
  const nlohmann::json& u = rec["requests"][2];
  EXPECT_EQ(u["method"], "PUT");
  EXPECT_EQ(u["body"], "{\"v\":1}");
  EXPECT_EQ(RecordedHeader(u, "Content-Type"), std::nullopt);  // none unless asked for
  EXPECT_EQ(RecordedHeader(u, "Authorization"), std::nullopt);

  // Requests that must not be repeated never share a connection.
  EXPECT_EQ(rec["connections"], 3);
  EXPECT_EQ(rec["handshakes"], 3);
  EXPECT_EQ(client.handshakes(), 3u);
}

TEST_F(HttpTest, RefusesWhatTheChainRulesRefuse) {
  struct Case {
    const char* name;
    const char* cert;
    std::string bundle;  // extra CA bundle
    std::vector<std::string> server_flags;
    const char* host;
    bool ok;
    const char* text;  // expected in the error
  };
  const std::vector<Case> cases = {
      {"full chain by name", "server", chain_->path("root"), {}, "localhost", true, ""},
      {"full chain by address", "server", chain_->path("root"), {}, "127.0.0.1", true, ""},
      {"root sent too", "server_full", chain_->path("root"), {}, "localhost", true, ""},
      {"expired leaf", "expired", chain_->path("root"), {}, "localhost", false, "expired"},
      {"wrong host name", "wronghost", chain_->path("root"), {}, "localhost", false, "localhost"},
      {"untrusted root", "untrusted", chain_->path("root"), {}, "localhost", false, "failed to verify certificate"},
      {"no extra trust", "server", "", {}, "localhost", false, "failed to verify certificate"},
      // Trusting only the intermediate must not be enough: partial chains are refused.
      {"partial chain", "server", chain_->path("inter"), {}, "localhost", false, "failed to verify certificate"},
      {"TLS 1.2 only server", "server", chain_->path("root"), {"--tls12-only"}, "localhost", false, "tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = Serve(kOk, c.cert, c.server_flags);
    ClientOptions o;
    o.extra_ca_bundle = c.bundle;
    Client client(o);
    auto r = client.perform({.url = Url(srv, "/x", c.host), .timeout = std::chrono::seconds(10)});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kTLS)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    EXPECT_TRUE(srv.record()["requests"].empty()) << "no request may reach an unverified server";
  }
}

TEST_F(HttpTest, CheckSeesTheVerifiedChainBeforeTheRequest) {
  auto srv = Serve(kOk, "server_full");
  std::vector<std::string> seen;
  ClientOptions o = Trusting();
  o.verify_peer = [&](const std::vector<std::string>& ders) -> Status {
    seen.clear();
    for (const auto& d : ders) {
      auto pin = spki_sha256_base64(d);
      if (!pin) return fail(pin.error());
      seen.push_back(*pin);
    }
    return {};
  };
  // Whether the server sends the root or not, the check sees leaf, intermediate
  // and the trust anchor the verifier chose.
  {
    auto without_root = Serve(kOk, "server");
    for (const PyServer* s : {&srv, &without_root}) {
      Client client(o);
      auto r = client.perform({.url = Url(*s, "/x")});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(seen, (std::vector<std::string>{chain_->pin("leaf"), chain_->pin("inter"), chain_->pin("root")}));
    }
  }

  // A refusing check fails the handshake: nothing is sent.
  o.verify_peer = [](const std::vector<std::string>&) -> Status { return fail("pin mismatch for test"); };
  Client refusing(o);
  auto r = refusing.perform({.url = Url(srv, "/secret"), .headers = {{"Authorization", "Bearer key"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTLS));
  EXPECT_NE(r.error().message().find("tls: failed to verify certificate: pin mismatch for test"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(srv.record()["requests"].size(), 1u);  // only the first client's request
}

TEST_F(HttpTest, BadAnswersAreErrorsNotHangs) {
  auto srv = Serve(nlohmann::json::array({
      {{"path", "/hang"}, {"behaviour", "hang"}},
      {{"path", "/half"}, {"body", std::string(4000, 'y')}, {"behaviour", "close_mid_body"}},
      {{"path", "/none"}, {"behaviour", "close_no_answer"}},
  }));
  Client client(Trusting());

  auto t0 = std::chrono::steady_clock::now();
  auto hang = client.perform({.url = Url(srv, "/hang"), .timeout = std::chrono::milliseconds(500)});
  ASSERT_FALSE(hang);
  EXPECT_TRUE(hang.error().is(kTimeout)) << hang.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // the server never answers

  auto half = client.perform({.url = Url(srv, "/half")});
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().is(kBodyRead)) << half.error().message();
  EXPECT_NE(half.error().message().find("GET https://localhost"), std::string::npos) << half.error().message();

  // A fresh connection closed without an answer is an ordinary failure, not a stale one.
  auto none = client.perform({.url = Url(srv, "/none")});
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().is(kStaleConnection)) << none.error().message();

  auto refused = client.perform({.url = "https://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kConnect)) << refused.error().message();
}

TEST_F(HttpTest, PooledConnectionClosedByTheServerResendsGetsButNeverPosts) {
  // A GET lands on the kept connection, which the server drops after reading
  // it: the GET goes out again on a new connection.
  auto srv = Serve(nlohmann::json::array({
      {{"path", "/a"}, {"times", 1}, {"body", "first"}},
      {{"path", "/a"}, {"times", 1}, {"behaviour", "close_no_answer"}},
      {{"path", "/a"}, {"body", "again"}},
      {{"method", "*"}, {"path", "/p"}, {"behaviour", "close_no_answer"}},
  }));
  Client client(Trusting());
  ASSERT_TRUE(client.perform({.url = Url(srv, "/a")}));
  auto r = client.perform({.url = Url(srv, "/a")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "again");
  nlohmann::json rec = srv.record();
  EXPECT_EQ(rec["connections"], 2);
  ASSERT_EQ(rec["requests"].size(), 3u);

  // A POST read by the server and left unanswered is sent exactly once, even
  // with a live pooled connection at hand: it is a failure, not a stale connection.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(client.perform({.url = Url(srv, "/a")}));
    size_t before = srv.record()["requests"].size();
    auto p = client.perform({.method = method, .url = Url(srv, "/p"), .body = "payload"});
    ASSERT_FALSE(p);
    EXPECT_FALSE(p.error().is(kStaleConnection)) << p.error().message();
    nlohmann::json reqs = srv.record()["requests"];
    ASSERT_EQ(reqs.size(), before + 1) << reqs.dump();
    EXPECT_EQ(reqs.back()["method"], method);
    EXPECT_EQ(reqs.back()["body"], "payload");
  }
}

TEST_F(HttpTest, PoolKeepsTwoIdlePerHostAndDropsIdleOnes) {
  auto srv = Serve(nlohmann::json::array({{{"path", "*"}, {"body", "ok"}, {"delay_ms", 300}}}));
  ClientOptions o = Trusting();
  o.idle_timeout = std::chrono::seconds(1);
  Client client(o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (auto r = client.perform({.url = Url(srv, "/p")}); r && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(srv.record()["connections"], 3);

  // Three more in a row: two kept connections serve them, no new one is opened.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.perform({.url = Url(srv, "/p")}));
  EXPECT_EQ(srv.record()["connections"], 3);

  // After the idle limit the connection is gone and a new one is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ASSERT_TRUE(client.perform({.url = Url(srv, "/p")}));
  EXPECT_EQ(srv.record()["connections"], 4);
  EXPECT_EQ(client.handshakes(), 4u);
}

TEST_F(HttpTest, UnixSocketAndStreamedBody) {
  std::string sock = dir_ + "/engine.sock";
  auto srv = Serve(nlohmann::json::array({{{"path", "/v1/stream"}, {"body", std::string(100000, 'z')}}}), "",
                   {"--unix", sock});
  ClientOptions o;
  o.unix_socket = sock;
  Client client(o);
  size_t got = 0;
  auto r = client.perform({.url = "http://localhost/v1/stream", .on_data = [&](std::string_view c) {
                             got += c.size();
                             return true;
                           }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, 100000u);
  EXPECT_TRUE(r->body.empty());

  auto aborted = client.perform({.url = "http://localhost/v1/stream", .on_data = [](std::string_view) {
                                   return false;
                                 }});
  ASSERT_FALSE(aborted);
  EXPECT_NE(aborted.error().message().find("aborted"), std::string::npos);
}

TEST_F(HttpTest, TrustFileIsReadOncePerProcess) {
  auto srv = Serve(kOk);
  // A bundle of this test alone (a unique path: the process keeps what it read).
  const std::string bundle = dir_ + "/trust-once.pem";
  std::filesystem::copy_file(chain_->path("root"), bundle, std::filesystem::copy_options::overwrite_existing);
  ClientOptions o;
  o.ca_bundle = bundle;
  Client first(o);
  auto post = [&](Client& c) { return c.perform({.method = "POST", .url = Url(srv, "/p"), .body = "x"}); };
  auto r = post(first);
  ASSERT_TRUE(r) << r.error().message();

  // The file is gone: connections made afterwards, by this client or another
  // one of the process, still trust what was read at the first handshake.
  std::filesystem::remove(bundle);
  Client second(o);
  for (Client* c : {&first, &second}) {
    auto again = post(*c);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, 200);
  }
  EXPECT_EQ(srv.record()["handshakes"], 3);

  // Several threads handshake at once against the one shared store.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2; ++k) {
        if (auto p = post(i % 2 == 0 ? first : second); p && p->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);

  // A trust file that cannot be read fails the request before anything is sent.
  ClientOptions missing;
  missing.ca_bundle = dir_ + "/no-such-bundle.pem";
  Client refusing(missing);
  size_t before = srv.record()["requests"].size();
  auto bad = refusing.perform({.method = "POST", .url = Url(srv, "/p"), .body = "x"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kTLS)) << bad.error().message();
  EXPECT_NE(bad.error().message().find("no-such-bundle.pem"), std::string::npos) << bad.error().message();
  EXPECT_EQ(srv.record()["requests"].size(), before);
}

TEST(HttpHelpers, MissingExtraBundleFailsEveryRequest) {
  ClientOptions o;
  o.extra_ca_bundle = "/nonexistent/ca.pem";
  Client client(o);
  auto r = client.perform({.url = "https://127.0.0.1:1/"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTLS));
  EXPECT_NE(r.error().message().find("/nonexistent/ca.pem"), std::string::npos);
}

// A token with a line break would inject a header of its own on every
// request it goes with: refused before anything is sent, without the value.
TEST(HttpHelpers, HeadersWithControlCharactersAreRefused) {
  Client client(ClientOptions{});
  struct Case {
    Header header;
    bool refused;
  } cases[] = {
      {{"Authorization", "Bearer tok\r\nX-Injected: 1"}, true},
      {{"Authorization", "Bearer tok\n"}, true},
      {{"Authorization", std::string("Bearer tok\0x", 12)}, true},
      {{"X-Bad\r\nName", "v"}, true},
      {{"Authorization", "Bearer tok\x7f"}, true},
      {{"Authorization", "Bearer tok\twith tab"}, false},
      {{"Authorization", "Bearer caf\xc3\xa9"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.name + ": " + c.header.value);
    // Nothing listens on port 9: an unrefused request fails to connect instead.
    auto r = client.perform({.method = "GET", .url = "http://127.0.0.1:9/", .headers = {c.header}});
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_EQ(m.find("holds a control character; not sent") != std::string::npos, c.refused) << m;
    EXPECT_EQ(m.find("tok"), std::string::npos) << m;
  }
}

TEST(HttpHelpers, BadUrlsNameLibcurlsReason) {
  // The reason comes from libcurl, found at run time (older libcurls lack it).
  for (const char* url : {"http://[::1/", "https://exa mple.com/", "http://host:99999/"}) {
    CURLU* u = curl_url();
    ASSERT_NE(u, nullptr);
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url, 0);
    curl_url_cleanup(u);
    ASSERT_NE(rc, CURLUE_OK) << url;
    auto r = parse_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), std::string("invalid URL: ") + curl_url_strerror(rc)) << url;
  }
}

TEST(HttpHelpers, UrlEscapeAndPinOfGarbage) {
  EXPECT_EQ(url_escape("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
  EXPECT_FALSE(spki_sha256_base64("not a certificate"));
}

}  // namespace
}  // namespace agent::http
