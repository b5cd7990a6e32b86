#include "benchmark/dgx/nim_benchmark.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "benchmark/inference/model_metadata.h"
#include "config/dgx_settings.h"
#include "containers/containers.h"
#include "embedded/nim_scripts.h"
#include "gpu/accelerator.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/go_errors.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::dgx {

std::string nimNetworkName() {
  std::string_view name = config::nimNetworkOverride();
  return std::string(name.empty() ? kNIMNetwork : name);
}
namespace {

using SysClock = std::chrono::system_clock;

ui::StepHandle& nimStep() { return ui::DGXInferenceStep(); }
void nimInfo(const std::string& m) { log::TuiInfo(m, nimStep()); }
void nimDebug(const std::string& m) { log::TuiDebug(m, nimStep()); }
void nimError(const std::string& m) { log::TuiError(m, nimStep()); }

constexpr auto kHealthLimit = std::chrono::seconds(5);
constexpr auto kCompletionLimit = std::chrono::seconds(30);
// Longest answer read from the NIM server.
constexpr size_t kMaxAnswer = 1 << 20;

double secondsBetween(SysClock::time_point from, SysClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string localTime(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

http::Client& nimClient() {
  // The NIM server is on the loopback address: never through a proxy.
  static http::Client client(http::ClientOptions{.proxy_from_env = false});
  return client;
}

// The last few MB of each stream of a container's log, best effort:
// diagnostics for an error text, bounded however much the container wrote.
containers::ContainerLogs logsOf(const std::string& container) {
  constexpr size_t kFailureLogTail = 4u << 20;
  auto logs = containers::engine().GetContainerLogTail(container, kFailureLogTail);
  if (!logs) return {"", fmt::format("(logs unavailable: {})", logs.error().message())};
  return *logs;
}

}  // namespace

std::string nimImage() { return fmt::format("{}/{}:latest", config::ngcRegistry(), kNIMRepository); }
std::string genAIPerfImage() {
  return fmt::format("{}/{}:{}", config::ngcRegistry(), kGenAIPerfRepository, kGenAIPerfTag);
}

std::string_view benchmarkRunnerScript() {
  return embedded::find(embedded::nim_scripts::files(), kRunnerScriptName).value_or(std::string_view());
}

NIMOptions defaultNIMOptions() {
  NIMOptions o;
  if (int64_t s = config::nimReadyTimeoutSeconds(); s > 0) o.ready_limit = std::chrono::seconds(s);
  if (int p = config::nimHostPort(); p > 0) o.host_port = p;
  return o;
}

Status ensureNIMNetwork() {
  auto made = containers::engine().EnsureNetwork(nimNetworkName());
  if (!made) return fail(wrap("failed to create network", made.error()));
  if (*made) {
    log::Info("Created nim-network");
  } else {
    log::Debug("nim-network already exists");
  }
  return {};
}

Result<int> detectAvailableGPUs() {
  nimInfo("Detecting available GPU's");
  auto count = gpu::countNvidiaGPUs();
  if (!count) return fail(wrap("failed to run nvidia-smi", count.error()));
  if (*count == 0) return fail("no GPUs detected");
  nimInfo(fmt::format("Detected {} GPU(s)", *count));
  return *count;
}

Result<SysClock::time_point> waitForNIMReadyWithContainerCheck(const std::string& container,
                                                               SysClock::time_point start, std::chrono::seconds limit,
                                                               std::chrono::seconds poll, int port) {
  const auto deadline = start + limit;
  nimDebug(fmt::format("Container check deadline {}", localTime(deadline)));
  ui::StepBudget budget(nimStep(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SysClock::now()));
  int64_t last_note = 0;
  while (SysClock::now() < deadline) {
    auto running = containers::engine().IsContainerRunning(container);
    if (!running) return fail(wrap("failed to check container status", running.error()));
    if (!*running) return fail("container exited unexpectedly");

    http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/health/ready", port);
    req.timeout = kHealthLimit;
    req.max_body = kMaxAnswer;
    auto r = nimClient().perform(req);
    if (r && r->status >= 200 && r->status <= 299) return SysClock::now();

    int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now() - start).count();
    if (elapsed - last_note > 14) {
      nimDebug(fmt::format("Waiting for NIM... ({}/{} seconds)", elapsed, limit.count()));
      last_note = elapsed;
    }
    std::this_thread::sleep_for(poll);
  }
  return fail("timeout: NIM server did not become ready within {}s", limit.count());
}

Status testNIMServer(int port) {
  Json payload = {{"max_tokens", 2}, {"model", std::string(kNIMModelID)}, {"prompt", "Once upon a time"}};
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/v1/completions", port);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json::dump(payload);
  req.timeout = kCompletionLimit;
  req.max_body = kMaxAnswer;
  auto r = nimClient().perform(req);
  if (!r) return fail(wrap("failed to send test request", r.error()));
  if (r->status != 200) return fail("test request failed with status {}: {}", r->status, r->body);
  auto answer = json::parse(r->body);
  if (!answer) return fail(wrap("failed to decode test response", answer.error()));
  if (!answer->is_object()) {
    return fail("failed to decode test response: {}",
                goerrors::unmarshalValue(goerrors::kind(*answer), "map[string]interface {}"));
  }
  nimDebug(fmt::format("NIM test response: {}", json::dump(*answer)));
  return {};
}

inference::LLMBenchmarkMetadata dgxLlamaModelInfo() {
  auto resolved = inference::resolveModelMetadata(std::string(kNIMModelID));
  if (resolved.err) {
    nimDebug(fmt::format("HF Hub metadata lookup failed for {}, using fallback values: {}", fmtx::quote(kNIMModelID),
                          resolved.err->message()));
  }
  inference::LLMBenchmarkMetadata m;
  m.ModelName = std::string(kNIMModelID);
  m.ModelVersion = "v1.1";
  m.ModelSize = resolved.meta.Size.empty() ? "4B" : resolved.meta.Size;
  m.ModelArchitecture = resolved.meta.Architecture;
  m.InferenceEngine = "nim";
  return m;
}

DGXLlamaInferenceBenchmark::DGXLlamaInferenceBenchmark(NIMOptions options)
    : BasicBenchmark(std::string(kInferenceBenchmarkID), "Llama3 Inference Single Node",
                     "NVIDIA NIM Llama3 Inference performance benchmark on single server."),
      options_(std::move(options)) {
  actions_["run_benchmark"] = [this](const ResultMap& kwargs) { return runBenchmark(kwargs); };
}

Status DGXLlamaInferenceBenchmark::Validate(const ResultMap& config) const { return validateInferenceConfigs(config); }

Result<std::string> DGXLlamaInferenceBenchmark::setupBenchmark() const {
  const char* key = std::getenv("NGC_API_KEY");
  if (key == nullptr || *key == '\0') return fail("NGC_API_KEY environment variable not set");
  nimInfo("Authenticating with NGC registry...");
  if (auto st = containers::LoginToRegistry(std::string(config::ngcRegistry()), std::string(kNGCUser), key); !st) {
    return fail(wrap("failed to login to NGC registry", st.error()));
  }
  nimInfo("Ensuring nim-network exists...");
  if (auto st = ensureNIMNetwork(); !st) return fail(wrap("failed to create nim-network", st.error()));
  return std::string(key);
}

Result<double> DGXLlamaInferenceBenchmark::launchNIMContainer(const std::string& ngc_key) const {
  nimInfo("Pulling NIM image... This can take a while.");
  if (auto st = containers::engine().PullImage(nimImage()); !st) return fail(wrap("failed to pull NIM image", st.error()));
  nimInfo("Pulling image completed.");
  nimInfo("Launching NIM container...");

  const auto start = SysClock::now();
  containers::ContainerOptions o;
  o.Image = nimImage();
  o.Name = std::string(kNIMContainer);
  o.Privileged = true;
  o.Network = nimNetworkName();
  o.Ports = {fmt::format("{}:{}", options_.host_port, kNIMContainerPort)};
  o.Env = {{"NGC_API_KEY", ngc_key}};
  o.UseGPU = true;
  o.GPUVendor = config::GPUEnvType::Nvidia;
  auto id = containers::engine().StartContainer(o);
  if (!id) return fail(wrap("failed to start NIM container", id.error()));

  nimInfo(fmt::format("NIM container started with ID: {}", *id));
  std::this_thread::sleep_for(options_.settle);
  nimInfo("Waiting for NIM server to become ready...");
  auto ready = waitForNIMReadyWithContainerCheck(std::string(kNIMContainer), start, options_.ready_limit,
                                                 options_.ready_poll, options_.host_port);
  if (!ready) {
    auto logs = logsOf(std::string(kNIMContainer));
    return fail(wrapf(ready.error(), "NIM server failed to become ready: {}\nStdout:\n{}\n\nStderr:\n{}",
                      ready.error().message(), logs.Stdout, logs.Stderr));
  }
  double startup = secondsBetween(start, *ready);
  nimInfo(fmt::format("NIM server ready (took {:.0f} seconds)", startup));

  nimInfo("Testing NIM server with completion request...");
  if (auto st = testNIMServer(options_.host_port); !st) return fail(wrap("NIM server test failed", st.error()));
  nimInfo("NIM server test successful!");
  return startup;
}

Result<fs::ResultsDir> DGXLlamaInferenceBenchmark::setupResultsDirectory() const {
  auto dir = benchmark::createTempResultsDir("llama-inference-", "");
  if (!dir) return fail(dir.error());
  nimDebug(fmt::format("Results directory created for llm-inference benchmark: {}", dir->path()));
  if (auto st = dir->write(kRunnerScriptName, benchmarkRunnerScript(), 0755); !st) {
    benchmark::removeResultsDir(*dir);
    return fail(wrap("failed to write benchmark-runner.sh", st.error()));
  }
  nimDebug(fmt::format("Copied benchmark-runner.sh to {}", dir->path()));
  return dir;
}

Result<double> DGXLlamaInferenceBenchmark::launchGenAIPerfContainer(int gpu_count, const std::string& dir,
                                                                    const std::vector<InferenceConfig>& configs) const {
  nimInfo("Pulling genai-perf image... This can take a while");
  if (auto st = containers::engine().PullImage(genAIPerfImage()); !st) {
    return fail(wrap("failed to pull genai-perf image", st.error()));
  }
  auto lists = buildBenchmarkEnvVars(configs);
  nimInfo(fmt::format("Concurrency levels: {}", lists.ConcurrencyRange));
  nimInfo(fmt::format("Test configurations: {}", lists.UseCases));
  nimInfo("Launching genai-perf container...");
  const auto start = SysClock::now();

  containers::ContainerOptions o;
  o.Image = genAIPerfImage();
  o.Name = std::string(kGenAIPerfContainer);
  o.Privileged = true;
  o.Network = nimNetworkName();
  o.Volumes = {dir + ":/workdir"};
  o.Env = {{"NIM_BENCHMARK_MODEL_NAME", std::string(kNIMModelID)},
           {"NIM_BENCHMARK_MODEL_NAME_cleaned", std::string(kNIMModelCleaned)},
           {"NIM_BENCHMARK_MODEL_TOKENIZER", std::string(kNIMModelID)},
           {"NIM_BENCHMARK_RESULTS_PATH", "./results"},
           {"NIM_BENCHMARK_total_request_multiplier", "5"},
           {"NIM_BENCHMARK_MIN_REQUESTS", "20"},
           {"NIM_BENCHMARK_URL", fmt::format("http://{}:{}", kNIMContainer, kNIMContainerPort)},
           {"NIM_BENCHMARK_CONCURRENCY_RANGE", lists.ConcurrencyRange},
           {"NIM_BENCHMARK_USE_CASES", lists.UseCases},
           {"NIM_BENCHMARK_NUM_GPUS", std::to_string(gpu_count)}};
  o.UseGPU = true;
  o.GPUVendor = config::GPUEnvType::Nvidia;
  o.Cmd = {"bash", "-c", "cd /workdir && ./benchmark-runner.sh"};
  auto id = containers::engine().StartContainer(o);
  if (!id) return fail(wrap("failed to start genai-perf container", id.error()));

  nimInfo(fmt::format("genai-perf container started with ID: {}", *id));
  std::this_thread::sleep_for(options_.settle);
  auto running = containers::engine().IsContainerRunning(std::string(kGenAIPerfContainer));
  if (!running) return fail(wrap("failed to check genai-perf container status", running.error()));
  if (!*running) {
    // It may have finished its work already: a clean exit is no failure.
    auto code = containers::engine().GetContainerExitCode(std::string(kGenAIPerfContainer));
    if (!code || !code->Exited || code->Code != 0) {
      nimInfo("genai-perf container exited unexpectedly. Checking logs...");
      auto logs = logsOf(*id);
      return fail("genai-perf container exited unexpectedly.\nStdout:\n{}\n\nStderr:\n{}", logs.Stdout, logs.Stderr);
    }
  }
  nimInfo(fmt::format("genai-perf container running (took {:.0f} seconds)", secondsBetween(start, SysClock::now())));
  if (auto st = waitForGenAIPerfCompletion(*id); !st) return fail(st.error());
  double total = secondsBetween(start, SysClock::now());
  nimInfo(fmt::format("genai-perf execution completed (total duration: {:.0f} seconds)", total));
  return total;
}

Status DGXLlamaInferenceBenchmark::waitForGenAIPerfCompletion(const std::string& container_id) const {
  nimInfo("Waiting for genai-perf container to complete...");
  const auto deadline = std::chrono::steady_clock::now() + options_.genai_perf_limit;
  ui::StepBudget budget(nimStep(), options_.genai_perf_limit);
  while (true) {
    auto code = containers::engine().GetContainerExitCode(std::string(kGenAIPerfContainer));
    if (!code) {
      auto logs = logsOf(container_id);
      return fail(wrapf(code.error(), "failed to check genai-perf container status: {}\nStdout:\n{}\n\nStderr:\n{}",
                        code.error().message(), logs.Stdout, logs.Stderr));
    }
    if (code->Exited && code->Code != 0) {
      auto logs = logsOf(container_id);
      return fail("genai-perf container failed with exit code {}\nStdout:\n{}\n\nStderr:\n{}", code->Code, logs.Stdout,
                  logs.Stderr);
    }
    if (code->Exited) {
      nimInfo("genai-perf container completed successfully (exit code 0)");
      return {};
    }
    if (std::chrono::steady_clock::now() + options_.genai_perf_poll > deadline) break;
    std::this_thread::sleep_for(options_.genai_perf_poll);
  }
  auto logs = logsOf(container_id);
  return fail("genai-perf container did not complete within {}\nStdout:\n{}\n\nStderr:\n{}",
              fmtx::duration(options_.genai_perf_limit), logs.Stdout, logs.Stderr);
}

Result<std::optional<ResultMap>> DGXLlamaInferenceBenchmark::runBenchmark(const ResultMap& kwargs) const {
  nimStep().Add();
  auto configs = parseInferenceConfigs(kwargs);
  if (!configs) {
    nimError("Failed parsing configs");
    return fail(wrap("failed to parse inference configs", configs.error()));
  }
  nimInfo(fmt::format("Running benchmark with {} configurations", configs->size()));

  const std::vector<std::string> ours = {std::string(kNIMContainer), std::string(kGenAIPerfContainer)};
  containers::engine().RemoveContainers(ours);
  // Every way out from here: the results directory (once made), then both containers.
  fs::ResultsDir results_dir;
  struct Cleanup {
    const std::vector<std::string>& names;
    fs::ResultsDir& results;
    ~Cleanup() {
      benchmark::removeResultsDir(results);
      nimDebug("Cleaning up benchmark containers...");
      containers::engine().RemoveContainers(names);
    }
  } cleanup{ours, results_dir};

  auto failed = [](const Error& e) -> Result<std::optional<ResultMap>> {
    nimError(e.message());
    return fail(e);
  };
  auto key = setupBenchmark();
  if (!key) return failed(key.error());
  auto gpus = detectAvailableGPUs();
  if (!gpus) return failed(gpus.error());
  auto startup = launchNIMContainer(*key);
  if (!startup) return failed(startup.error());

  auto dir = setupResultsDirectory();
  if (!dir) {
    nimError("Error creating results directory");
    return fail(dir.error());
  }
  results_dir = std::move(*dir);

  auto workload = [&]() -> Result<double> {
    auto seconds = launchGenAIPerfContainer(*gpus, results_dir.path(), *configs);
    if (!seconds) return fail(seconds.error());
    return *seconds;
  };
  auto monitored = gpu::RunWithGPUMonitoring(workload, options_.monitor_delay, options_.monitor);
  if (!monitored) return fail(monitored.error());
  const double genai_seconds = monitored->value;
  if (!monitored->metrics) nimDebug("Failed retrieving GPU metrics");

  auto results = parseResults(results_dir.path());
  if (!results) {
    nimError("Something went wrong when competing the benchmark");
    return fail(results.error());
  }
  nimInfo("Llama3 Inference Benchmark completed successfully");
  nimStep().Done();

  ResultMap out = ResultMap::object();
  out["timing"] = ResultMap{{"nim_startup_time_seconds", *startup}, {"genai_perf_duration_seconds", genai_seconds}};
  out["summary"] = generateSummary(*results);
  out["full_results"] = std::move(*results);
  if (monitored->metrics) out["gpu_metrics"] = json::to_map(Json(*monitored->metrics));
  out["model_info"] = json::to_map(Json(dgxLlamaModelInfo()));
  return std::optional<ResultMap>(std::move(out));
}

}  // namespace agent::dgx
