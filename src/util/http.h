#pragma once
// The one HTTP client of the agent, on libcurl.
//
// TLS 1.3 as the floor, chain and host-name verification with partial chains
// refused, an optional check over the verified chain run after every handshake, overall time limits, a pool of reusable connections,
// proxy settings from the environment, Unix sockets and streamed bodies.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::http {

// Error kinds.
inline constexpr std::string_view kTimeout = "http timeout";
inline constexpr std::string_view kTLS = "tls failure";
inline constexpr std::string_view kConnect = "connection failure";
// A request on a reused pooled connection that failed before any response byte.
inline constexpr std::string_view kStaleConnection = "stale pooled connection";
// The answer's head arrived but its body could not be read to the end.
inline constexpr std::string_view kBodyRead = "response body read failure";
// Request::cancelled asked to stop.
inline constexpr std::string_view kCancelled = "request cancelled";
// The answer's body is longer than the request allowed (Request::max_body).
inline constexpr std::string_view kTooLarge = "response too large";

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Overall limit for the whole exchange; zero means none.
  std::chrono::milliseconds timeout{30000};
  // Streams the response body instead of collecting it; return false to abort.
  std::function<bool(std::string_view chunk)> on_data;
  // With on_data: the body of an answer with status 400 or above is collected
  // in Response::body instead of streamed.
  bool collect_error_bodies = false;
  // Polled while the exchange runs (also while nothing arrives, at least once
  // a second); returning true aborts it with kind kCancelled.
  std::function<bool()> cancelled;
  // Collected bodies longer than this fail the request (kind kTooLarge) as soon
  // as the limit is passed; zero means no limit. Streamed bodies are the reader's.
  size_t max_body = 0;
  // Opens a new connection for this exchange and closes it afterwards (no pool).
  // Requests other than GET and HEAD always do: they are sent at most once.
  bool fresh_connection = false;
  // Follows up to 10 redirects (http and https only). Off by default.
  bool follow_redirects = false;
  // Size of the receive buffer for this exchange (libcurl's default when
  // zero); large streamed bodies take fewer, larger reads with a bigger one.
  size_t receive_buffer = 0;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response
  std::string body;             // empty when on_data consumed it

  // Case-insensitive header lookup.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  // Trust: empty ca_bundle means the system store; extra_ca_bundle is added to it.
  std::string ca_bundle;
  std::string extra_ca_bundle;
  bool verify = true;
  // Called during every handshake, after the chain was verified and before any
  // request byte is sent, with the DER certificates of the verified chain, leaf
  // first up to the trust anchor (the leaf alone when `verify` is off); extra
  // certificates the server sent that are not on that path are not shown. An
  // error fails the request (kind kTLS; the text carries the error's).
  // TLS sessions are never resumed, so every connection runs this check.
  std::function<Status(const std::vector<std::string>& der_chain)> verify_peer;
  // Talk HTTP over this Unix socket instead of TCP.
  std::string unix_socket;
  bool proxy_from_env = true;
  size_t max_idle = 10;
  size_t max_idle_per_host = 2;
  std::chrono::seconds idle_timeout{30};
  std::string user_agent;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Thread-safe. HTTP status codes are not errors: inspect Response::status.
  Result<Response> perform(const Request& request);

  // TLS handshakes made so far (connection reuse shows as fewer handshakes than requests).
  size_t handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The parts of an absolute URL as libcurl reads it (the reader requests use);
// the port is empty unless the URL names one. Host names come back lower-cased.
struct UrlParts {
  std::string scheme;
  std::string user;  // user and password, when the URL carries any
  std::string host;
  std::string port;
  std::string path;
};
Result<UrlParts> parse_url(std::string_view url);

// Percent-encoding for query values.
std::string url_escape(std::string_view s);

// Standard base64 of the SHA-256 of a DER certificate's SubjectPublicKeyInfo
// (the usual public-key pin, 44 characters).
Result<std::string> spki_sha256_base64(std::string_view der_certificate);

}  // namespace agent::http
