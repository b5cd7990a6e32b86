#include "gpu/accelerator.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/format.h"
#include "util/go_errors.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::gpu {

void to_json(Json& j, const GPUInfo& info) {
  j = Json::object();
  j["gpu_name"] = info.GPUName;
  j["gpu_family"] = info.GPUFamily;
  j["arch"] = info.Arch;
  j["host_lib_path"] = info.HostLibPath;
  json::omitEmpty(j, "host_runtime_version", info.HostRuntimeVersion);
  json::omitEmpty(j, "container_runtime_version", info.ContainerRuntimeVersion);
}

Result<std::unique_ptr<Accelerator>> NewAccelerator() { return NewAccelerator(config::settings().GPUEnv); }

Result<std::unique_ptr<Accelerator>> NewAccelerator(config::GPUEnvType env) {
  switch (env) {
    case config::GPUEnvType::Nvidia: return std::make_unique<NvidiaBackend>();
    case config::GPUEnvType::AMD: return std::make_unique<AMDBackend>();
    default: break;
  }
  return fail("no Accelerator registered for GPU environment {}; implement Accelerator and add a case to NewAccelerator()",
              fmtx::quote(config::to_string(env)));
}

std::string imageRef(std::string_view repository, std::string_view tag) {
  std::string_view host = config::build().image_registry;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty()) return fmt::format("{}:{}", repository, tag);
  return fmt::format("{}/{}:{}", host, repository, tag);
}

Result<int> countNvidiaGPUs() {
  auto out = vendortools::runNvidiaSMI({"--query-gpu=name", "--format=csv,noheader"});
  if (!out) return fail(out.error());
  // One name per line; no line at all is no GPU.
  int count = 0;
  for (const auto& line : strings::split(*out, "\n")) {
    if (!strings::trim(line).empty()) ++count;
  }
  return count;
}

namespace {

int nvidiaNamedGPUs() {
  auto count = countNvidiaGPUs();
  if (!count) {
    log::Error(fmt::format("Failed to get NVIDIA GPU count: {}", count.error().message()));
    return 0;
  }
  return *count;
}

int amdListedGPUs() {
  auto out = vendortools::runAMDSMIOnce({"list", "--json"}, vendortools::kToolTimeout, proc::Capture::Separate);
  if (!out) {
    log::Error(fmt::format("Failed to execute amd-smi: {}", out.error().message()));
    return 0;
  }
  auto parsed = json::parse(*out);
  if (!parsed || !parsed->is_array()) {
    std::string why =
        parsed ? goerrors::unmarshalValue(goerrors::kind(*parsed), "[]interface {}") : parsed.error().message();
    log::Error(fmt::format("Failed to parse amd-smi output: {}", why));
    return 0;
  }
  return static_cast<int>(parsed->size());
}

}  // namespace

int getGPUCount() {
  switch (config::settings().GPUEnv) {
    case config::GPUEnvType::NoGPU:
      log::Error("No GPU environment detected");
      return 0;
    case config::GPUEnvType::Nvidia: return nvidiaNamedGPUs();
    case config::GPUEnvType::AMD: return amdListedGPUs();
  }
  log::Error(fmt::format("Unknown GPU environment: {}", config::to_string(config::settings().GPUEnv)));
  return 1;
}

}  // namespace agent::gpu
