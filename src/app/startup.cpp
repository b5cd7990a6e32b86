#include "app/startup.h"

#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "log/log.h"
#include "log/tracker.h"

namespace agent::app {

int Main(int argc, char** argv) {
  // A peer that closes a socket or pipe early must not end the agent; the
  // write reports EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const auto& b = config::build();
  auto& s = config::settings();

  // Package start.
  config::LoadBaseRequirements();

  // 1-2. Settings.
  config::Initialize(b.build_date, b.controller_url, b.run_mode);
  s.BenchmarkPreset = b.benchmark_preset;

  // 3. Error tracking.
  if (auto trace = StartErrorTracking(s.ErrorTrackerDSN, s.Mode); !trace) {
    std::fprintf(stderr, "Logging initialization failed: %s\n", trace.error().message().c_str());
  } else if (!trace->empty()) {
    s.TraceID = *trace;
  }

  // 4-5. Logger and error-handler state.
  log::SetLogger(std::make_unique<log::AppLogger>(s.Mode, s.TraceID, s.JobID, s.TaskID, s.Quiet));
  log::InstallErrorHandlerState(s.TraceID, s.Mode);

  // 6. Commands.
  CommandDeps deps = RealDeps();
  std::vector<cli::Command> commands;
  commands.push_back(NewBenchmarkCommand(deps));
  commands.push_back(NewFingerprintCommand(deps));
  cli::App app(std::move(commands), cli::LicenseNotices());
  app.SetCleanup(deps.CleanSetup);

  auto finish = [&](int status) {
    if (auto* t = log::tracker()) t->Flush(std::chrono::seconds(2));
    std::cout.flush();
    return status;
  };

  // 7. Help and notices without UI.
  if (args.size() >= 2 && cli::HelpWords().contains(args[1])) return finish(app.Run(args));

  // 8. Unknown commands.
  if (auto st = app.ValidateCommands(args); !st) {
    std::fprintf(stderr, "%s\nPlease check our --help command to see all the available subcommands\n\n",
                 st.error().message().c_str());
    return finish(1);
  }

  // 9-10. The terminal UI when standard output is a terminal.
  UiHandle ui;
  if (::isatty(STDOUT_FILENO) == 1) ui = StartUi(s.TraceID);
  if (!ui) s.PlainOutput = true;

  // 11. The command.
  int status = app.Run(args);

  // 12. UI hand-over and the results page.
  if (ui) FinishUi(*ui);

  // 13. Flush, exit.
  return finish(status);
}

}  // namespace agent::app
