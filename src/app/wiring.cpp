#include "app/wiring.h"

#include "app/startup.h"
#include <thread>

#include "log/log.h"

namespace agent::app {

struct UiSession {};
void UiSessionDeleter::operator()(UiSession* s) const { delete s; }

Result<std::string> StartErrorTracking(const std::string& dsn, const std::string&) {
  if (dsn.empty()) return std::string();
  return fail("error tracking is not part of this build");
}

UiHandle StartUi(const std::string&) { return nullptr; }
void FinishUi(UiSession&) {}

std::unique_ptr<benchmark::BenchmarkRegistry> NewBenchmarkRegistry() {
  auto registry = std::make_unique<benchmark::BenchmarkRegistry>();
  return registry;
}

CommandDeps RealDeps() {
  CommandDeps d;
  d.loop.GenerateMachineID = [](config::GPUEnvType) -> Result<std::string> {
    return fail("machine identity is not part of this build");
  };
  d.loop.NewBenchmarkRegistry = NewBenchmarkRegistry;
  d.loop.ValidateDGXBenchmark = [](const std::string& id) -> Status {
    return fail("no pre-flight check for {} in this build", id);
  };
  d.loop.HasModelCheck = [](const std::string&) { return false; };
  d.loop.ValidateLLMBenchmark = [](const std::string&, const ResultMap&) -> Status { return {}; };
  d.loop.SendResults = [](const std::string&) {};
  d.loop.Sleep = [](std::chrono::seconds secs) { std::this_thread::sleep_for(secs); };
  d.ValidateEnvironment = [] {
    log::Error("environment validation is not part of this build");
    return 1;
  };
  d.BenchmarkSetup = [] {
    log::Error("environment set-up is not part of this build");
    return 1;
  };
  d.CleanSetup = []() -> Status { return fail("clean-up is not part of this build"); };
  return d;
}

}  // namespace agent::app
