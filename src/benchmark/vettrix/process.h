#pragma once
// The audit's outside programs: the checks a program found on disk passes
// before it runs, the memory tester's command line, its output read line by
// line while it runs, and the short Python programs between the two passes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace agent::vettrix {

// The agent's interpreter when it exists, else python3 or python on the
// search path; "python interpreter not found" otherwise.
Result<std::string> pythonBin();

// The absolute path of a program found on disk, after checking that its base
// name is `expected_name` and that it is a regular file (not a symbolic link)
// with an execute bit.
Result<std::string> sanitizeExecutablePath(std::string_view path, std::string_view expected_name,
                                           std::string_view label);

// The memory tester's argument list, checked flag by flag.
Status validateCudaMemtestArgs(const std::vector<std::string>& args);
// The configured path, or cuda_memtest from the search path, sanitized.
Result<std::string> resolveCudaMemtestBinaryPath(std::string_view path);
// argv for the tester at `configured_path` (or from the search path).
Result<std::vector<std::string>> buildCudaMemtestCommand(std::string_view configured_path,
                                                         const std::vector<std::string>& args);

// What one tester run left behind.
struct CaptureOutcome {
  std::string output;                    // every line of both streams, "\n"-terminated, in arrival order
  std::optional<proc::Outcome> outcome;  // how the process ended (none when it could not start)
  std::optional<Error> capture_error;    // start or reading failure
};
// Runs argv in its own process group, handing every line to on_line as it
// arrives. A line longer than 1 MiB ends the reading of its stream with a
// capture error. The time limit (zero: none) kills the whole group.
CaptureOutcome captureCommandOutputRealtime(const std::vector<std::string>& argv,
                                            const std::function<void(std::string_view)>& on_line,
                                            std::chrono::milliseconds limit,
                                            std::vector<std::pair<std::string, std::string>> env = {});
// The environment that makes CUDA device ordinals the physical GPU indices
// nvidia-smi uses: every one of `physical_gpus` visible, in PCI bus order.
// Set for the tester, whose --device is an ordinal, so that GPU 2 of a host
// whose CUDA_VISIBLE_DEVICES is "2,3" is tested as GPU 2.
std::vector<std::pair<std::string, std::string>> physicalOrdinalsEnv(int64_t physical_gpus);

// Empties the CUDA allocator state of one GPU in a short Python process.
Status runPythonCUDACleanup(int gpu_index);
// A randomized allocate/release churn on one GPU in a short Python process.
Status runAllocationChurn(int gpu_index, int64_t total_mb, int operations);
// The program texts the two run (tests check their placeholders).
std::string_view cudaCleanupScript();
std::string_view allocationChurnScript();

// The tester's version from `cuda_memtest --version`, or empty.
std::string queryCudaMemtestVersion(std::string_view configured_path);

}  // namespace agent::vettrix
