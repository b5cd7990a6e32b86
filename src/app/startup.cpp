#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/core.h>

#include "app/interrupt.h"
#include "app/results_file.h"
#include "config/settings.h"
#include "config/version.h"
#include "log/log.h"
#include "log/tracker.h"
#include "ui/app_ui.h"
#include "util/cleanup.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::app {

namespace {

// Below the temporary directory: one record per running agent of what it must
// not leave behind.
constexpr const char* kRunRecordsDir = "quellix-agent-runs";

// What the user and the error tracker learn of an interruption.
void reportInterruption(int sig, const cleanup::Summary& summary, UiSession* ui, std::string& after_ui) {
  std::string message =
      fmt::format("Interrupted by {}: ended {} child process group{}, removed {} temporary director{}",
                  SignalName(sig), summary.processes, summary.processes == 1 ? "" : "s", summary.dirs_removed,
                  summary.dirs_removed == 1 ? "y" : "ies");
  agent::Error err(fmt::format("interrupted by {}", SignalName(sig)), std::string(cleanup::kInterrupted));
  if (ui != nullptr) {
    // Under the step that was running, with the support line; before any
    // step exists, or once the user has ended the view, after it instead.
    if (!UiShowing(*ui) || !ui::ShowInterruption(message)) after_ui = message + "\n";
  }
  log::Error(message, {err});
  log::ReportErrorToSentry(log::ErrorLvl, err, "Interrupted");
  for (const auto& failure : summary.failures) log::Warn(failure);
}

}  // namespace

int Main(int argc, char** argv) {
  // The API key is in this process from its first instruction (argument or
  // environment): no core file of it, no reading of its memory by others.
  if (!proc::keep_memory_private()) std::fprintf(stderr, "warning: core files of the agent could not be disabled\n");
  // A peer that closes a socket or pipe early must not end the agent; the
  // write reports EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists: SIGINT, SIGTERM and SIGHUP go to the
  // interruption thread alone. Its actions are completed below.
  StartInterruptHandling({});
  // What a child leaves running (a detached helper, a daemon) comes to the
  // agent instead of init, and ends with it.
  if (auto st = cleanup::BecomeSubreaper(); !st) std::fprintf(stderr, "warning: %s\n", st.error().message().c_str());
  std::vector<std::string> args(argv, argv + argc);
  // The copy is what gets parsed; the key must not stay readable by other
  // users in /proc/<pid>/cmdline for the whole run.
  cli::OverwriteFlagValues(argc, argv, "api-key");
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

  // What an earlier run killed by SIGKILL left behind goes now; this run's own
  // temporary directories are recorded for the same purpose.
  {
    const std::string records = fs::join(fs::temp_dir(), kRunRecordsDir);
    for (const auto& path : cleanup::RemoveLeftovers(records)) {
      log::Debug(fmt::format("Removed {}, left behind by an earlier run that was killed", path));
    }
    if (auto st = cleanup::KeepRunRecord(records); !st) log::Debug(st.error().message());
  }

  // 6. Commands.
  CommandDeps deps = RealDeps();
  std::vector<cli::Command> commands;
  commands.push_back(NewBenchmarkCommand(deps));
  commands.push_back(NewFingerprintCommand(deps));
  cli::App app(std::move(commands), cli::LicenseNotices());
  app.SetCleanup(deps.CleanSetup);
  app.SetVersion(config::VersionText(s.Mode, s.BuildDate));
  app.SetBuildNotes(config::BuildNotes());

  auto finish = [&](int status) {
    EndInterruptHandling();
    cleanup::KillDescendants(std::chrono::seconds(1));
    cleanup::CloseRunRecord();
    if (auto* t = log::tracker()) t->Flush(std::chrono::seconds(2));
    std::cout.flush();
    return status;
  };

  // 7. Help, notices and the version without UI.
  if (args.size() >= 2 && (cli::HelpWords().contains(args[1]) || cli::VersionWords().contains(args[1]))) {
    return finish(app.Run(args));
  }

  // 8. Unknown commands.
  if (auto st = app.ValidateCommands(args); !st) {
    std::fprintf(stderr, "%s\nPlease check our --help command to see all the available subcommands\n\n",
                 st.error().message().c_str());
    return finish(1);
  }

  // 9-10. The terminal UI when standard output is a terminal. The session
  // lives until the process ends: an interruption may end it from its own
  // thread at any moment.
  // With -json standard output carries the results document alone: no view,
  // and the console lines go to standard error.
  bool json_output = false;
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) json_output |= args[i] == "-json" || args[i] == "--json";
  UiSession* ui = nullptr;
  if (!json_output && ::isatty(STDOUT_FILENO) == 1) ui = StartUi(s.TraceID).release();
  if (ui == nullptr) s.PlainOutput = true;
  if (json_output) {
    // Everything else written to standard output (console lines, a test
    // mode's printouts) goes to standard error; the document to the original.
    std::fflush(stdout);
    int document = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (document >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) SetJSONOutputFd(document);
  }

  // With the view up, console lines (handled errors) would be drawn raw above
  // it: they go to a file beside the results files, named once the run ends.
  auto console_log = std::make_shared<ConsoleLog>();
  if (ui != nullptr && deps.loop.ResultsDir) {
    if (auto opened = OpenConsoleLog(deps.loop.ResultsDir())) {
      *console_log = *opened;
      log::SetConsoleFd(console_log->fd);
    }
  }

  auto after_ui = std::make_shared<std::string>();
  InterruptActions on_interrupt;
  on_interrupt.report = [ui, after_ui](int sig, const cleanup::Summary& summary) {
    reportInterruption(sig, summary, ui, *after_ui);
  };
  on_interrupt.finish_ui = [ui, after_ui, console_log] {
    if (ui != nullptr) FinishUi(*ui);
    if (!after_ui->empty()) std::fputs(after_ui->c_str(), stderr);
    NoteConsoleLog(*console_log);
  };
  on_interrupt.flush = [] {
    if (auto* t = log::tracker()) t->Flush(std::chrono::seconds(2));
  };
  on_interrupt.restore_terminal = ui::RestoreTerminalNow;
  StartInterruptHandling(std::move(on_interrupt));

  // 11. The command.
  int status = app.Run(args);

  // 12. UI hand-over and the results page.
  if (ui != nullptr) FinishUi(*ui);
  NoteConsoleLog(*console_log);

  // 13. Flush, exit.
  return finish(status);
}

}  // namespace agent::app
