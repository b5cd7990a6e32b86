#include "benchmark/benchmark.h"

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"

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

Result<fs::ResultsDir> createTempResultsDir(const std::string& pattern, const std::string& persistent_base) {
  auto dir = fs::ResultsDir::create(pattern, persistent_base, config::resultsInSharedMemory());
  if (!dir) return fail(dir.error());
  switch (dir->place()) {
    case fs::ResultsPlace::Persistent:
      log::Debug(fmt::format("Using persistent storage: {}", persistent_base));
      break;
    case fs::ResultsPlace::SharedMemory:
      log::Debug("Using /dev/shm for temporary results storage");
      break;
    case fs::ResultsPlace::Temporary:
      if (config::resultsInSharedMemory()) log::Debug("Using system temp directory (fallback from /dev/shm)");
      break;
  }
  log::Info(fmt::format("Created results directory: {}", dir->path()));
  return dir;
}

void removeResultsDir(fs::ResultsDir& dir) {
  const std::string path = dir.path();
  if (path.empty()) return;
  if (auto s = dir.remove(); !s) {
    log::Warn(fmt::format("Failed to clean up temp directory {}: {}", path, s.error().message()));
  } else {
    log::Debug(fmt::format("Cleaned up temp directory: {}", path));
  }
}

}  // namespace agent::benchmark
