#include "benchmark/dgx/finetune_benchmark.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "embedded/finetune_recipes.h"
#include "containers/containers.h"
#include "ui/steps.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::dgx {
namespace {

ui::StepHandle& finetuneStep() { return ui::DGXFinetuneStep(); }
void finetuneInfo(const std::string& text) { log::TuiInfo(text, finetuneStep()); }
void finetuneError(const std::string& text) { log::TuiError(text, finetuneStep()); }

std::optional<std::string> envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A secret never shows in a logged line or a report, whatever printed it.
std::string mask(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "****");
    pos += 4;
  }
  return text;
}

std::string configText(const ResultMap& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string scriptsDir(const std::string& stage) { return fs::join(stage, "NeMo/scripts/llm/performance"); }
std::string hfHome(const std::string& stage) { return fs::join(stage, "HF_ckpt"); }

}  // namespace

std::vector<RecipeFile> finetuneRecipeFiles() {
  std::vector<RecipeFile> out;
  for (std::string_view name : {kRecipeScript, kRecipeUtils}) {
    if (auto data = embedded::find(embedded::finetune_recipes::files(), name)) {
      out.push_back({std::string(name), std::string(*data)});
    }
  }
  return out;
}

FinetuneDeps defaultFinetuneDeps() {
  FinetuneDeps d;
  d.diskSpaceGB = [](const std::string& path) -> Result<int64_t> {
    auto space = fs::free_space(path);
    if (!space) return fail(space.error());
    return space->available_gib();
  };
  return d;
}

std::vector<std::string> recipeArguments(const ResultMap& config, const std::string& stagePath,
                                         const std::string& runDir) {
  return {"-m",   configText(config, "model_size"),
          "-c",   configText(config, "dtype"),
          "-f",   configText(config, "fine_tune_type"),
          "-mbs", configText(config, "micro_batch_size"),
          "-gbs", configText(config, "global_batch_size"),
          "-tp",  configText(config, "tensor_parallelism"),
          "-pp",  configText(config, "pipeline_parallelism"),
          "-s",   configText(config, "max_steps"),
          "-l",   runDir,
          "-nh",  hfHome(stagePath),
          "-ng",  configText(config, "gpus_per_node")};
}

std::vector<std::pair<std::string, std::string>> jobEnvironment(const std::string& stagePath,
                                                                const std::string& runDir) {
  return {{"TRANSFORMERS_OFFLINE", "0"},
          {"TOKENIZERS_PARALLELISM", "false"},
          {"NEMO_HOME", hfHome(stagePath)},
          {"HF_HOME", hfHome(stagePath)},
          {"NEMORUN_HOME", runDir},
          {"STAGE_PATH", stagePath},
          {"NCCL_NVLS_ENABLE", "0"},
          {"NVTE_DP_AMAX_REDUCE_INTERVAL", "0"},
          {"NVTE_ASYNC_AMAX_REDUCTION", "1"},
          {"NVTE_FUSED_ATTN", "1"},
          {"NVTE_FLASH_ATTN", "1"},
          {"NEMO_LOG_MEMORY_USAGE", "1"}};
}

DGXLlamaFinetuneBenchmark::DGXLlamaFinetuneBenchmark(FinetuneDeps deps)
    : BasicBenchmark(std::string(kFinetuneBenchmarkID), "Llama3 Fine-Tuning Single Node",
                     "NVIDIA NeMo-based Llama3 fine-tuning performance benchmark on single server. Default setting is "
                     "8B model, fp8 dtype, LoRA fine-tuning."),
      base_(std::string(kFinetuneContainerName), std::string(kFinetuneContainerVersion)),
      deps_(std::move(deps)) {
  actions_["run_benchmark"] = [this](const ResultMap& kwargs) { return runBenchmark(kwargs); };
}

Status DGXLlamaFinetuneBenchmark::Validate(const ResultMap& config) const {
  FinetuneHost host;
  host.getenv = envValue;
  host.diskSpaceGB = deps_.diskSpaceGB;
  host.gpuMemoryTexts = deps_.gpuMemoryTexts;
  return validateFinetune(config, base_.StagePath, host);
}

Status DGXLlamaFinetuneBenchmark::setup() const {
  if (auto st = base_.EnsureContainer(); !st) return fail(wrap("container setup failed", st.error()));
  if (auto st = base_.SetupRepositories(finetuneRecipeFiles()); !st) {
    return fail(wrap("repository setup failed", st.error()));
  }
  return {};
}

Status DGXLlamaFinetuneBenchmark::runJob(const JobRun& run, const std::string& runDir) const {
  const std::string logPath = fs::join(runDir, std::string(kLaunchLog));
  std::FILE* f = std::fopen(logPath.c_str(), "w");
  if (f == nullptr) return fail("failed to create output file: open {}: {}", logPath, std::strerror(errno));
  // The job's limit is the same on both routes.
  ui::StepBudget budget(finetuneStep(), base_.Limits.job);
  auto r = run([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  });
  std::fclose(f);
  if (!r) return fail(r.error());
  if (r->success()) return {};
  return fail(Error(r->timed_out ? "timed out (" + r->describe() + ")" : r->describe(),
                    std::string(r->timed_out ? proc::kTimeout : proc::kExitError)));
}

Status DGXLlamaFinetuneBenchmark::executeDirectly(const ResultMap& config, const std::string& token,
                                                  const std::string& runDir) const {
  finetuneInfo("Executing benchmark directly (already in NeMo container)");
  const std::string& stage = base_.StagePath;
  const std::string python = base_.NeMoPython().empty() ? std::string("python3") : base_.NeMoPython();
  std::vector<std::string> args = recipeArguments(config, stage, runDir);
  args.insert(args.begin(), fs::join(scriptsDir(stage), std::string(kRecipeScript)));
  // The job's own environment: the agent's stays as it is (other threads read it).
  proc::Options o = proc::Options::python(python, args, base_.Limits.job);
  o.cwd = scriptsDir(stage);
  o.env = jobEnvironment(stage, runDir);
  o.env.emplace_back("HF_TOKEN", token);
  finetuneInfo(mask(fmt::format("Running: {} {}", python, strings::join(args, " ")), token));
  finetuneInfo(fmt::format("NEMORUN_HOME: {}", runDir));
  return runJob(
      [&](const std::function<void(std::string_view)>& line) {
        o.capture = proc::Capture::Discard;
        o.on_line = [&line](proc::Stream, std::string_view text) { line(text); };
        return proc::run(std::move(o));
      },
      runDir);
}

Status DGXLlamaFinetuneBenchmark::executeWithDocker(const ResultMap& config, const std::string& token,
                                                    const std::string& runDir) const {
  finetuneInfo("Executing benchmark with Docker container");
  const std::string& stage = base_.StagePath;
  containers::ContainerOptions o;
  o.Name = "llama3-ft-" + fs::base_name(runDir);
  o.UseGPU = true;
  o.GPUVendor = config::GPUEnvType::Nvidia;
  o.AutoRemove = true;
  o.Volumes = {stage + ":" + stage};
  for (const auto& [k, v] : jobEnvironment(stage, runDir)) o.Env[k] = v;
  o.Env["HF_TOKEN"] = token;
  o.ShmSize = int64_t(8) << 30;
  o.WorkingDir = scriptsDir(stage);
  o.Image = base_.GetImageName();
  o.Cmd = {"python3", std::string(kRecipeScript)};
  for (auto& a : recipeArguments(config, stage, runDir)) o.Cmd.push_back(std::move(a));
  // The token's value stays off the command line: sudo keeps HF_TOKEN alone
  // of the agent's environment and docker hands it on (`-e HF_TOKEN`).
  const std::vector<std::string> secret = {"HF_TOKEN"};
  finetuneInfo(fmt::format("Running Docker with NEMORUN_HOME: {}", runDir));
  finetuneInfo(mask(fmt::format("Running: {}", strings::join(
                                                   containers::RootDocker::RunCommand(o, secret, base_.Limits.job).argv,
                                                   " ")),
                    token));
  return runJob(
      [&](const std::function<void(std::string_view)>& line) {
        return containers::RootDocker::Run(o, secret, base_.Limits.job, line);
      },
      runDir);
}

Status DGXLlamaFinetuneBenchmark::executeBenchmark(const ResultMap& config, const std::string& token,
                                                   const std::string& runDir) const {
  if (base_.IsInContainer()) return executeDirectly(config, token, runDir);
  return executeWithDocker(config, token, runDir);
}

Result<std::optional<ResultMap>> DGXLlamaFinetuneBenchmark::runBenchmark(const ResultMap& kwargs) const {
  base_.step = &finetuneStep();
  finetuneStep().Add();
  const std::string token = envValue("HF_TOKEN").value_or("");
  if (base_.StagePath.empty()) {
    base_.StagePath = fs::join(fs::join(envValue("HOME").value_or(""), "workspace"), "benchmark_stage");
  }

  finetuneInfo("Setting up benchmark");
  if (auto st = setup(); !st) {
    finetuneError(st.error().message());
    return fail(wrap("failed to setup benchmark environment", st.error()));
  }

  finetuneInfo("Collecting GPU Info");
  auto gpus = deps_.gpuMemoryTexts();
  if (!gpus) {
    Error err = wrap("failed to collect GPU info", gpus.error());
    finetuneError(err.message());
    return fail(err);
  }
  if (gpus->empty()) {
    finetuneError("no GPUs detected");
    return fail("no GPUs detected");
  }
  // Every GPU's text in GB, as validation read them ("81559 MiB" is 79 GB, not
  // 81559): the smallest decides.
  auto mems = parseGPUMemoryGB(*gpus);
  if (!mems) {
    Error err = wrap("failed to parse GPU memory", mems.error());
    finetuneError(err.message());
    return fail(err);
  }
  const int64_t memory = *std::min_element(mems->begin(), mems->end());
  const auto count = static_cast<int64_t>(gpus->size());

  finetuneInfo("Calculating parallelism");
  auto p = calculateParallelism(kwargs, count, memory);
  if (!p) {
    finetuneError(p.error().message());
    return fail(p.error());
  }
  ResultMap config = buildRunConfig(kwargs, *p, count);
  finetuneInfo(fmt::format("Using parallelism config: TP={}, DP={}, GBS={} for {} GPUs with {}GB each", p->TensorParallel,
                       p->DataParallel, p->GlobalBatchSize, count, memory));

  const std::string runDir = base_.CreateRunDirectory("llama3_ft", config);
  const std::string runID = fs::base_name(runDir);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

  // The job's own status is the workload's value: its failure still comes with the metrics.
  auto workload = [&]() -> Result<Status> { return Result<Status>(std::in_place, executeBenchmark(config, token, runDir)); };
  auto monitored = gpu::RunWithGPUMonitoring(workload, deps_.monitor_delay, deps_.monitor);
  if (!monitored) {
    finetuneError(monitored.error().message());
    return fail(monitored.error());
  }
  Status jobStatus = std::move(monitored->value);
  if (!jobStatus) {
    auto launchLog = fs::read_file(fs::join(runDir, std::string(kLaunchLog)));
    if (launchLog && !launchLog->empty()) {
      // The tracker keeps the head of an entry; a failed job says why at the
      // end of its log, so the entry carries the log's tail.
      constexpr size_t kTail = 1500;
      std::string tail = mask(*launchLog, token);  // before the cut, which could split the token
      if (tail.size() > kTail) {
        size_t cut = tail.size() - kTail;
        while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
        tail = fmt::format("...({} bytes before)\n{}", cut, tail.substr(cut));
      }
      log::Sentry(log::ErrorLvl, "Benchmark log contents:\n" + tail);
    }
    Error err = wrapf(jobStatus.error(), "benchmark execution failed after {:.2f} seconds: {}", elapsed(),
                      jobStatus.error().message());
    finetuneError(err.message());
    return fail(err);
  }

  const double duration = reportedDurationSeconds(elapsed());
  const std::string experiments = fs::join(runDir, "experiments");
  finetuneInfo(fmt::format("Parsing metrics from: {}", experiments));
  ResultMap result;
  auto metrics = base_.GenerateJSONResult(runID, runDir, config, experiments, duration);
  if (!metrics) {
    finetuneInfo(fmt::format("[Warn] Failed to parse full metrics: {}", metrics.error().message()));
    result = ResultMap::object();
    result["run_id"] = runID;
    result["duration_seconds"] = duration;
    for (const char* k : {"model_size", "dtype", "fine_tune_type", "global_batch_size", "gpus_per_node"}) {
      result[k] = config[k];
    }
    result["parsing_warning"] = "Metrics parsing failed, returning configuration only";
  } else {
    result = std::move(*metrics);
  }
  if (monitored->metrics) result["gpu_metrics"] = json::to_map(Json(*monitored->metrics));
  finetuneInfo(fmt::format("Llama3 Fine-Tuning: Benchmark completed successfully in {:.2f} seconds", duration));
  finetuneStep().Done();
  return std::optional<ResultMap>(std::move(result));
}

}  // namespace agent::dgx
