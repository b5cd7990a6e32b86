#include "gpu/visible_devices.h"

#include "util/strings.h"

namespace agent::gpu {

std::vector<std::pair<std::string, std::string>> allDevicesEnv() { return {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}}; }

std::vector<std::pair<std::string, std::string>> visibleDevicesEnv(const std::vector<int>& indices) {
  std::vector<std::string> parts;
  for (int i : indices) parts.push_back(std::to_string(i));
  auto env = allDevicesEnv();
  env.emplace_back("CUDA_VISIBLE_DEVICES", strings::join(parts, ","));
  return env;
}

}  // namespace agent::gpu
