#pragma once
// The contract every benchmark fulfils, the registry that maps benchmark ids to
// benchmarks, and small utilities shared by several benchmarks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/json.h"

namespace agent::benchmark {

// Keyword arguments in, result map out. An absent (nullopt) result with no
// error is allowed; the caller submits an empty object then.
using ActionHandler = std::function<Result<std::optional<ResultMap>>(const ResultMap& kwargs)>;

class Benchmark {
 public:
  virtual ~Benchmark() = default;
  virtual Result<ActionHandler> GetActionHandler(const std::string& action) const = 0;
  virtual std::vector<std::string> GetAvailableActions() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual std::string GetID() const = 0;
  virtual std::string GetName() const = 0;
  virtual Status Validate(const ResultMap& config) const = 0;
};

// The common shape of the benchmarks: id, name, description and a map of
// action handlers. Subclasses fill actions_ in their constructor.
class BasicBenchmark : public Benchmark {
 public:
  BasicBenchmark(std::string id, std::string name, std::string description)
      : id_(std::move(id)), name_(std::move(name)), description_(std::move(description)) {}
  Result<ActionHandler> GetActionHandler(const std::string& action) const override;
  // The keys of the action map.
  std::vector<std::string> GetAvailableActions() const override;
  std::string GetDescription() const override { return description_; }
  std::string GetID() const override { return id_; }
  std::string GetName() const override { return name_; }
  Status Validate(const ResultMap&) const override { return {}; }

 protected:
  std::string id_;
  std::string name_;
  std::string description_;
  std::map<std::string, ActionHandler> actions_;
};

class BenchmarkRegistry {
 public:
  // Stores the benchmark under its GetID(), replacing an earlier one.
  void Register(std::shared_ptr<Benchmark> benchmark);
  // "benchmark not found: <id>" for an unknown id.
  Result<std::shared_ptr<Benchmark>> GetBenchmark(const std::string& id) const;
  const std::map<std::string, std::shared_ptr<Benchmark>>& GetAllBenchmarks() const { return benchmarks_; }

 private:
  std::map<std::string, std::shared_ptr<Benchmark>> benchmarks_;
};

// Encodes a record (anything with a to_json(Json&, const T&)) and decodes it into a fresh map.
template <typename T>
Result<ResultMap> structToMap(const T& value) {
  Json j = value;
  if (!j.is_object()) return fail(Error(goerrors::unmarshalValue(goerrors::kind(j), "map[string]interface {}")));
  return json::to_map(j);
}

// A fresh results directory (fs::ResultsDir) under the persistent base, or
// under /dev/shm or the system temporary directory as this build keeps
// results; where it went is logged.
Result<fs::ResultsDir> createTempResultsDir(const std::string& pattern, const std::string& persistent_base);
// Removes it now, logging a failure.
void removeResultsDir(fs::ResultsDir& dir);

}  // namespace agent::benchmark
