#include "app/wiring.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/interrupt.h"
#include "app/startup.h"
#include "config/dgx_settings.h"
#include "config/settings.h"
#include "benchmark/dgx/finetune_benchmark.h"
#include "benchmark/dgx/nim_benchmark.h"
#include "benchmark/inference/inference.h"
#include "benchmark/inference/model_metadata.h"
#include "benchmark/kestrun/kestrun.h"
#include "benchmark/network/cluster_network.h"
#include "log/log.h"
#include "log/sentry.h"
#include "setup/paths.h"
#include "setup/setup.h"
#include "setup/validations/dgx.h"
#include "setup/validations/gpu.h"
#include "setup/validations/models.h"
#include "systeminfo/identity.h"
#include "systeminfo/systeminfo.h"
#include "ui/app_ui.h"
#include "ui/results.h"
#include "util/fs.h"
#include "benchmark/vettrix/vettrix.h"

namespace agent::app {

struct UiSession {
  ui::UiRunner runner;
  // The main flow and the interruption may both end the UI; once is enough.
  std::mutex finish_mu;
  bool finished = false;
};
void UiSessionDeleter::operator()(UiSession* s) const { delete s; }

Result<std::string> StartErrorTracking(const std::string& dsn, const std::string& mode) {
  return log::InitializeSentry(dsn, mode);
}

UiHandle StartUi(const std::string& trace_id) {
  UiHandle session(new UiSession);
  session->runner.start(std::string(ui::kHeader), trace_id);
  if (!session->runner.started()) return nullptr;
  return session;
}

void FinishUi(UiSession& session) {
  std::lock_guard lock(session.finish_mu);
  if (session.finished) return;
  session.finished = true;
  ui::PrintUiResult(session.runner.finish());
}

bool UiShowing(UiSession& session) { return session.runner.running(); }

std::unique_ptr<benchmark::BenchmarkRegistry> NewBenchmarkRegistry() {
  auto registry = std::make_unique<benchmark::BenchmarkRegistry>();
  registry->Register(std::make_shared<kestrun::KestrunBenchmark>());
  registry->Register(std::make_shared<network::ClusterNetworkBenchmark>());
  dgx::FinetuneDeps finetune = dgx::defaultFinetuneDeps();
  finetune.gpuMemoryTexts = []() -> Result<std::vector<std::string>> {
    auto gpus = systeminfo::CollectNvidiaGPUInfo();
    if (!gpus) return fail(gpus.error());
    std::vector<std::string> out;
    for (const auto& g : *gpus) out.push_back(g.TotalMemory);
    return out;
  };
  registry->Register(std::make_shared<dgx::DGXLlamaFinetuneBenchmark>(std::move(finetune)));
  registry->Register(std::make_shared<dgx::DGXLlamaInferenceBenchmark>());
  registry->Register(std::make_shared<vettrix::VettrixBenchmark>());
  // One Hugging Face cache per machine, under the agent's base directory.
  inference::InferenceOptions inference_options;
  inference_options.hf_cache_dir = fs::join(setup::getBaseDir(), "huggingface");
  registry->Register(std::make_shared<inference::InferenceBenchmark>(std::move(inference_options)));
  return registry;
}

namespace {

// What the checks of set-up ask the benchmarks and this build, installed once.
void installValidationParts() {
  // The model check of the LLM benchmarks: which models a job names, and the Hub's verdict on each.
  validations::RegisterModelExtractor("inference_benchmark", inference::ExtractInferenceModels);
  validations::modelAccessibleCheck() = inference::ValidateModelAccessible;
  // The DGX checks ask the Hub and the NGC registry of this build.
  validations::addresses().hub_api = std::string(config::build().hf_hub_url);
  validations::addresses().ngc_registry = std::string(config::ngcRegistry());
}

}  // namespace

CommandDeps RealDeps() {
  installValidationParts();
  CommandDeps d;
  // One controller for the run: the client set-up's job check connects is the
  // one the loop goes on with.
  auto controller = std::make_shared<controller::Controller>(
      [] { return controller::NewControllerClient(config::settings().Mode); });
  d.loop.Controller = controller;
  d.loop.GenerateMachineID = [](config::GPUEnvType env) { return systeminfo::GenerateMachineID(env); };
  d.loop.NewBenchmarkRegistry = NewBenchmarkRegistry;
  d.loop.ValidateDGXBenchmark = validations::ValidateDGXBenchmark;
  d.loop.HasModelCheck = validations::HasModelCheck;
  d.loop.ValidateLLMBenchmark = validations::ValidateLLMBenchmark;
  d.loop.SendResults = [](const std::string& summary, const std::vector<ui::RunFailure>& failures,
                          const std::string& results_file) { ui::SendResults(summary, failures, results_file); };
  d.loop.ResultsDir = [] { return setup::layout().results_dir; };
  d.DetectGPUEnv = [] {
    if (validations::ValidateNvidiaInstallation()) return config::GPUEnvType::Nvidia;
    if (validations::ValidateAMDInstallation()) return config::GPUEnvType::AMD;
    return config::GPUEnvType::NoGPU;
  };
  // A "wait" ends early when the run is interrupted.
  d.loop.Sleep = [](std::chrono::seconds secs) {
    auto until = std::chrono::steady_clock::now() + secs;
    while (InterruptSignal() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
  };
  d.loop.InterruptedBy = InterruptSignal;
  d.loop.Settled = MainFlowSettled;
  d.ValidateEnvironment = [controller] { return setup::ValidateEnvironment(*controller); };
  d.BenchmarkSetup = [controller] { return setup::BenchmarkSetup(*controller); };
  d.CleanSetup = setup::CleanSetup;
  return d;
}

}  // namespace agent::app
