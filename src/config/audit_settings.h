#pragma once
// Build settings of the GPU audit, fixed into the executable beside the others
// (kept apart so that changing them rebuilds only the audit).

#include <cstdint>
#include <string_view>

namespace agent::config {

// Time limit of one cuda_memtest pass, in seconds per GiB of the GPU's memory.
int64_t memtestTimeoutSecondsPerGiB();

// When not 0: the time limit of every DCGM diagnostics phase, in seconds, in
// place of the phase's own.
int64_t dcgmPhaseTimeoutSeconds();

// The git repository the cuda_memtest installer clones, and the commit it
// builds (40 hex digits).
std::string_view cudaMemtestRepo();
std::string_view cudaMemtestRevision();

}  // namespace agent::config
