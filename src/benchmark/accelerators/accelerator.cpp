#include "benchmark/accelerators/accelerator.h"

#include <fmt/format.h>

#include "util/format.h"

namespace agent::accelerators {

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

}  // namespace agent::accelerators
