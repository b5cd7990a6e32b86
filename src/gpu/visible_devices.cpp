#include "gpu/visible_devices.h"

#include "util/strings.h"

namespace agent::gpu {

std::vector<std::pair<std::string, std::string>> visibleDevicesEnv(const std::vector<int>& indices) {
  std::vector<std::string> parts;
  for (int i : indices) parts.push_back(std::to_string(i));
  return {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", strings::join(parts, ",")}};
}

}  // namespace agent::gpu
