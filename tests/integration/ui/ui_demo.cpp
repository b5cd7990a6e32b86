// A stand-in command around the real step view, for the terminal tests and the
// UI cost benchmark: the start-up's UI steps, steps that spin until told to go
// on (one of them counting down a time limit), log lines of every kind, then
// the results page.
//
//   ui_demo DIR [SUMMARY.json] [--steps N]
//
// Runs until the file DIR/go exists (at most 120 s), then finishes its steps,
// sends the summary's results, closes the UI and prints the results page,
// like the agent does. DIR/running is created once the steps are up.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings.h"
#include "log/log.h"
#include "log/sentry.h"
#include "ui/app_ui.h"
#include "ui/results.h"
#include "ui/steps.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace agent;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_demo DIR [SUMMARY.json] [--steps N]\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string summary_path;
  int spinning = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--steps" && i + 1 < argc) spinning = std::stoi(argv[++i]);
    else summary_path = a;
  }

  auto& s = config::settings();
  s.Mode = "prod";
  auto trace = log::InitializeSentry("", s.Mode);
  if (trace) s.TraceID = *trace;
  log::SetLogger(std::make_unique<log::AppLogger>(s.Mode, s.TraceID, 0, 0, false));
  log::InstallErrorHandlerState(s.TraceID, s.Mode);

  ui::UiRunner runner;
  std::optional<ui::StepBudget> finetune_limit;
  if (ui::isTerminal(STDOUT_FILENO)) runner.start(std::string(ui::kHeader), s.TraceID);
  else s.PlainOutput = true;

  if (spinning > 0) {
    // Only spinners: the steady state of a long action.
    ui::StepHandle* steps[] = {&ui::InventoryStep(), &ui::KestrunStep(), &ui::MonitoringStep(), &ui::VettrixStep(),
                               &ui::InferenceStep(), &ui::DGXInferenceStep()};
    for (int i = 0; i < spinning && i < 6; ++i) steps[i]->Add();
  } else {
    ui::InventoryStep().Add();
    log::TuiInfo("CPU: AMD EPYC 9454 48-Core Processor (96 threads)", ui::InventoryStep());
    std::string long_line = "GPU 0: NVIDIA H100 80GB HBM3, driver 550.54.15, CUDA 12.4, PCIe gen 5 x16, "
                            "power limit 700 W, memory 81559 MiB";
    log::TuiInfo(long_line, ui::InventoryStep());
    ui::InventoryStep().Done();
    ui::CheckEnvStep().Add();
    log::TuiError("nvidia-smi reported \x1b]2;pwned\x07 an error \xff\xfe (exit status 9)", ui::CheckEnvStep());
    ui::KestrunStep().Add();
    log::TuiInfo("Running per-GPU measurements", ui::KestrunStep());
    // The longest step label, counting down a time limit; still running when the demo ends.
    ui::DGXFinetuneStep().Add();
    finetune_limit.emplace(ui::DGXFinetuneStep(), std::chrono::hours(2));
    ui::MonitoringStep().Add();
  }
  std::ofstream(dir + "/running") << ::getpid();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!exists(dir + "/go") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ui::KestrunStep().Done();
  ui::MonitoringStep().Done();
  if (!summary_path.empty()) {
    std::ifstream in(summary_path);
    std::stringstream ss;
    ss << in.rdbuf();
    ui::SendResults(ss.str());
  }
  std::ofstream(dir + "/after") << "1";
  if (runner.started()) ui::PrintUiResult(runner.finish());
  if (auto* t = log::tracker()) t->Flush(std::chrono::seconds(2));
  return 0;
}
