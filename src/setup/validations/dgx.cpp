#include "setup/validations/dgx.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "containers/containers.h"
#include "log/log.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::validations {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoginTimeout = 2min;
constexpr auto kHubTimeout = 10s;

// The reason phrase of a status code, as the status line of a response reads.
std::string status_text(long code) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"},          {400, "Bad Request"},           {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},             {408, "Request Timeout"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"},   {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : kReasons) {
    if (c == code) return fmt::format("{} {}", code, text);
  }
  return std::to_string(code);
}

// A secret never leaves in an error text, even when a tool echoes it back.
std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "[REDACTED]");
    pos += 10;
  }
  return text;
}

}  // namespace

Addresses& addresses() {
  static Addresses a;
  return a;
}

Status ValidateContainerDependencies() {
  if (proc::look_path("podman").empty()) {
    return fail(
        "Podman is required to run DGX benchmarks but we couldn't find it in your PATH. Please install Podman and "
        "ensure it is available before retrying.\nInstallation guide: {}",
        addresses().podman_install_guide);
  }
  if (proc::look_path("sudo").empty()) {
    return fail(
        "sudo is required to run DGX benchmarks but we couldn't find it in your PATH. Please ensure sudo is "
        "installed and available before retrying.");
  }
  return {};
}

Status ValidateDGXBenchmark(const std::string& benchmark_id) {
  if (auto st = ValidateContainerDependencies(); !st) return st;
  if (benchmark_id == "llama3_ft_single") {
    log::Info("Validating HuggingFace token...");
    std::string token = proc::getenv_or_empty("HF_TOKEN");
    if (token.empty()) {
      return fail(
          "HuggingFace token not found. Please run the following command to set it:\n\nexport "
          "HF_TOKEN=your_token_here\n\nIf you don't have one, you can refer to {} and create a new token.",
          addresses().hub_login);
    }
    return ValidateHuggingFaceToken(token);
  }
  if (benchmark_id == "llama3_inf_single") {
    log::Info("Validating NGC API Key...");
    std::string key = proc::getenv_or_empty("NGC_API_KEY");
    if (key.empty()) {
      return fail(
          "NGC API Key not found. Please run the following command to set it:\n\nexport "
          "NGC_API_KEY=your_api_key_here\n\nIf you don't have one, you can refer to {} and create a new API key.",
          addresses().ngc_signin);
    }
    return ValidateNGCApiKey(key);
  }
  return {};
}

Status ValidateNGCApiKey(const std::string& key) {
  auto st = ValidateContainerLogin("podman", key);
  if (st) return {};
  if (st.error().is(proc::kNotFound)) return st;
  return fail(
      "NGC API Key validation failed: The provided NGC API Key is not valid. Please refer to {} to get the right "
      "one.",
      addresses().ngc_signin);
}

Status ValidateContainerLogin(const std::string& tool, const std::string& password) {
  // The credentials land only in this private directory, never in the user's
  // container configuration; the directory goes with the TempDir on every way out.
  auto dir = fs::TempDir::create("auth-check-");
  if (!dir) return fail(dir.error());

  auto r = containers::checkRegistryLoginAsRoot(tool, addresses().ngc_registry, "$oauthtoken", password,
                                                fs::join(dir->path(), "auth.json"), kLoginTimeout);
  if (r) return {};

  const Error& err = r.error();
  if (err.is(proc::kNotFound)) {
    return fail(Error(fmt::format("{} not found, please install it and make sure it's in your PATH", fmtx::quote(tool)),
                      err));
  }
  std::string output;
  if (const auto* detail = err.find<proc::ExitDetail>()) output = detail->outcome.out + detail->outcome.err;
  output = redact(std::string(strings::trim(output)), password);
  if (!output.empty()) return fail("{} login failed: {}", tool, output);
  return fail(wrapf(err, "{} login failed: {}", tool, redact(err.message(), password)));
}

Status ValidateHuggingFaceToken(const std::string& token) {
  http::Client client;
  http::Request req;
  req.method = "GET";
  req.url = addresses().hub_api + "/api/whoami-v2";
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.timeout = kHubTimeout;
  auto resp = client.perform(req);
  if (!resp) return fail(resp.error());
  if (resp->status == 200) return {};
  if (resp->status == 401 || resp->status == 403) {
    return fail("The provided HuggingFace token is not valid. Please refer to {} and create a new one.",
                addresses().hub_login);
  }
  log::Error(fmt::format("HuggingFace API returned an unexpected status: {}", status_text(resp->status)));
  return fail(
      "We couldn't validate your HuggingFace token due to an error on HuggingFace's side. Please try again later.");
}

}  // namespace agent::validations
