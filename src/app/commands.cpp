#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/startup.h"
#include "controller/test_client.h"
#include "log/log.h"
#include "ui/steps.h"

namespace agent::app {

int runBenchmarkCommand(const CommandDeps& deps, const std::vector<std::string>& positional) {
  auto& s = config::settings();
  log::SetQuiet(s.Quiet);
  bool test_mode = controller::IsTestMode(s.Mode);
  if (test_mode || s.Mode == "auto_env_setup") s.SetupRequested = true;
  int status = s.SetupRequested ? deps.BenchmarkSetup() : deps.ValidateEnvironment();
  if (status == 1) return 1;
  if (s.Mode == "auto_env_setup" || (s.SetupRequested && s.APIKey.empty() && !test_mode)) return 0;
  if (!positional.empty()) {
    if (positional[0] != "run") s.BenchmarkID = positional[0];
    else if (positional.size() > 1) s.BenchmarkID = positional[1];
  }
  ActionLoop loop(deps.loop);
  return loop.runBenchmark();
}

int runFingerprint(const CommandDeps& deps) {
  auto& s = config::settings();
  log::SetQuiet(s.Quiet);
  // The benchmark derives the id with the GPUs' ids once it knows the vendor;
  // without the vendor this id would be another machine's.
  if (deps.DetectGPUEnv) s.GPUEnv = deps.DetectGPUEnv();
  auto id = deps.loop.GenerateMachineID(s.GPUEnv);
  if (!id) {
    log::Handle(id.error(), log::Critical, "Failed to generate machine ID");
    return 0;
  }
  log::Debug(fmt::format("[runFingerprint] Machine fingerprint generated successfully: {}", *id));
  ui::ValidateStep().Add();
  log::TuiInfo(fmt::format("Generated Machine ID: {}", *id), ui::ValidateStep());
  ui::ValidateStep().Done();
  // Quiet and piped, the id is still this command's output: the bare id, for scripts.
  if (s.PlainOutput && s.Quiet) std::printf("%s\n", id->c_str());
  return 0;
}

cli::Command NewBenchmarkCommand(CommandDeps deps) {
  cli::Command c;
  c.Name = "benchmark";
  c.Description = "Run GPU benchmark process";
  c.Flags = std::make_unique<cli::FlagSet>("benchmark");
  auto& s = config::settings();
  const char* env_key = std::getenv("DEBUG_API_KEY");
  s.APIKey = env_key ? env_key : "";
  c.Flags->String(&s.APIKey, "api-key", s.APIKey, "Bearer id_token for authentication", /*secret_default=*/true);
  c.Flags->Bool(&s.Quiet, "quiet", false, "Run in quiet mode");
  c.Flags->Bool(&s.SetupRequested, "setup", false, "Run setup before benchmarks");
  c.Flags->Bool(&s.JSONOutput, "json", false, "Print the results file (JSON) instead of the results page");
  c.Run = [deps = std::move(deps)](const std::vector<std::string>& positional) {
    return runBenchmarkCommand(deps, positional);
  };
  return c;
}

cli::Command NewFingerprintCommand(CommandDeps deps) {
  cli::Command c;
  c.Name = "fingerprint";
  c.Description = "Generate and display machine ID only";
  c.Flags = std::make_unique<cli::FlagSet>("fingerprint");
  c.Flags->Bool(&config::settings().Quiet, "quiet", false, "Run in quiet mode");
  c.Run = [deps = std::move(deps)](const std::vector<std::string>&) { return runFingerprint(deps); };
  return c;
}

}  // namespace agent::app
