#pragma once
// The steps of the environment check, exposed for tests.

#include <string>

#include "controller/backend_comm.h"
#include "util/error.h"

namespace agent::setup {

// Detects the GPU vendor into GPUEnv ("No GPU detected (CPU-Only)" when none).
Status setGpuEnvironment();
// Vendor prerequisites of the detected GPUEnv (the AMD groups).
Status validateGPUEnvironment();
// Connects the controller and asks whether a task may be created.
Status validateTaskCanBeCreated(controller::Controller& controller, const std::string& machine_id);
// Shows where the venv's torch comes from under the check step.
Status logInstalledTorchDetails(const std::string& interpreter);

}  // namespace agent::setup
