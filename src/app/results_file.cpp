#include "app/results_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "util/format.h"
#include "util/fs.h"

namespace agent::app {

Json ResultsDocument(const RunRecord& run) {
  Json doc = Json::object();
  doc["schema_version"] = kResultsSchemaVersion;
  doc["generated_at"] = fmtx::rfc3339_nano(fmtx::Clock::now(), true);
  doc["agent"] = Json{{"build_date", run.BuildDate}, {"mode", run.Mode}};
  doc["task_id"] = run.TaskID;
  doc["job_id"] = run.JobID;
  doc["machine_id"] = run.MachineID;
  doc["trace_id"] = run.TraceID;
  doc["exit_status"] = run.ExitStatus;
  Json failures = Json::array();
  for (const auto& f : run.Failures) {
    failures.push_back(Json{{"benchmark_id", f.Benchmark},
                            {"action_name", f.Action},
                            {"timed_out", f.TimedOut},
                            {"error", f.Error}});
  }
  doc["failures"] = std::move(failures);
  doc["summary"] = run.Summary;
  Json actions = Json::array();
  for (const auto& a : run.Actions) actions.push_back(Json(a));
  doc["actions"] = std::move(actions);
  return doc;
}

namespace {

// Every missing component, private to the user.
Status makeDirs(const std::string& dir) {
  for (size_t pos = 0; pos != std::string::npos;) {
    size_t next = dir.find('/', pos + 1);
    std::string partial = dir.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("create {}: {}", partial, std::strerror(errno));
    }
    pos = next;
  }
  return {};
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return stamp;
}

}  // namespace

Result<ConsoleLog> OpenConsoleLog(const std::string& dir) {
  if (auto st = makeDirs(dir); !st) return std::unexpected(st.error());
  ConsoleLog log;
  log.path = fs::join(dir, fmt::format("agent-console-{}-{}.log", utcStamp(), ::getpid()));
  log.fd = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
  if (log.fd < 0) return fail("create {}: {}", log.path, std::strerror(errno));
  return log;
}

void NoteConsoleLog(const ConsoleLog& log) {
  if (log.fd < 0) return;
  struct stat st {};
  if (::fstat(log.fd, &st) == 0 && st.st_size > 0) {
    std::fprintf(stderr, "Console log of this run: %s\n", log.path.c_str());
  } else {
    ::unlink(log.path.c_str());
  }
}

Result<std::string> WriteResultsFile(const Json& doc, const std::string& dir, int64_t task_id) {
  if (auto st = makeDirs(dir); !st) return std::unexpected(st.error());
  std::string path = fs::join(dir, fmt::format("agent-results-{}-task{}.json", utcStamp(), task_id));
  std::string tmp = path + ".partial";
  if (auto st = fs::write_file(tmp, json::dump(doc, 2) + "\n", 0600); !st) {
    std::remove(tmp.c_str());
    return std::unexpected(st.error());
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    return fail("rename {}: {}", tmp, std::strerror(err));
  }
  return path;
}

}  // namespace agent::app
