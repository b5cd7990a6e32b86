#include "benchmark/benchmark.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <charconv>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::benchmark {

Result<ActionHandler> BasicBenchmark::GetActionHandler(const std::string& action) const {
  auto it = actions_.find(action);
  if (it == actions_.end()) return fail("action not found: {}", action);
  return it->second;
}

std::vector<std::string> BasicBenchmark::GetAvailableActions() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : actions_) out.push_back(name);
  return out;
}

void BenchmarkRegistry::Register(std::shared_ptr<Benchmark> benchmark) {
  std::string id = benchmark->GetID();
  benchmarks_[id] = std::move(benchmark);
}

Result<std::shared_ptr<Benchmark>> BenchmarkRegistry::GetBenchmark(const std::string& id) const {
  auto it = benchmarks_.find(id);
  if (it == benchmarks_.end()) return fail("benchmark not found: {}", id);
  return it->second;
}

namespace {

// Creates the missing directories of `path` with `mode` (whatever the umask);
// directories that already exist keep their permissions: the agent never
// loosens a directory it did not create.
Status makeDirectories(const std::string& path, mode_t mode) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.ends_with('/')) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) return fail("chmod {}: {}", prefix, std::strerror(errno));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return fail("mkdir {}: not a directory", prefix);
    return fail("mkdir {}: {}", prefix, std::strerror(err));
  }
  return {};
}

}  // namespace

Result<ResultsDir> createTempResultsDir(const std::string& pattern, const std::string& persistent_base, bool keep) {
  std::string parent;
  if (!persistent_base.empty()) {
    if (auto st = makeDirectories(persistent_base, 0755); !st) {
      return fail(wrapf(st.error(), "failed to create persistent base directory {}: {}", persistent_base,
                        st.error().message()));
    }
    log::Debug(fmt::format("Using persistent storage: {}", persistent_base));
    parent = persistent_base;
  } else if (!config::resultsInSharedMemory()) {
    parent = fs::temp_dir();
  } else {
    struct stat st {};
    if (::stat("/dev/shm", &st) != 0 && errno == ENOENT) {
      log::Debug("Using system temp directory (fallback from /dev/shm)");
      parent = fs::temp_dir();
    } else {
      log::Debug("Using /dev/shm for temporary results storage");
      parent = "/dev/shm";
    }
  }
  auto dir = fs::make_temp_dir(pattern, parent);
  if (!dir) return fail(wrap("failed to create temp directory", dir.error()));
  log::Info(fmt::format("Created results directory: {}", *dir));
  std::string path = *dir;
  ResultsDir out;
  out.path = path;
  out.cleanup = [path, keep] {
    if (keep) {
      log::Info(fmt::format("Results preserved at: {}", path));
      return;
    }
    if (auto s = fs::remove_all(path); !s) {
      log::Warn(fmt::format("Failed to clean up temp directory {}: {}", path, s.error().message()));
    } else {
      log::Debug(fmt::format("Cleaned up temp directory: {}", path));
    }
  };
  return out;
}

Result<int64_t> parseDfAvailableGB(std::string_view df_output) {
  auto lines = strings::split(df_output, "\n");
  if (lines.size() < 2) return fail("unexpected df output");
  auto fields = strings::fields(lines[1]);
  if (fields.size() < 4) return fail("unexpected df output format");
  std::string_view avail = fields[3];
  if (avail.ends_with('G')) avail.remove_suffix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(avail.data(), avail.data() + avail.size(), v);
  if (ec != std::errc() || ptr != avail.data() + avail.size() || avail.empty()) {
    Error cause(goerrors::strconvError("ParseInt", avail, goerrors::NumError::Syntax));
    return fail(wrap("failed to parse available space", cause));
  }
  return v;
}

Result<int64_t> getDiskSpaceGB(const std::string& path) {
  auto out = proc::output({"df", "-BG", path});
  if (!out) return fail(out.error());
  return parseDfAvailableGB(*out);
}

std::function<Result<int64_t>(const std::string&)> getDiskSpaceGBFunc = getDiskSpaceGB;

}  // namespace agent::benchmark
