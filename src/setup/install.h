#pragma once
// Carrying uv, creating the virtual environment and installing a requirement
// lane into it; choosing the lane file for the machine's CUDA or ROCm release.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace agent::setup {

// --- uv ---

// The uv executable this build carries, if any (build setting AGENT_UV_PATH).
std::optional<std::string_view> carriedUv();
// Writes the carried uv to base/uv/uv (0755) unless something is already there.
Status extractUv();
// The same with the given carried bytes (nullopt: a build without uv).
Status extractUvFrom(std::optional<std::string_view> carried);
// A command for uv with its install and cache directories under the base, under a time limit.
proc::Options uvCmd(const std::string& executable, std::vector<std::string> args,
                    std::chrono::milliseconds timeout = std::chrono::hours(2),
                    proc::Capture capture = proc::Capture::Separate);

Status installVenv();
// Installs the machine's whole lane when anything is missing.
Status installDependencies(const std::vector<std::string>& missing);
Status installDependenciesForRuntime(const std::string& label, const std::function<Result<std::string>()>& detect,
                                     const std::function<Result<std::string>(const std::string&)>& resolve,
                                     const std::function<std::string(const std::string&)>& message);
Status installRequirementsFromPath(const std::string& path);

// --- requirement lanes ---

Result<std::string> resolveCudaRequirementsPath(const std::string& lane);
Result<std::string> resolveAMDRequirementsPath(const std::string& rocm_version);
// "requirements.amd620.txt" for "6.2"; the runtime-version parser's errors.
Result<std::string> amdRequirementsFilename(const std::string& rocm_version);
// The release a ROCm version text names: "6.4.4-129" -> "6.4.4" (the version
// file's build number dropped), trimmed.
std::string rocmReleaseVersion(std::string_view version);
// A compiled-in lane of the version's own major.minor series, for a release
// without a lane of its own: the nearest older patch release's
// ("6.4.4" -> requirements.amd641.txt), else the nearest newer one's
// ("6.4.0" -> requirements.amd641.txt, older false); none when the series has
// no lane or the version does not parse.
struct SeriesLane {
  std::string file_name;
  int64_t lane = 0;
  bool older = true;
};
std::optional<SeriesLane> seriesAMDLane(const std::string& rocm_version);
Result<std::string> requirementsFilenameFromRuntime(const std::string& version, const std::string& kind,
                                                    const std::function<Result<int64_t>(const std::string&)>& lane);
// Looks the file up in the override directory (outside "prod"), then in a
// source checkout near the working directory or the executable, and falls back
// to writing out the compiled-in copy.
Result<std::string> resolveLaneRequirementsPath(const std::string& file_name, const std::string& override_var,
                                                const std::string& kind);
Result<std::string> writeEmbeddedLaneRequirementFile(const std::string& file_name, const std::string& kind);

}  // namespace agent::setup
