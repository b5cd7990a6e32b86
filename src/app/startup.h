#pragma once
// Start-up: settings, logging, commands, the terminal UI, the command, exit status.

#include <string>
#include <vector>

#include "app/action_loop.h"
#include "app/wiring.h"
#include "cli/app.h"

namespace agent::app {

// The operations the commands call that live in other subsystems.
struct CommandDeps {
  LoopDeps loop;
  std::function<int()> ValidateEnvironment;
  std::function<int()> BenchmarkSetup;
  std::function<Status()> CleanSetup;
  // The GPU vendor whose tool answers (NoGPU when none does), as the
  // environment check finds it; the fingerprint uses it so that its id is the
  // one the benchmark registers.
  std::function<config::GPUEnvType()> DetectGPUEnv;
};

cli::Command NewBenchmarkCommand(CommandDeps deps);
cli::Command NewFingerprintCommand(CommandDeps deps);

// The `benchmark` command body after flag parsing.
int runBenchmarkCommand(const CommandDeps& deps, const std::vector<std::string>& positional);
int runFingerprint(const CommandDeps& deps);

// The real collaborators of this build.
CommandDeps RealDeps();

// The whole program: start-up sequence to exit status.
int Main(int argc, char** argv);

}  // namespace agent::app
