#include "benchmark/inference/scripts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/settings.h"
#include "embedded/inference_scripts.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::inference {
namespace {

constexpr std::string_view kOrder[] = {"vllm_stage_1_check.sh", "vllm_stage_2_install.sh", "vllm_stage_2_check.sh",
                                       "benchmark_lib.sh",      "vllm_serve_nvidia.sh",    "vllm_serve_amd.sh"};

// Inside single quotes of a shell script: a quote ends the string, so it is written as '\''.
std::string singleQuoted(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

}  // namespace

ServingClientSource defaultServingClientSource() {
  return {std::string(config::build().serving_client_repo), std::string(config::build().serving_client_revision)};
}

std::vector<ContainerScript> inferenceScripts(const ServingClientSource& client) {
  std::vector<ContainerScript> out;
  for (std::string_view name : kOrder) {
    auto data = embedded::find(embedded::inference_scripts::files(), name);
    if (!data) continue;
    std::string text(*data);
    strings::replace_all(text, "@SERVING_CLIENT_REPO@", singleQuoted(client.repo));
    strings::replace_all(text, "@SERVING_CLIENT_REVISION@", singleQuoted(client.revision));
    out.push_back({std::string(name), std::move(text)});
  }
  return out;
}

Status writeInferenceScripts(const std::string& dir, const ServingClientSource& client) {
  for (const auto& s : inferenceScripts(client)) {
    std::string path = fs::join(dir, s.name);
    auto st = fs::write_file(path, s.text, 0755);
    // The mode of a new file is cut by the umask; the scripts must be executable for the container.
    if (st && ::chmod(path.c_str(), 0755) != 0) st = fail("chmod {}: {}", path, std::strerror(errno));
    if (!st) return fail(wrapf(st.error(), "failed to write {}: {}", s.name, st.error().message()));
  }
  return {};
}

}  // namespace agent::inference
