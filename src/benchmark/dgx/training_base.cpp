#include "benchmark/dgx/training_base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "config/dgx_settings.h"
#include "config/settings.h"
#include "containers/containers.h"
#include "embedded/training_scripts.h"
#include "ui/steps.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::dgx {
namespace {

constexpr const char* kProbeProgram =
    "import nemo; print('NeMo version: ' + str(getattr(nemo, '__version__', 'unknown')))";

// Creates a directory with its parents and mode 0755.
Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("mkdir {}: {}", path, ec.message());
  if (::chmod(path.c_str(), 0755) != 0) return fail("chmod {}: {}", path, std::strerror(errno));
  return {};
}

// The outcome's text for an error: "exit status 1", "signal: killed", or why it did not start.
std::string describe(const Result<proc::Outcome>& r) {
  if (!r) return r.error().message();
  if (r->timed_out) return "timed out (" + r->describe() + ")";
  return r->describe();
}

bool succeeded(const Result<proc::Outcome>& r) { return r && r->success(); }

// A failed run as an error: the start error, or the exit status.
Error runError(const Result<proc::Outcome>& r) {
  if (!r) return r.error();
  return Error(describe(r), std::string(r->timed_out ? proc::kTimeout : proc::kExitError));
}

}  // namespace

RepositorySource defaultRepositorySource() {
  return {std::string(config::nemoRepo()), std::string(config::nemoRevision()), std::string(config::megatronRepo()),
          std::string(config::megatronRevision())};
}

std::string_view trainingScript(std::string_view name) {
  return embedded::find(embedded::training_scripts::files(), name).value_or(std::string_view());
}

// ---- temporary scripts ----

Result<fs::TempDir> writeTempScript(std::string_view name, std::string_view text, std::string_view writeError) {
  std::string_view stem = name.substr(0, name.rfind('.'));
  auto dir = fs::TempDir::create(fmt::format("{}_", stem));
  if (!dir) return fail(wrapf(dir.error(), "failed to create temp script: {}", dir.error().message()));
  if (auto st = dir->write(name, text, 0755); !st) {
    return fail(wrapf(st.error(), "{}: {}", writeError, st.error().message()));
  }
  return dir;
}

// ---- the base ----

DGXTrainingBenchmarkBase::DGXTrainingBenchmarkBase(std::string containerName, std::string containerVersion)
    : StagePath(proc::getenv_or_empty("STAGE_PATH").empty() ? std::string()
                                                           : fs::clean_path(proc::getenv_or_empty("STAGE_PATH"))),
      ContainerName(std::move(containerName)),
      ContainerVersion(std::move(containerVersion)),
      Registry(config::ngcRegistry()) {}

void DGXTrainingBenchmarkBase::stepInfo(const std::string& text) const {
  log::TuiInfo(text, step ? *step : ui::DGXFinetuneStep());
}

void DGXTrainingBenchmarkBase::stepError(const std::string& text) const {
  log::TuiError(text, step ? *step : ui::DGXFinetuneStep());
}

std::string DGXTrainingBenchmarkBase::GetImageName() const {
  return fmt::format("{}/nvidia/{}", Registry, fmt::format("{}:{}", ContainerName, ContainerVersion));
}

std::string DGXTrainingBenchmarkBase::GetSquashFile() const {
  return fs::join(StagePath, fmt::format("nvidia+{}+{}.sqsh", ContainerName, ContainerVersion));
}

bool DGXTrainingBenchmarkBase::IsInContainer() const {
  std::vector<std::string> candidates;
  for (const std::string& p : {config::settings().PythonPath, std::string("python3"), std::string("python")}) {
    if (!p.empty() && std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
  }
  for (const auto& python : candidates) {
    auto r = proc::run(proc::Options::python(python, {"-c", kProbeProgram}, Limits.probe));
    if (!succeeded(r)) continue;
    nemoPython_ = python;
    stepInfo(fmt::format("Found NeMo installation: {}", strings::trim(r->out)));
    return true;
  }
  nemoPython_.clear();
  return false;
}

bool DGXTrainingBenchmarkBase::HasDockerImage() const {
  return containers::RootDocker::HasImage(GetImageName(), Limits.probe);
}

void DGXTrainingBenchmarkBase::RemoveContainersOfEndedRuns() const {
  for (const auto& removed : containers::RootDocker::RemoveContainersOfEndedRuns(Limits.probe)) {
    stepInfo(fmt::format("Removed container {} left running by an earlier run that was killed (run {})",
                         removed.id.substr(0, 12), strings::sanitize_display(removed.run)));
  }
}

Status DGXTrainingBenchmarkBase::EnsureContainer() const {
  if (IsInContainer()) {
    stepInfo(fmt::format("Already running inside {} container", ContainerName));
    return {};
  }
  RemoveContainersOfEndedRuns();
  const std::string image = GetImageName();
  if (HasDockerImage()) {
    stepInfo(fmt::format("Docker image {} already available", image));
    return {};
  }
  const std::string squash = GetSquashFile();
  if (fs::exists(squash)) {
    stepInfo(fmt::format("Squash file already exists: {}", squash));
    return {};
  }

  const std::string key = proc::getenv_or_empty("NGC_API_KEY");
  // The key travels on the tool's standard input only.
  auto login = [&](bool as_root) {
    return containers::RootDocker::Login(Registry, "$oauthtoken", key, Limits.probe, as_root);
  };
  if (!key.empty()) {
    stepInfo("Authenticating with NGC registry...");
    auto r = login(true);
    if (!succeeded(r)) stepInfo(fmt::format("[Warn] NGC login failed (continuing anyway): {}", describe(r)));
  } else {
    stepInfo("[Warn] NGC_API_KEY not set, pulling may fail for private images");
  }

  stepInfo(fmt::format("Pulling Docker image {}", image));
  auto pull = containers::RootDocker::Pull(image, Limits.pull);
  if (succeeded(pull)) return {};
  log::Error(fmt::format("Docker pull failed: {}, stderr: {}, stdout: {}", describe(pull), pull ? pull->err : "",
                         pull ? pull->out : ""));
  if (proc::look_path("enroot").empty()) {
    return fail(wrap("failed to pull Docker image", runError(pull)));
  }
  stepInfo("Docker pull failed, trying enroot import...");
  if (!key.empty()) {
    stepInfo("Authenticating with NGC registry for enroot...");
    (void)login(false);
  }
  auto imported = proc::run(
      proc::Options::tool({"enroot", "import", "--output", squash, fmt::format("docker://{}", image)}, Limits.pull));
  if (succeeded(imported)) return {};
  log::Error(fmt::format("Enroot import failed: {}, stderr: {}, stdout: {}", describe(imported),
                         imported ? imported->err : "", imported ? imported->out : ""));
  return fail(wrap("failed to pull image and create squash file", runError(imported)));
}

Status DGXTrainingBenchmarkBase::SetupRepositories(const std::vector<RecipeFile>& recipes) const {
  stepInfo("Setting up repositories");
  if (auto st = makeDirs(StagePath); !st) return fail(wrap("failed to create stage path", st.error()));

  auto script = writeTempScript("setup_repos.sh", trainingScript("setup_repos.sh"), "failed to write setup script");
  if (!script) return fail(script.error());
  proc::Options o = proc::Options::tool({"bash", fs::join(script->path(), "setup_repos.sh")}, Limits.repositories,
                                        proc::Capture::Combined);
  o.cwd = StagePath;
  o.env = {{"STAGE_PATH", StagePath},
           {"NEMO_REPO", Repositories.nemoRepo},
           {"NEMO_COMMIT", Repositories.nemoCommit},
           {"MEGATRON_REPO", Repositories.megatronRepo},
           {"MEGATRON_COMMIT", Repositories.megatronCommit}};
  auto r = proc::run(std::move(o));
  if (!succeeded(r)) {
    return fail(wrapf(runError(r), "repository setup failed: {}\nOutput: {}", describe(r), r ? r->out : ""));
  }

  const std::string scripts = fs::join(StagePath, "NeMo/scripts/llm/performance");
  if (auto st = makeDirs(scripts); !st) return fail(wrap("failed to create scripts directory", st.error()));
  for (const auto& f : recipes) {
    const std::string path = fs::join(scripts, f.name);
    auto st = fs::write_file(path, f.text, 0755);
    if (st && ::chmod(path.c_str(), 0755) != 0) st = fail("chmod {}: {}", path, std::strerror(errno));
    if (!st) return fail(wrap(fmt::format("failed to write {}", f.name), st.error()));
  }
  stepInfo("Repository setup completed successfully");
  return {};
}

std::string DGXTrainingBenchmarkBase::CreateRunDirectory(const std::string& prefix, const ResultMap& config) const {
  std::string name = prefix;
  for (const char* key : {"model_size", "dtype"}) {
    if (config.is_object() && config.contains(key) && config[key].is_string()) {
      name += "_" + config[key].get<std::string>();
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  name += "_";
  name += stamp;
  std::string dir = fs::join(fs::join(fs::join(StagePath, "logs"), "experiments"), name);
  (void)makeDirs(dir);
  return dir;
}

Result<std::string> DGXTrainingBenchmarkBase::runParseScript(const std::string& experimentsDir) const {
  auto script = writeTempScript("parse_train_timing.sh", trainingScript("parse_train_timing.sh"),
                                "failed to write script");
  if (!script) return fail(script.error());
  auto r = proc::run(proc::Options::tool({"bash", fs::join(script->path(), "parse_train_timing.sh"), "--format=csv",
                                          experimentsDir},
                                         Limits.parse, proc::Capture::Combined));
  if (!succeeded(r)) {
    return fail(wrapf(runError(r), "script execution failed: {}\nOutput: {}", describe(r), r ? r->out : ""));
  }
  return std::move(r->out);
}

Result<PerformanceMetrics> DGXTrainingBenchmarkBase::ParseMetrics(const std::string& experimentsDir,
                                                                   const ResultMap& config) const {
  auto out = runParseScript(experimentsDir);
  if (!out) return fail(out.error());
  auto timing = parseCSVOutput(*out);
  if (!timing) return fail(timing.error());
  return calculateDetailedMetrics(*timing, config);
}

Result<ResultMap> DGXTrainingBenchmarkBase::GenerateJSONResult(const std::string&, const std::string&,
                                                                 const ResultMap& config,
                                                                 const std::string& experimentsDir, double) const {
  auto m = ParseMetrics(experimentsDir, config);
  if (!m) return fail(m.error());
  return json::to_map(to_json(*m));
}

}  // namespace agent::dgx
