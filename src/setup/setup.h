#pragma once
// Environment check and set-up: the entry points the `benchmark` command and
// the clean-up word call, plus the job checks the action loop runs before a
// task is created (re-exported here so callers need one include).

#include "controller/backend_comm.h"
#include "setup/validations/dgx.h"
#include "setup/validations/models.h"
#include "util/error.h"

namespace agent::setup {

// Read-only check of the machine (installs missing packages only in "test*"
// modes or with -setup). 0 when the environment is usable, 1 otherwise.
// With an API key it also computes MachineID, connects the controller and
// asks it whether a task may be created.
int ValidateEnvironment(controller::Controller& controller);

// ValidateEnvironment with repairs under the "Setting up your environment" step.
int BenchmarkSetup(controller::Controller& controller);

// Removes the agent's base directory and everything below it; never follows a
// link out of it. Success also when there was nothing to clean.
Status CleanSetup();

}  // namespace agent::setup
