#pragma once
// What a NeMo training recipe needs whatever the model: the stage directory
// with the NeMo and Megatron-LM source trees, the NeMo container image (or an
// enroot squash file of it), one run directory per job, and the reading of
// the job's training logs into step time and throughput.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/dgx/llama_finetune.h"
#include "log/log.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json.h"

namespace agent::dgx {

using namespace std::chrono_literals;

// Time limits of the outside programs; a program still running at its limit is
// killed with its whole process group.
struct TrainingLimits {
  // The NeMo import probe, `docker images`, registry logins.
  std::chrono::milliseconds probe{2min};
  // `docker pull` and `enroot import` of an image of some 20 GB.
  std::chrono::milliseconds pull{3h};
  // Cloning or updating both source trees.
  std::chrono::milliseconds repositories{1h};
  // The log parse script.
  std::chrono::milliseconds parse{5min};
  // The fine-tuning job itself, checkpoint import included.
  std::chrono::milliseconds job{6h};
};

// Where the source trees come from; defaults to the build settings.
struct RepositorySource {
  std::string nemoRepo;
  std::string nemoCommit;
  std::string megatronRepo;
  std::string megatronCommit;
};
RepositorySource defaultRepositorySource();

// A file the recipe runs, written next to NeMo's own performance scripts.
struct RecipeFile {
  std::string name;
  std::string text;
};

// The two carried scripts of the base, by name: "setup_repos.sh" and
// "parse_train_timing.sh".
std::string_view trainingScript(std::string_view name);

class DGXTrainingBenchmarkBase {
 public:
  // StagePath from $STAGE_PATH (possibly empty).
  DGXTrainingBenchmarkBase(std::string containerName, std::string containerVersion);

  std::string StagePath;
  std::string ContainerName;
  std::string ContainerVersion;
  // Host of the registry the image comes from.
  std::string Registry;
  TrainingLimits Limits;
  RepositorySource Repositories = defaultRepositorySource();
  // The UI step of the running action.
  log::Step* step = nullptr;

  // "<registry>/nvidia/<name>:<version>".
  std::string GetImageName() const;
  // "<stage>/nvidia+<name>+<version>.sqsh".
  std::string GetSquashFile() const;

  // True when NeMo imports in one of the interpreters (the agent's own,
  // python3, python); that interpreter then runs the job directly.
  bool IsInContainer() const;
  // The interpreter IsInContainer found NeMo in; empty before or without.
  const std::string& NeMoPython() const { return nemoPython_; }
  // `sudo docker images -q <image>` answers an image id.
  bool HasDockerImage() const;
  // Removes the containers (through `sudo docker`) that runs of this host
  // killed by SIGKILL left, found by their labels (cleanup::RunLabels).
  void RemoveContainersOfEndedRuns() const;
  // NeMo at hand, the image pulled, or (with enroot) a squash file made.
  Status EnsureContainer() const;

  // Clones the source trees at their commits into the stage directory and
  // writes the recipe files into NeMo/scripts/llm/performance.
  Status SetupRepositories(const std::vector<RecipeFile>& recipes) const;

  // <stage>/logs/experiments/<prefix>[_<model_size>][_<dtype>]_<YYYYmmdd_HHMMSS>, created.
  std::string CreateRunDirectory(const std::string& prefix, const ResultMap& config) const;

  // Step times from the logs below the experiments directory, and throughput.
  Result<PerformanceMetrics> ParseMetrics(const std::string& experimentsDir, const ResultMap& config) const;
  // ParseMetrics as a result map; only the configuration and the experiments
  // directory are used.
  Result<ResultMap> GenerateJSONResult(const std::string& runID, const std::string& runDir, const ResultMap& config,
                                       const std::string& experimentsDir, double durationSeconds) const;

 protected:
  void stepInfo(const std::string& text) const;
  void stepError(const std::string& text) const;
  // Runs the log parse script over the directory, all output combined.
  Result<std::string> runParseScript(const std::string& experimentsDir) const;

 private:
  mutable std::string nemoPython_;
};

// A script of the training set, written as `name` into a temporary directory
// of its own ("<tmp>/<name's stem>_<random>"), which goes with the returned
// owner (and on interruption). "failed to create temp script: ..." or
// "<writeError>: ..." on failure.
Result<fs::TempDir> writeTempScript(std::string_view name, std::string_view text, std::string_view writeError);

}  // namespace agent::dgx
