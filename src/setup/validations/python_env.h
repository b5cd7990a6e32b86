#pragma once
// The agent's Python: interpreter path checks, the virtual environment and the
// packages the measurement scripts import.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace agent::validations {

// Interpreter path check. Strict: absolute and already normalised as well.
Status validateExecutablePath(const std::string& path, bool strict);

// The venv's interpreter (dir/bin/python) is usable.
Status ValidateVenv(const std::string& venv_dir);

struct dependenciesType {
  std::string importName;
  std::string packageName;  // the requirement line installed when missing
};
// The packages checked for the detected GPU vendor.
std::vector<dependenciesType> dependenciesFor();

struct DependencyCheck {
  std::vector<std::string> missing;  // requirement lines
  std::optional<Error> error;
};
// Imports each package with the interpreter; with repair, also requires the
// installed torch not to target a newer CUDA than the driver.
DependencyCheck ValidateDependencies(const std::string& interpreter, bool repair);

Status validateTorchCUDACompatibility(const std::string& interpreter);
// CUDA runtime of the installed torch as a lane: 12.8 -> 128.
Result<int64_t> installedTorchCUDALane(const std::string& interpreter);

}  // namespace agent::validations
