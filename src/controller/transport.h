#pragma once
// The controller transport: the pinned HTTPS client, URLs, the agent's headers,
// the response envelope and its status rules, the single retry after a stale
// pooled connection, result sanitising and the TLS failure explanation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/backend_comm.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"

namespace agent::controller {

// The maker's own domain: controllers below it are the pinned ones.
inline constexpr std::string_view kMakerDomain = "quellix.ai";

// The largest controller answer read; a longer one fails the request with a
// clear error instead of growing the agent without bound.
inline constexpr size_t kMaxControllerAnswer = 16u << 20;

// The status block of every controller answer.
struct Meta {
  int64_t Code = 0;
  std::string URL;
  std::string Message;
  Json Timestamp;
  Json Args = Json::array();
  Json Kwargs;
};

// The response envelope: `meta` decoded, `data` kept as raw JSON text
// (empty when the answer had no `data`).
struct Response {
  Meta meta;
  Json MetaJSON = Json::object();
  std::string Data;
};

// Decodes an answer body as an envelope. A body that is not JSON, not an
// object, or has no `meta` object is an error; so is a member of the wrong type.
Result<Response> decodeResponse(std::string_view body);

// Decodes the raw `data` of an envelope (empty text: "unexpected end of JSON input").
Result<Json> decodeData(std::string_view raw);

// Sends one request; the seam the tests replace.
using Sender = std::function<Result<http::Response>(const http::Request&)>;

// What the transport needs of a client: its connection, key and base URL.
struct ClientState {
  std::shared_ptr<http::Client> Client;
  std::string APIKey;
  std::string Endpoint;
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  size_t MaxAnswerBytes = kMaxControllerAnswer;
  Sender Send;  // when empty, Client->perform
};

// The pin check run during every handshake: accepts the connection when the
// SPKI pin of any certificate of the verified chain (leaf up to the trust
// anchor, as the HTTP client hands it over) equals `pin`.
Status checkPeerPins(const std::vector<std::string>& der_chain, std::string_view pin);

// The controller client: TLS 1.3 floor, normal verification, the pin check
// with config::build().cert_pin, and the test CA bundle of test builds.
std::shared_ptr<http::Client> CreateHTTPClientWithPinning();
std::shared_ptr<http::Client> CreateHTTPClientWithPinning(std::string pin, std::string extra_ca_bundle);

// The per-request limit from HTTPTimeoutSeconds: a positive whole number of
// seconds, else 30 s (reported).
std::chrono::seconds clientTimeout(const std::string& seconds_text);

std::string resolveURL(const ClientState& c, const std::string& path);

// GET: status other than 200 is a BackendError; the meta code is not looked at.
Result<Response> sendGetRequestBackend(ClientState& c, const std::string& path);

// POST: status other than 200/201 or a non-zero meta code is a BackendError.
// `target`, when given, decodes the answer's raw `data`.
using DataTarget = std::function<Status(std::string_view raw_data)>;
Status sendPostRequestBackend(ClientState& c, const std::string& path, const Json& body,
                              const DataTarget& target = {});

// PUT of a JSON value with no extra headers through `send`; the status is not examined.
Status sendPutRequestWithClient(const Sender& send, const std::string& url, const Json& value,
                                std::chrono::milliseconds timeout);

// Sends once; after a stale pooled connection sends once more on a fresh one,
// but only a GET or HEAD: any other request may already have reached the
// server and is never sent twice.
Result<http::Response> doRequestWithRetry(const Sender& send, http::Request request);
bool isUnsolicitedIdleErr(const Error& err);

ResultMap sanitizeForSQLInjectionCheck(const ResultMap& obj);
ResultMap sanitizeValue(const ResultMap& v);

bool shouldUsePinning(const std::string& url);
void handleTLSError(const Error& err, const std::string& endpoint, const std::string& operation);

// The error of a controller-side failure: text = the meta's message.
Error makeBackendError(long status, const Response& env, std::string raw_body);

}  // namespace agent::controller
