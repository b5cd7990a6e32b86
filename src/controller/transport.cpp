#include "controller/transport.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"
#include "util/format.h"
#include "util/go_errors.h"
#include "util/json_decode.h"
#include "util/strings.h"

namespace agent::controller {
namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the
// useful part, except the echo of the input ("; last read: '...'"), which may
// hold a token from the answer and must not reach logs or reports.
std::string jsonErrorText(const std::string& text) {
  std::string out = text;
  if (out.starts_with("[json.exception.")) {
    auto end = out.find("] ");
    if (end != std::string::npos) out = out.substr(end + 2);
  }
  if (auto echo = out.find("; last read:"); echo != std::string::npos) out.resize(echo);
  return out;
}

void addTraceHeader(std::vector<http::Header>& headers) {
  log::Tracker* t = log::tracker();
  if (t == nullptr || !t->TransactionOpen()) return;
  std::string value = t->TraceHeader();
  if (!value.empty()) headers.push_back({"sentry-trace", std::move(value)});
}

Error requestError(const Error& err) {
  if (err.is(http::kBodyRead)) return wrap("API request failed to read response body", err);
  // The text of the inner error names the limit.
  if (err.is(http::kTooLarge)) return wrap("controller answer too large", err);
  return err;
}

Result<http::Response> sendWith(const ClientState& c, const http::Request& req) {
  if (c.Send) return c.Send(req);
  if (!c.Client) return fail("no HTTP client");
  return c.Client->perform(req);
}

Sender senderOf(const ClientState& c) {
  return [&c](const http::Request& r) { return sendWith(c, r); };
}

}  // namespace

Result<Response> decodeResponse(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail("invalid controller response: {}", jsonErrorText(parsed.error().message()));
  const Json& j = *parsed;
  if (auto st = json::decode::notObject(j, "Response"); !st) {
    return fail("invalid controller response: {}", st.error().message());
  }
  auto m = j.find("meta");
  if (m == j.end() || !m->is_object()) return fail("invalid controller response: no meta object in the envelope");

  Response r;
  r.MetaJSON = *m;
  auto st = json::decode::Members(*m, "Response.meta")
                .read("code", r.meta.Code)
                .read("url", r.meta.URL)
                .read("message", r.meta.Message)
                .read("timestamp", r.meta.Timestamp)
                .status();
  if (!st) return std::unexpected(st.error());
  if (auto it = m->find("args"); it != m->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(json::decode::typeError(*it, "Response.meta", "args", "[]interface {}"));
    r.meta.Args = *it;
  }
  if (auto it = m->find("kwargs"); it != m->end()) r.meta.Kwargs = *it;
  if (auto d = j.find("data"); d != j.end()) r.Data = json::dump(*d);
  return r;
}

Result<Json> decodeData(std::string_view raw) {
  if (raw.empty()) return fail("unexpected end of JSON input");
  auto parsed = json::parse(raw);
  if (!parsed) return fail("{}", jsonErrorText(parsed.error().message()));
  return *parsed;
}

Error makeBackendError(long status, const Response& env, std::string raw_body) {
  BackendError detail;
  detail.StatusCode = static_cast<int>(status);
  detail.Meta = env.MetaJSON;
  detail.RawBody = std::move(raw_body);
  return Error(env.meta.Message).with_detail(std::move(detail));
}

Status checkPeerPins(const std::vector<std::string>& der_chain, std::string_view pin) {
  if (der_chain.empty()) return fail("no peer certificates found");
  for (const auto& der : der_chain) {
    auto hash = http::spki_sha256_base64(der);
    if (!hash) continue;
    log::Debug(fmt::format("Certificate SPKI hash: {}", *hash));
    if (!pin.empty() && *hash == pin) {
      log::Debug("Certificate pin validation successful");
      return {};
    }
  }
  log::Debug(fmt::format("Expected pins: {}", fmtx::list(std::vector<std::string>{std::string(pin)})));
  Error err("certificate pin validation failed - no matching SPKI pins found");
  log::Handle(err, log::ErrorLvl, "SPKI pin validation failed");
  return fail(std::move(err));
}

std::shared_ptr<http::Client> CreateHTTPClientWithPinning(std::string pin, std::string extra_ca_bundle) {
  http::ClientOptions o;
  o.extra_ca_bundle = std::move(extra_ca_bundle);
  o.verify_peer = [pin = std::move(pin)](const std::vector<std::string>& ders) { return checkPeerPins(ders, pin); };
  o.max_idle = 10;
  o.max_idle_per_host = 2;
  o.idle_timeout = std::chrono::seconds(30);
  return std::make_shared<http::Client>(std::move(o));
}

std::shared_ptr<http::Client> CreateHTTPClientWithPinning() {
  const auto& b = config::build();
  // The extra bundle is empty in production builds by construction (see config/CMakeLists.txt).
  return CreateHTTPClientWithPinning(std::string(b.cert_pin), std::string(b.extra_ca_bundle));
}

std::chrono::seconds clientTimeout(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  std::optional<Error> err;
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    err = Error(goerrors::strconvError("Atoi", text, goerrors::NumError::Syntax));
  } else if (ec == std::errc::result_out_of_range || v > 365LL * 24 * 3600) {
    err = Error(goerrors::strconvError("Atoi", text, goerrors::NumError::Range));
  } else if (v <= 0) {
    // A limit of zero or less would mean no limit at all: a hung controller would hang the agent.
    err = Error(fmt::format("time limit must be positive, got {}", fmtx::quote(text)));
  }
  if (err) {
    log::Handle(*err, log::ErrorLvl, "failed to set client timeout, defaulting to 30s");
    return std::chrono::seconds(30);
  }
  return std::chrono::seconds(v);
}

std::string resolveURL(const ClientState& c, const std::string& path) {
  if (path.starts_with("http://") || path.starts_with("https://")) {
    auto scheme_end = path.find("://") + 3;
    std::string_view rest = std::string_view(path).substr(scheme_end);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    bool bad = host.empty() || path.find_first_of(" \t\r\n") != std::string::npos;
    if (bad) log::Handle(Error(fmt::format("parse {}: invalid URL", fmtx::quote(path))), log::ErrorLvl,
                         fmt::format("invalid URL {}", path));
    return path;
  }
  return c.Endpoint + path;
}

bool isUnsolicitedIdleErr(const Error& err) {
  std::string t = strings::to_lower(err.message());
  return t.find("unsolicited response") != std::string::npos && t.find("idle") != std::string::npos &&
         t.find("http") != std::string::npos;
}

Result<http::Response> doRequestWithRetry(const Sender& send, http::Request request) {
  auto first = send(request);
  if (first) return first;
  const bool unsolicited = isUnsolicitedIdleErr(first.error());
  // libcurl's form of a stale connection: the pooled connection died before any
  // answer byte, possibly after the request went out.
  const bool stale = first.error().is(http::kStaleConnection);
  if (!unsolicited && !stale) return first;
  if (stale && request.method != "GET" && request.method != "HEAD") {
    // A task created or a result submitted twice is worse than one failed request.
    log::Debug(fmt::format("Not retrying {} request: it may have reached the server", request.method));
    return first;
  }
  // Request bodies are held in memory, so the request can be sent again.
  log::Debug("Retrying request after unsolicited idle response");
  request.fresh_connection = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return send(request);
}

Result<Response> sendGetRequestBackend(ClientState& c, const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.url = resolveURL(c, path);
  req.timeout = c.Timeout;
  req.max_body = c.MaxAnswerBytes;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + c.APIKey}};
  addTraceHeader(req.headers);

  auto resp = doRequestWithRetry(senderOf(c), std::move(req));
  if (!resp) return fail(requestError(resp.error()));
  auto env = decodeResponse(resp->body);
  if (!env) return fail(env.error());
  if (resp->status != 200) return fail(makeBackendError(resp->status, *env, std::move(resp->body)));
  return env;
}

Status sendPostRequestBackend(ClientState& c, const std::string& path, const Json& body, const DataTarget& target) {
  // Encoding never fails here: invalid UTF-8 is replaced and non-finite numbers become null.
  std::string payload = json::dump(body);

  http::Request req;
  req.method = "POST";
  req.url = resolveURL(c, path);
  req.timeout = c.Timeout;
  req.max_body = c.MaxAnswerBytes;
  req.body = std::move(payload);
  req.headers = {{"Content-Type", "application/json"}};
  if (!c.APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + c.APIKey});
  addTraceHeader(req.headers);

  auto resp = doRequestWithRetry(senderOf(c), std::move(req));
  if (!resp) return fail(requestError(resp.error()));
  auto env = decodeResponse(resp->body);
  if (!env) return fail(env.error());
  if ((resp->status != 200 && resp->status != 201) || env->meta.Code != 0) {
    return fail(makeBackendError(resp->status, *env, std::move(resp->body)));
  }
  if (target) {
    if (auto s = target(env->Data); !s) return s;
  }
  return {};
}

Status sendPutRequestWithClient(const Sender& send, const std::string& url, const Json& value,
                                std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "PUT";
  req.url = url;
  req.timeout = timeout;
  req.max_body = kMaxControllerAnswer;  // the answer is not looked at, only kept from growing
  req.body = json::dump(value);
  auto resp = doRequestWithRetry(send, std::move(req));
  if (!resp) {
    log::Handle(resp.error(), log::ErrorLvl, "failed to send PUT request");
    return fail(resp.error());
  }
  return {};
}

ResultMap sanitizeValue(const ResultMap& v) {
  if (v.is_object()) return sanitizeForSQLInjectionCheck(v);
  if (v.is_array()) {
    ResultMap out = ResultMap::array();
    for (const auto& e : v) out.push_back(sanitizeValue(e));
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      out.push_back(s[i]);
      if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-') ++i;  // "--" -> "-", left to right
    }
    return out;
  }
  return v;
}

// The controller's SQL-injection filter refuses a result holding "--" (an SQL
// comment marker), so results lose their double hyphens before they go out.
ResultMap sanitizeForSQLInjectionCheck(const ResultMap& obj) {
  if (!obj.is_object()) return obj;  // absent (null) stays absent
  ResultMap out = ResultMap::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = sanitizeValue(it.value());
  return out;
}

bool shouldUsePinning(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos || p == 0) return false;
  std::string_view rest = std::string_view(url).substr(p + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  std::string h = strings::to_lower(host);
  if (h.empty()) return false;
  const std::string domain(kMakerDomain);
  return h == domain || h.ends_with("." + domain);
}

void handleTLSError(const Error& err, const std::string& endpoint, const std::string& operation) {
  if (err.message().find("tls: failed to verify certificate") == std::string::npos) {
    log::Handle(err, log::Critical, fmt::format("Failed to {}", operation));
    return;
  }
  std::string msg;
  if (shouldUsePinning(endpoint)) {
    msg = fmt::format(
        "TLS certificate verification failed for {}. This could be due to:\n"
        "1. Certificate pinning validation failure - server certificate doesn't match expected SPKI pins\n"
        "2. Server certificate renewed with different key\n"
        "3. Network proxy/MITM interference\n"
        "4. DNS hijacking or man-in-the-middle attack\n"
        "Original error: {}",
        operation, err.message());
  } else {
    msg = fmt::format(
        "TLS certificate verification failed for {}. This could be due to:\n"
        "1. Invalid or expired server certificate\n"
        "2. Network connectivity issues\n"
        "3. Proxy/firewall blocking connection\n"
        "4. System clock/time synchronization issues\n"
        "Original error: {}",
        operation, err.message());
  }
  log::Handle(err, log::Critical, msg);
}

}  // namespace agent::controller
