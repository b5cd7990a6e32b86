#pragma once
// Which GPUs a child process sees.

#include <string>
#include <utility>
#include <vector>

namespace agent::gpu {

// The environment that makes a CUDA child see exactly `indices`, numbered as
// nvidia-smi numbers them: CUDA's own order is fastest first, nvidia-smi's is
// the PCI bus order, so the order is named along with the list.
std::vector<std::pair<std::string, std::string>> visibleDevicesEnv(const std::vector<int>& indices);

// The environment that makes a CUDA child number the GPUs it sees (all of them,
// or those an inherited CUDA_VISIBLE_DEVICES names) as nvidia-smi does.
std::vector<std::pair<std::string, std::string>> allDevicesEnv();

}  // namespace agent::gpu
