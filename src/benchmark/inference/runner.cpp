#include "benchmark/inference/runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "benchmark/benchmark.h"
#include "benchmark/inference/inference.h"
#include "containers/containers.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/cleanup.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::inference {
namespace {

using Steady = std::chrono::steady_clock;

ui::StepHandle& step() { return ui::InferenceStep(); }
void stepInfo(const std::string& m) { log::TuiInfo(m, step()); }
void stepDebug(const std::string& m) { log::TuiDebug(m, step()); }
void stepError(const std::string& m) { log::TuiError(m, step()); }

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::string durationText(std::chrono::milliseconds d) { return fmtx::duration(d); }

}  // namespace

std::string configContainerName(size_t index) { return fmt::format("{}-{}", kContainerBase, index); }

// What a failure report reads of a container's log: its last few MB, however
// much the container wrote (the report itself shows the last 4000 characters).
constexpr size_t kFailureLogTail = 4u << 20;

std::string truncateLog(const std::string& log) {
  constexpr size_t kKeep = 4000;
  if (log.size() <= kKeep) return log;
  return "...(truncated)\n" + log.substr(log.size() - kKeep);
}

bool probeHealth(int port) {
  static http::Client client(http::ClientOptions{.proxy_from_env = false});
  http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  req.timeout = 2s;
  req.max_body = 1 << 16;
  auto r = client.perform(req);
  return r && r->status == 200;
}

InferenceRunner::InferenceRunner(std::shared_ptr<gpu::Accelerator> backend, InferenceOptions options)
    : backend_(std::move(backend)), options_(std::move(options)) {}

// ---- set-up ----

namespace {

// Makes `path` and its missing parents (mode 0700 for those made here).
Status ensureDirectory(const std::string& path) {
  if (fs::is_dir(path)) return {};
  std::string parent = fs::dir_name(path);
  if (!parent.empty() && parent != path) {
    if (auto st = ensureDirectory(parent); !st) return st;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("mkdir {}: {}", path, std::strerror(errno));
  }
  if (!fs::is_dir(path)) return fail("{} is not a directory", path);
  return {};
}

}  // namespace

Result<fs::ResultsDir> InferenceRunner::setupResultsDirectory() const {
  std::string base;
  if (proc::getenv_or_empty("RUN_MODE") == "test" && fs::is_dir("/tests/out")) base = "/tests/out/inference-benchmark-tmp";
  auto dir = benchmark::createTempResultsDir("inference-benchmark-*", base);
  if (!dir) return fail(dir.error());
  log::Debug(fmt::format("Results directory created: {}", dir->path()));
  std::string setup_dir = fs::join(dir->path(), "inference_setup");
  if (::mkdir(setup_dir.c_str(), 0755) != 0 || ::chmod(setup_dir.c_str(), 0755) != 0) {
    Error cause(fmt::format("mkdir {}: {}", setup_dir, std::strerror(errno)));
    benchmark::removeResultsDir(*dir);
    return fail(wrap("failed to create inference_setup directory", cause));
  }
  if (auto st = writeInferenceScripts(setup_dir, options_.client); !st) {
    benchmark::removeResultsDir(*dir);
    return fail(st.error());
  }
  log::Debug(fmt::format("Copied inference setup scripts to {}", setup_dir));
  return dir;
}

namespace {

// The standard output of the image's `command` in a container of its own, or
// the reason there is none.
Result<std::string> runInImage(const std::string& image, std::vector<std::string> command,
                               std::chrono::milliseconds limit) {
  containers::ContainerOptions o;
  o.Image = image;
  o.Cmd = std::move(command);
  auto run = containers::engine().RunOnce(o, limit);
  if (!run) return fail(run.error());
  if (run->ExitCode != 0) {
    return fail("exit status {}: {}", run->ExitCode, strings::trim(run->Stderr));
  }
  return std::move(run->Stdout);
}

}  // namespace

std::string InferenceRunner::readContainerRuntimeVersion(const std::string& image, config::GPUEnvType vendor) const {
  if (vendor != config::GPUEnvType::Nvidia && vendor != config::GPUEnvType::AMD) return {};
  bool nvidia = vendor == config::GPUEnvType::Nvidia;
  auto out = runInImage(image, {"cat", nvidia ? "/usr/local/cuda/version.txt" : "/opt/rocm/.info/version"},
                        options_.probe_limit);
  if (!out) {
    log::Error(fmt::format("failed to read {} version from container (non-fatal): {}", nvidia ? "CUDA" : "ROCm",
                           out.error().message()));
    return {};
  }
  if (nvidia) {
    for (auto line : strings::split(*out, "\n")) {
      if (strings::starts_with(line, "CUDA Version ")) return std::string(strings::trim(line.substr(13)));
    }
  }
  return std::string(strings::trim(*out));
}

std::string InferenceRunner::readContainerEngineVersion(const std::string& image, const std::string& engine) const {
  if (engine != "vllm") return {};
  auto out = runInImage(image, {"python3", "-c", "import vllm; print(vllm.__version__)"}, options_.probe_limit);
  if (!out) {
    log::Error(fmt::format("failed to read vllm version from container (non-fatal): {}", out.error().message()));
    return {};
  }
  return std::string(strings::trim(*out));
}

Result<InferenceRunner::ContainerSetup> InferenceRunner::setupInferenceContainer(const std::string& results_dir,
                                                                                 gpu::GPUInfo& gpu,
                                                                                 const std::string& engine) const {
  if (engine != "vllm") return fail("unsupported inference engine: {}", engine);
  auto image = backend_->VLLMImage(gpu);
  if (!image) return fail(wrap("failed to resolve vLLM image", image.error()));
  log::Info(fmt::format("Using vLLM image: {}", *image));

  ContainerSetup out;
  out.image = *image;
  auto pull_start = Steady::now();
  if (auto st = containers::engine().PullImageWithRetry(*image, options_.pull_stall, options_.pull_attempts); !st)
    return fail(wrap("failed to pull image", st.error()));
  out.pull_seconds = secondsSince(pull_start);
  log::Info(fmt::format("Successfully pulled {} image (took {:.0f} seconds)", engine, out.pull_seconds));

  config::GPUEnvType vendor = config::settings().GPUEnv;
  gpu.ContainerRuntimeVersion = readContainerRuntimeVersion(*image, vendor);
  out.engine_version = readContainerEngineVersion(*image, engine);

  log::Info(fmt::format("Running {} container setup (stage 1 + stage 2)...", engine));
  auto setup_start = Steady::now();
  containers::ContainerOptions o;
  o.Image = *image;
  o.Name = kSetupContainer;
  o.Network = "host";
  o.UseGPU = options_.use_gpu;
  o.GPUVendor = vendor;
  o.Volumes = {fs::join(results_dir, "inference_setup") + ":/opt/inference_setup:ro", results_dir + ":/workspace"};
  if (vendor == config::GPUEnvType::Nvidia) o.Env["LD_LIBRARY_PATH"] = gpu.HostLibPath;
  if (vendor == config::GPUEnvType::AMD) o.GroupAdd = {"keep-groups"};
  o.Entrypoint = {"/bin/bash", "-lc"};
  o.Cmd = {"bash /opt/inference_setup/vllm_stage_1_check.sh || exit 10; bash /opt/inference_setup/vllm_stage_2_install.sh "
           "&& bash /opt/inference_setup/vllm_stage_2_check.sh"};
  auto id = containers::engine().StartContainer(o);
  if (!id) return fail(wrap("failed to start inference setup container", id.error()));

  auto waited = waitForContainerCompletion(*id, kSetupContainer, options_.setup_limit);
  Result<ContainerSetup> result = out;
  if (!waited) {
    std::string stdout_text, stderr_text;
    if (auto logs = containers::engine().GetContainerLogTail(*id, kFailureLogTail)) {
      stdout_text = logs->Stdout;
      stderr_text = logs->Stderr;
    }
    std::string note;
    if (!gpu.HostRuntimeVersion.empty() || !gpu.ContainerRuntimeVersion.empty()) {
      const char* rt = vendor == config::GPUEnvType::AMD ? "ROCm" : "CUDA";
      note = fmt::format("\n Host {} version: {}\n Container {} version: {}", rt, fmtx::quote(gpu.HostRuntimeVersion),
                         rt, fmtx::quote(gpu.ContainerRuntimeVersion));
    }
    result = fail(wrapf(waited.error(), "inference setup failed: {}{}\n Stdout: \n {} \n Stderr: \n {}",
                        waited.error().message(), note, truncateLog(stdout_text), truncateLog(stderr_text)));
  } else {
    result->setup_seconds = secondsSince(setup_start);
    log::Info(fmt::format("Inference container setup verified (took {:.0f} seconds)", result->setup_seconds));
  }
  containers::engine().RemoveContainers({kSetupContainer});
  return result;
}

Result<InferenceSetupContext> InferenceRunner::setup(const std::string& engine) const {
  stepInfo("Starting benchmark setup");
  std::vector<std::string> stale = {kContainerBase, kSetupContainer};
  for (size_t i = 0; i < kMaxConfigs; ++i) stale.push_back(configContainerName(i));
  containers::engine().RemoveContainers(stale);

  auto gpu = backend_->Detect();
  if (!gpu) return fail(wrap("GPU detection failed", gpu.error()));
  stepInfo(fmt::format("Detected GPU: {}, Architecture: {}", gpu->GPUName, gpu->Arch));

  auto dir = setupResultsDirectory();
  if (!dir) return fail(wrap("results directory setup failed", dir.error()));

  auto cs = setupInferenceContainer(dir->path(), *gpu, engine);
  if (!cs) {
    benchmark::removeResultsDir(*dir);
    return fail(wrap("container setup failed", cs.error()));
  }
  stepInfo(fmt::format("Inference container setup completed (pull: {:.0f}s, setup: {:.0f}s)", cs->pull_seconds,
                       cs->setup_seconds));
  InferenceSetupContext ctx;
  ctx.ImageRef = cs->image;
  ctx.EngineVersion = cs->engine_version;
  ctx.ResultsDir = dir->path();
  ctx.GPUInfo = *gpu;
  ctx.ImagePullDurationS = cs->pull_seconds;
  ctx.SetupDurationS = cs->setup_seconds;
  ctx.SetupDuration = cs->pull_seconds + cs->setup_seconds;
  ctx.Results = std::move(*dir);
  return ctx;
}

// ---- watching a container ----

std::pair<WaitResult, std::optional<Error>> InferenceRunner::waitForContainerWithObservability(
    const std::string& id, const std::string& name, std::chrono::milliseconds limit,
    std::optional<WaitObservability> obs) const {
  auto start = Steady::now();
  auto deadline = start + limit;
  ui::StepBudget budget(step(), limit);
  WaitResult w;
  auto last_output = start;
  int64_t last_lines = 0;
  std::optional<Steady::time_point> last_note;

  // Only standard output counts, and only what is new since the previous poll
  // is read: the cost of a poll does not grow with the log.
  containers::LogCursor cursor(id, /*with_stderr=*/false);
  auto markers = [&] {
    auto logs = containers::engine().GetNewContainerLogs(cursor);
    if (logs) feedPhaseMarkers(logs->Stdout, w, Clock::now());
  };

  while (Steady::now() < deadline) {
    auto code = containers::engine().GetContainerExitCode(name);
    if (!code) return {w, wrap("failed to check container status", code.error())};
    if (code->Exited) {
      w.ExitCode = code->Code;
      markers();
      finalizePhases(w, Clock::now());
      if (code->Code != 0) return {w, Error(fmt::format("container exited with code {}", code->Code))};
      return {w, std::nullopt};
    }
    markers();
    if (w.LogLines > last_lines) {
      last_output = Steady::now();
      last_lines = w.LogLines;
    }
    if (obs && obs->StallTimeout.count() > 0 && Steady::now() - last_output > obs->StallTimeout) {
      w.Stalled = true;
      return {w, Error(fmt::format("stall detected: no new log output for {} (stuck in phase: {})",
                                   durationText(obs->StallTimeout), w.CurrentPhase))};
    }
    if (obs && obs->HealthPort > 0 && w.CurrentPhase == "server_starting" && probeHealth(obs->HealthPort)) {
      log::Debug("Health endpoint responded OK during server_starting phase");
    }
    if (!last_note || Steady::now() - *last_note > options_.note_every) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - start + 500ms);
      log::Debug(fmt::format("Waiting for container {}... ({} elapsed, phase: {})", name, durationText(elapsed),
                             w.CurrentPhase.empty() ? "initializing" : w.CurrentPhase));
      last_note = Steady::now();
    }
    if (!cleanup::SleepUnlessInterrupted(options_.poll)) {
      return {w, Error("interrupted while waiting for the container", std::string(cleanup::kInterrupted))};
    }
  }
  return {w, Error(fmt::format("timeout: container did not complete within {} (last phase: {})", durationText(limit),
                               w.CurrentPhase))};
}

Status InferenceRunner::waitForContainerCompletion(const std::string& id, const std::string& name,
                                                   std::chrono::milliseconds limit) const {
  auto [w, err] = waitForContainerWithObservability(id, name, limit, std::nullopt);
  if (err) return fail(*err);
  return {};
}

// ---- the runs ----

InferenceRunner::SingleRun InferenceRunner::runSingleBenchmark(const std::string& image, const std::string& results_dir,
                                                               const gpu::GPUInfo& gpu, size_t index,
                                                               const EngineInferenceConfig& c) const {
  auto start = Steady::now();
  SingleRun out;
  std::string result_name = fmt::format("benchmark_{}", index);
  std::string name = configContainerName(index);
  config::GPUEnvType vendor = config::settings().GPUEnv;

  containers::ContainerOptions o;
  o.Image = image;
  o.Name = name;
  o.Network = "host";
  o.UseGPU = options_.use_gpu;
  o.GPUVendor = vendor;
  o.Volumes = {results_dir + ":/workspace", fs::join(results_dir, "inference_setup") + ":/opt/inference_setup:ro"};
  o.Env = {{"MODEL", c.Model},
           {"TP", std::to_string(c.TensorParallel)},
           {"CONC", std::to_string(c.Concurrency)},
           {"ISL", std::to_string(c.ISL)},
           {"OSL", std::to_string(c.OSL)},
           {"RANDOM_RANGE_RATIO", fmt::format("{:.2f}", c.RandomRangeRatio)},
           {"RESULT_FILENAME", result_name},
           {"PORT", std::to_string(options_.server_port)},
           {"GPU_FAMILY", gpu.GPUFamily}};
  if (vendor == config::GPUEnvType::Nvidia) o.Env["LD_LIBRARY_PATH"] = gpu.HostLibPath;
  if (c.NumPrompts > 0) o.Env["NUM_PROMPTS"] = std::to_string(c.NumPrompts);
  if (vendor == config::GPUEnvType::AMD) o.GroupAdd = {"keep-groups"};
  // A gated model needs the Hub token inside the container too; it travels in
  // the container's environment (an env file on the command-line route), never
  // on a command line.
  if (std::string token = proc::getenv_or_empty("HF_TOKEN"); !token.empty()) o.Env["HF_TOKEN"] = token;
  if (!options_.hf_cache_dir.empty()) {
    if (auto st = ensureDirectory(options_.hf_cache_dir); !st) {
      log::Warn(fmt::format("Hugging Face cache {} unusable, the model is downloaded into the container: {}",
                            options_.hf_cache_dir, st.error().message()));
    } else {
      o.Volumes.push_back(options_.hf_cache_dir + ":" + kContainerHFHome);
      o.Env["HF_HOME"] = kContainerHFHome;
    }
  }
  // The workers of a tensor-parallel server share tensors through shared
  // memory, more than a container's default /dev/shm holds.
  if (c.TensorParallel > 1) o.IpcMode = "host";
  o.Entrypoint = {"/bin/bash", "-c"};
  o.Cmd = {"cd /workspace && /opt/inference_setup/" + backend_->BenchmarkScriptName()};

  auto id = containers::engine().StartContainer(o);
  if (!id) {
    out.elapsed_seconds = secondsSince(start);
    out.err = wrap("failed to start inference benchmark container", id.error());
    return out;
  }
  auto [w, err] = waitForContainerWithObservability(
      *id, name, options_.run_limit, WaitObservability{.HealthPort = options_.server_port, .StallTimeout = options_.stall_timeout});
  out.elapsed_seconds = secondsSince(start);
  if (err) {
    std::string so, se;
    if (auto logs = containers::engine().GetContainerLogTail(*id, kFailureLogTail)) {
      so = logs->Stdout;
      se = logs->Stderr;
    }
    // A container given up on (stalled, out of time) would go on holding the
    // GPUs after the action: it is stopped, and stays for inspection.
    if (auto code = containers::engine().GetContainerExitCode(name); code && !code->Exited) {
      if (auto st = containers::engine().KillContainer(name); !st) {
        log::Error(fmt::format("failed to stop container {}: {}", name, st.error().message()));
      } else {
        log::Debug(fmt::format("Stopped container {} after: {}", name, err->message()));
      }
    }
    out.err = wrapf(*err, "inference benchmark failed: {}\nStdout:\n{}\n\nStderr:\n{}", err->message(), truncateLog(so),
                    truncateLog(se));
    return out;
  }
  out.timing = buildPhaseTiming(w, out.elapsed_seconds);
  auto parsed = parseResultFile(fs::join(results_dir, result_name + ".json"));
  if (!parsed) {
    out.err = wrap("failed to parse benchmark results", parsed.error());
    return out;
  }
  out.result = *parsed;
  // The client's figures count answered requests only: a run whose requests
  // all failed measured nothing, and one where some failed says so.
  if (parsed->Completed == 0 && parsed->NumPrompts > 0) {
    out.err = Error(fmt::format("all {} requests of the serving benchmark failed", parsed->NumPrompts));
    return out;
  }
  if (parsed->Failed > 0) {
    out.warning = fmt::format("{} of {} requests failed; the figures count the {} that completed", parsed->Failed,
                              parsed->NumPrompts > 0 ? parsed->NumPrompts : parsed->Completed + parsed->Failed,
                              parsed->Completed);
  }
  return out;
}

ResultMap InferenceRunner::run(InferenceSetupContext& ctx, const std::vector<EngineInferenceConfig>& configs) const {
  stepInfo("Starting benchmark execution");
  ResultMap full = ResultMap::object();
  ResultMap model_info = ResultMap::object();
  double bench_total = 0;
  // The container started last; skipped configurations start none, so it is
  // not always the one of index i - 1.
  std::optional<size_t> previous;

  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    std::string cname =
        fmt::format("config_{}_tp{}_c{}_isl{}_osl{}", i, c.TensorParallel, c.Concurrency, c.ISL, c.OSL);
    stepInfo(fmt::format("Running benchmark configuration {}/{} (model: {}): {}", i + 1, configs.size(), c.Model,
                         cname));

    std::optional<std::string> skip;
    auto meta = resolveModelMetadata(c.Model);
    if (meta.err && meta.err->is(kModelNotUsable)) {
      skip = fmt::format(
          "model {} is not usable for LLM Benchmarks ({}); you need a model registered on the HuggingFace Hub to run "
          "LLM Benchmarks",
          fmtx::quote(c.Model), meta.err->message());
    } else if (meta.err) {
      stepInfo(fmt::format("HF Hub metadata lookup failed for model {}, proceeding without resolved metadata: {}",
                           fmtx::quote(c.Model), meta.err->message()));
    }
    if (!skip && ctx.GPUInfo.GPUCount < c.TensorParallel) {
      skip = fmt::format("tensor parallel size {} exceeds available GPU count {}", c.TensorParallel,
                         ctx.GPUInfo.GPUCount);
    }
    if (!skip) {
      if (auto why = memoryRuleFailure(c, ctx.GPUInfo)) skip = *why;
    }
    if (skip) {
      stepInfo(fmt::format("Benchmark configuration {} skipped: {}", cname, *skip));
      full[cname] = ResultMap{{"error", *skip}};
      continue;
    }
    if (previous) containers::engine().RemoveContainers({configContainerName(*previous)});
    previous = i;

    SingleRun r = runSingleBenchmark(ctx.ImageRef, ctx.ResultsDir, ctx.GPUInfo, i, c);
    if (r.err) {
      stepInfo(fmt::format("Benchmark configuration {} failed: {}", cname, r.err->message()));
      full[cname] = ResultMap{{"error", r.err->message()}};
      continue;
    }
    full[cname] = ResultMap{{"metrics", json::to_map(Json(r.result))},
                            {"phase_timing", json::to_map(Json(r.timing))}};
    if (!r.warning.empty()) {
      full[cname]["warning"] = r.warning;
      stepInfo(fmt::format("Warning: benchmark configuration {}: {}", cname, r.warning));
    }
    LLMBenchmarkMetadata m{.ModelName = c.Model,
                           .ModelVersion = c.ModelVersion.empty() ? meta.meta.Version : c.ModelVersion,
                           .ModelSize = meta.meta.Size,
                           .ModelArchitecture = meta.meta.Architecture,
                           .InferenceEngine = c.InferenceEngine,
                           .InferenceEngineVersion = ctx.EngineVersion};
    model_info[cname] = json::to_map(Json(m));
    stepInfo(fmt::format("Benchmark configuration {} completed (took {:.0f} seconds)", cname, r.elapsed_seconds));
    bench_total += r.elapsed_seconds;
  }
  stepInfo("Inference Benchmark execution completed");
  step().Done();

  ResultMap out = ResultMap::object();
  out["timing"] = ResultMap{{"image_pull_duration_seconds", roundSigFigs(5, ctx.ImagePullDurationS)},
                            {"setup_duration_seconds", roundSigFigs(5, ctx.SetupDurationS)},
                            {"setup_total_duration_seconds", roundSigFigs(5, ctx.SetupDuration)},
                            {"benchmark_duration_seconds", roundSigFigs(5, bench_total)}};
  out["gpu_info"] = json::to_map(Json(ctx.GPUInfo));
  out["image"] = ctx.ImageRef;
  out["summary"] = generateSummary(full);
  out["full_results"] = std::move(full);
  out["model_info"] = std::move(model_info);
  return out;
}

void InferenceRunner::cleanupContainers() const {
  stepDebug("Cleaning up inference benchmark containers...");
  containers::engine().RemoveContainers({kContainerBase, kSetupContainer});
}

Result<ResultMap> InferenceRunner::runBenchmark(const ResultMap& kwargs) const {
  step().Add();
  auto configs = parseInferenceBenchmarkConfigs(kwargs);
  if (!configs) return fail(wrap("failed to parse inference configs", configs.error()));
  stepInfo(fmt::format("Running benchmark with {} configurations", configs->size()));

  auto ctx = setup(configs->front().InferenceEngine);
  if (!ctx) {
    stepError(ctx.error().message());
    return fail(ctx.error());
  }
  auto workload = [&]() -> Result<ResultMap> { return run(*ctx, *configs); };
  auto monitored = gpu::RunWithGPUMonitoring(workload, options_.monitor_delay, options_.monitor);
  if (!monitored) {
    stepError(monitored.error().message());
    cleanupContainers();
    benchmark::removeResultsDir(ctx->Results);
    return fail(monitored.error());
  }
  ResultMap result = std::move(monitored->value);
  if (monitored->metrics) result["gpu_metrics"] = json::to_map(Json(*monitored->metrics));
  stepInfo("Inference Benchmark completed");
  step().Done();
  cleanupContainers();
  benchmark::removeResultsDir(ctx->Results);
  return result;
}

}  // namespace agent::inference
