#pragma once
// The recording error-tracker endpoint (tests/fakes/sentry) run as a child
// process, and the independent envelope check through the JavaScript SDK.

#include <string>
#include <vector>

#include <sys/types.h>

#include "util/json.h"

namespace agent::log::testing {

class FakeSentry {
 public:
  // Extra arguments: "--status", "429", "--retry-after", "60", "--hang".
  explicit FakeSentry(std::vector<std::string> args = {});
  ~FakeSentry();
  int port() const { return port_; }
  // A DSN for this endpoint: http://<key>@127.0.0.1:<port><prefix>/42
  std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef", const std::string& prefix = "") const;
  // What the endpoint received, each request as parsed by the JavaScript SDK:
  // {"path", "headers", "envelope": [header, [[itemHeader, payload], ...]]}.
  std::vector<Json> parsed_requests() const;
  size_t request_count() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string record_;
};

// Runs the JavaScript SDK's DSN parser: one object per DSN.
std::vector<Json> js_parse_dsns(const std::vector<std::string>& dsns);

// A port on loopback where nothing listens.
int closed_port();

}  // namespace agent::log::testing
