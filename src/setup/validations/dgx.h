#pragma once
// Checks the DGX recipes need before a job may start: the container tools,
// registry credentials (NGC) and the Hugging Face token.

#include <string>

#include "config/dgx_settings.h"

#include "util/error.h"

namespace agent::validations {

// Addresses the checks use or name in their messages. Process settings with
// the public services as defaults; tests point the hub at a loopback server.
struct Addresses {
  std::string hub_api = "https://huggingface.co";
  std::string hub_login = "https://huggingface.co/login";
  std::string ngc_signin = "https://ngc.nvidia.com/signin";
  std::string ngc_registry = std::string(config::ngcRegistry());
  std::string podman_install_guide = "https://podman.io/docs/installation";
};
Addresses& addresses();

// Podman and sudo on the search path.
Status ValidateContainerDependencies();

// Called for "llama3_ft_single" and "llama3_inf_single"; success means the
// benchmark may run. Other ids always pass.
Status ValidateDGXBenchmark(const std::string& benchmark_id);

Status ValidateNGCApiKey(const std::string& key);

// `sudo -n <tool> login <registry> --username $oauthtoken --password-stdin
// --authfile <temp>/auth.json`. The password travels on standard input only;
// the temporary auth file is removed on every way out.
Status ValidateContainerLogin(const std::string& tool, const std::string& password);

// GET <hub>/api/whoami-v2 with the token as bearer (10 s limit).
Status ValidateHuggingFaceToken(const std::string& token);

}  // namespace agent::validations
