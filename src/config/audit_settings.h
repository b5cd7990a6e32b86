#pragma once
// Build settings of the GPU audit, fixed into the executable beside the others
// (kept apart so that changing them rebuilds only the audit).

#include <cstdint>

namespace agent::config {

// Time limit of one cuda_memtest pass, in seconds per GiB of the GPU's memory.
int64_t memtestTimeoutSecondsPerGiB();

}  // namespace agent::config
