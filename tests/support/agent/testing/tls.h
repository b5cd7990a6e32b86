#pragma once
// Generated certificate chains and the scriptable loopback servers of
// tests/fakes/tls (server.py) or any Python fake built on it (the fake
// controller, ...).
//
//   agent::testing::TlsWorkspace tls("http_test");     // temporary folder + certs.py chain
//   auto srv = tls.serve(routes);                      // server.py presenting "server"
//   srv.port(); srv.record();   // {"connections", "handshakes", "requests": [...]}
//
// A server prints "READY <port>" when listening; start() waits for that line
// (20 s at most) and the destructor stops the server (SIGTERM, then SIGKILL).

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// The file's JSON, or a discarded value when it is missing or not JSON.
nlohmann::json readJsonFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Runs a command to completion (its standard output discarded); returns its exit status (-1 on spawn failure).
int runCommand(const std::vector<std::string>& argv);

struct TestChain {
  std::string dir;
  nlohmann::json manifest;
  std::string path(const std::string& key) const { return manifest.at(key).get<std::string>(); }
  std::string pin(const std::string& which) const { return manifest.at("pins").at(which).get<std::string>(); }
};

// root -> intermediate -> leaf (localhost, 127.0.0.1) plus expired, wrong-host and
// untrusted variants; see certs.py for the file names. With `ca_dir`, the root
// and intermediate kept there are reused (made there the first time).
TestChain makeTestChain(const std::string& dir, const std::string& ca_dir = {});

class PyServer {
 public:
  PyServer() = default;
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;
  PyServer(PyServer&& o) noexcept { *this = std::move(o); }
  PyServer& operator=(PyServer&& o) noexcept;
  ~PyServer() { stop(); }

  // argv after the interpreter: the script and its arguments. `record` is the
  // record file the script was told to write (for record()).
  static PyServer start(std::vector<std::string> script_and_args, std::string record = {});

  int port() const { return port_; }
  nlohmann::json record() const { return readJsonFile(record_); }
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string record_;
};

// A temporary folder holding one certificate chain, kept while the workspace
// lives (typically a whole test suite), with the local HTTPS servers started
// from it: their route, script and record files are written there too.
class TlsWorkspace {
 public:
  // `name` prefixes the temporary folder (/tmp/<name>.XXXXXX).
  explicit TlsWorkspace(const std::string& name);
  ~TlsWorkspace();
  TlsWorkspace(const TlsWorkspace&) = delete;
  TlsWorkspace& operator=(const TlsWorkspace&) = delete;

  const std::string& dir() const { return dir_; }
  const TestChain& chain() const { return chain_; }

  // server.py answering `routes`, presenting the chain's certificate `cert`
  // ("" for plain HTTP); `extra` arguments follow.
  PyServer serve(const nlohmann::json& routes, const std::string& cert = "server",
                 const std::vector<std::string>& extra = {});
  // The fake controller (tests/fakes/controller) running `script` over HTTPS with the chain's "server" certificate.
  PyServer controller(const nlohmann::json& script, const std::vector<std::string>& extra = {});

 private:
  // A fresh numbered file name: <dir>/<stem><n>.json
  std::string nextFile(const std::string& stem);

  std::string dir_;
  TestChain chain_;
  int counter_ = 0;
};

}  // namespace agent::testing
