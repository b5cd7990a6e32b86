#pragma once
// The results file: what a run did, for scripts. One JSON document per run,
// written below the agent's base directory, holding the task summary, every
// result map the agent submitted and the failed actions, under a schema
// version (docs/schema/results_file.schema.json).

#include <string>
#include <vector>

#include "models/controller.h"
#include "ui/results.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::app {

// Raised whenever a member changes meaning or goes away; new members may
// appear without it.
inline constexpr int kResultsSchemaVersion = 1;

struct RunRecord {
  int64_t TaskID = 0;
  int64_t JobID = 0;
  std::string MachineID;
  std::string TraceID;
  std::string Mode;
  std::string BuildDate;
  int ExitStatus = 0;
  std::vector<ui::RunFailure> Failures;
  Json Summary;  // the task summary; null when it could not be fetched
  std::vector<models::ActionResult> Actions;
};

Json ResultsDocument(const RunRecord& run);

// Writes the document as "agent-results-<UTC time>-task<id>.json" in `dir`
// (created, private to the user), through a temporary file renamed into
// place; returns the file's path.
Result<std::string> WriteResultsFile(const Json& doc, const std::string& dir, int64_t task_id);

// A new file "agent-console-<UTC time>-<pid>.log" in `dir` (created, private
// to the user) for the console lines of a run whose view is up; its
// descriptor (close-on-exec) and path.
struct ConsoleLog {
  int fd = -1;
  std::string path;
};
Result<ConsoleLog> OpenConsoleLog(const std::string& dir);

// After the run: the file's path on standard error when something was
// logged to it, else the empty file removed.
void NoteConsoleLog(const ConsoleLog& log);

}  // namespace agent::app
