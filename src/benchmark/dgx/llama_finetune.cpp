#include "benchmark/dgx/llama_finetune.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/json_decode.h"
#include "util/strings.h"

namespace agent::dgx {
namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string textOr(const ResultMap& kwargs, const char* key, const char* fallback) {
  if (!kwargs.is_object()) return fallback;
  auto it = kwargs.find(key);
  if (it == kwargs.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool knownModelSize(std::string_view s) { return s == "8b" || s == "70b" || s == "405b"; }

}  // namespace

FinetuneChoice finetuneChoice(const ResultMap& kwargs) {
  return {textOr(kwargs, "model_size", "8b"), textOr(kwargs, "dtype", "fp8"), textOr(kwargs, "fine_tune_type", "lora")};
}

int64_t memoryNeedGB(std::string_view modelSize, std::string_view dtype) {
  struct Row {
    std::string_view size;
    int64_t fp8, bf16;
  };
  static constexpr Row kTable[] = {{"8b", 20, 35}, {"70b", 85, 160}, {"405b", 450, 850}};
  for (const auto& r : kTable) {
    if (r.size != modelSize) continue;
    if (dtype == "fp8") return r.fp8;
    if (dtype == "bf16") return r.bf16;
  }
  return 0;
}

int64_t diskNeedGB(std::string_view modelSize) {
  if (modelSize == "8b") return 75;
  if (modelSize == "70b") return 205;
  if (modelSize == "405b") return 905;
  return 0;
}

Result<std::vector<int64_t>> parseGPUMemoryGB(const std::vector<std::string>& totalMemoryTexts) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < totalMemoryTexts.size(); ++i) {
    const auto& text = totalMemoryTexts[i];
    auto w = words(text);
    // A negative amount is no memory size either.
    std::optional<int64_t> n = w.empty() ? std::nullopt : strings::parse_int(w[0]);
    if (!n || *n < 0) return fail("failed to parse GPU {} memory: {}", i, text);
    int64_t gb = *n;
    if (w.size() < 2 || w[1][0] == 'm' || w[1][0] == 'M') gb /= 1024;
    out.push_back(gb == 0 ? 1 : gb);
  }
  return out;
}

Result<ParallelismConfig> calculateParallelism(const ResultMap& kwargs, int64_t gpus, int64_t gbPerGPU) {
  auto c = finetuneChoice(kwargs);
  int64_t need = memoryNeedGB(c.ModelSize, c.Dtype);
  if (c.FineTuneType == "lora") need = need * 7 / 10;
  const int64_t mem = std::max<int64_t>(gbPerGPU, 1);
  const int64_t minTP = (need + mem - 1) / mem;
  int64_t tp = 1;
  while (tp < minTP) tp *= 2;
  if (gpus < tp) {
    return fail(
        "insufficient GPUs: need at least {} GPUs for {} {} {}\n  Total memory required: {}GB\n  Memory per GPU: {}GB\n"
        "  Minimum TP needed: {}\n  GPUs available: {}",
        tp, c.ModelSize, c.Dtype, c.FineTuneType, need, gbPerGPU, tp, gpus);
  }
  ParallelismConfig p;
  p.TensorParallel = tp;
  p.DataParallel = gpus / tp;
  log::Info(fmt::format("Memory check passed: {}GB model split across TP={} means {}GB per GPU (have {}GB)", need, tp,
                        need / tp, gbPerGPU));
  const int64_t cap = c.ModelSize == "405b" ? 16 : c.ModelSize == "70b" ? 32 : 64;
  p.GlobalBatchSize = std::min<int64_t>(2 * p.DataParallel, cap);
  return p;
}

namespace {
// Validation's progress lines belong under the fine-tuning step.
void validationInfo(const std::string& text) { log::TuiInfo(text, ui::DGXFinetuneStep()); }
}  // namespace

Status validateFinetune(const ResultMap& kwargs, std::string& stagePath, const FinetuneHost& host) {
  auto token = host.getenv("HF_TOKEN").value_or("");
  if (token.size() < 20 || !token.starts_with("hf_")) {
    return fail(
        "You need hugging face token to run llama benchmarks. HF_TOKEN appears to be invalid. Get your token from {} "
        "and set it as environment variable HF_TOKEN",
        host.hubTokenPage);
  }
  const std::string home = host.getenv("HOME").value_or("");
  if (stagePath.empty()) {
    stagePath = fs::join(fs::join(home, "workspace"), "benchmark_stage");
    validationInfo(
        fmt::format("Using default stage path: {}. Set STAGE_PATH environment variable to customize.", stagePath));
  }
  auto c = finetuneChoice(kwargs);
  if (!knownModelSize(c.ModelSize)) {
    return fail("unsupported model size: {}. Valid options are: 8b, 70b, 405b", c.ModelSize);
  }

  std::string location = stagePath;
  if (!fs::exists(location)) {
    location = std::filesystem::path(stagePath).parent_path().string();
    if (location.empty() || !fs::exists(location)) location = home;
  }
  if (!fs::exists(stagePath)) {
    std::error_code ec;
    std::filesystem::create_directories(stagePath, ec);
    if (!ec) {
      std::filesystem::permissions(stagePath, std::filesystem::perms(0755), ec);
    }
    if (ec) {
      validationInfo(fmt::format("failed to create stage path {}: mkdir {}: {}", stagePath, stagePath, ec.message()));
    } else {
      validationInfo(fmt::format("Created stage directory: {}", stagePath));
    }
  }

  const int64_t diskNeed = diskNeedGB(c.ModelSize);
  validationInfo(
      fmt::format("Checking disk space at: {} (required: ~{}GB for {} model)", location, diskNeed, c.ModelSize));
  auto free = host.diskSpaceGB(location);
  if (!free) {
    return std::unexpected(
        Error(fmt::format("failed to check disk space at {}: {}", location, free.error().message()), free.error()));
  }
  if (*free < diskNeed) {
    return fail("insufficient disk space at {}: available {}GB, required ~{}GB for {} model", location, *free, diskNeed,
                c.ModelSize);
  }

  auto gpus = host.gpuMemoryTexts();
  if (!gpus) {
    return std::unexpected(Error(fmt::format("failed to collect GPU info: {}", gpus.error().message()), gpus.error()));
  }
  if (gpus->empty()) return fail("no GPUs detected");
  auto mems = parseGPUMemoryGB(*gpus);
  if (!mems) return std::unexpected(mems.error());
  const int64_t mem = *std::min_element(mems->begin(), mems->end());
  const auto count = static_cast<int64_t>(gpus->size());

  if (c.ModelSize == "70b" && count < 2) return fail("70b model requires at least 2 GPUs");
  if (c.ModelSize == "405b" && count < 8) return fail("405b model requires at least 8 GPUs");
  if (c.ModelSize == "70b" && c.FineTuneType == "full") {
    return fail("full fine-tuning of 70b model is not supported on single node");
  }
  if (c.ModelSize == "405b" && c.FineTuneType == "full") return fail("full fine-tuning of 405b model is not supported");
  if (c.ModelSize == "405b" && c.Dtype != "fp8") {
    return fail("405b model with {} precision requires multi-node setup", c.Dtype);
  }
  if (c.ModelSize == "8b") {
    const int64_t need = c.FineTuneType == "full" ? 24 : 16;
    if (mem < need) {
      return fail("insufficient GPU VRAM: need at least {}GB per GPU for {} {} (have {}GB)", need, c.ModelSize,
                  c.FineTuneType, mem);
    }
  }
  auto p = calculateParallelism(kwargs, count, mem);
  if (!p) return std::unexpected(p.error());
  validationInfo(fmt::format("Validation passed: {} GPUs with {}GB each, will use TP={}, DP={}, GBS={}", count, mem,
                        p->TensorParallel, p->DataParallel, p->GlobalBatchSize));
  return {};
}

int64_t maxStepsFrom(const ResultMap& kwargs) {
  if (!kwargs.is_object()) return 50;
  auto it = kwargs.find("max_steps");
  if (it == kwargs.end()) return 50;
  return json::decode::truncToInt64(*it).value_or(50);
}

double reportedDurationSeconds(double elapsedSeconds) { return elapsedSeconds - 10; }

ResultMap buildRunConfig(const ResultMap& kwargs, const ParallelismConfig& p, int64_t gpus) {
  auto c = finetuneChoice(kwargs);
  ResultMap cfg = ResultMap::object();
  cfg["model_size"] = c.ModelSize;
  cfg["dtype"] = c.Dtype;
  cfg["fine_tune_type"] = c.FineTuneType;
  cfg["micro_batch_size"] = 1;
  cfg["global_batch_size"] = p.GlobalBatchSize;
  cfg["tensor_parallelism"] = p.TensorParallel;
  cfg["pipeline_parallelism"] = 1;
  cfg["max_steps"] = maxStepsFrom(kwargs);
  cfg["sequence_length"] = 4096;
  cfg["gpus_per_node"] = gpus;
  return cfg;
}

Result<int64_t> getIntFromConfig(const ResultMap& config, std::string_view key) {
  const std::string quotedKey = fmtx::quote(key);
  if (!config.is_object()) return fail("key {} not found in config", quotedKey);
  auto it = config.find(key);
  if (it == config.end()) return fail("key {} not found in config", quotedKey);
  if (it->is_number()) {
    if (auto v = json::decode::truncToInt64(*it)) return *v;
    return fail("key {} value {} is not a valid integer type", quotedKey, it->dump());
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (auto v = strings::parse_int(s)) return *v;
    bool digits = !s.empty() && std::all_of(s.begin() + (s[0] == '-' || s[0] == '+' ? 1 : 0), s.end(),
                                            [](char ch) { return ch >= '0' && ch <= '9'; });
    auto why = digits && s.size() > 1 ? goerrors::NumError::Range : goerrors::NumError::Syntax;
    return fail("key {} value {} is not a valid integer: {}", quotedKey, fmtx::quote(s), goerrors::strconvError("Atoi", s, why));
  }
  return fail("key {} value {} is not a valid integer type", quotedKey, it->dump());
}

Json to_json(const PerformanceMetrics& m) {
  Json j = Json::object();
  j["train_step_time_mean"] = m.TrainStepTimeMean;
  j["train_step_time_std"] = m.TrainStepTimeStd;
  j["tokens_per_second"] = m.TokensPerSecond;
  j["tokens_per_step"] = m.TokensPerStep;
  j["time_to_1t_tokens_days"] = m.TimeTo1TTokensDays;
  j["step_time_cv_percent"] = m.StepTimeCV;
  return j;
}

TrainingLogTiming parseTrainingLog(std::string_view text) {
  static constexpr std::string_view kTiming = "train_step_timing in s:";
  static constexpr std::string_view kEpoch = "Training epoch";
  static constexpr std::string_view kIteration = "iteration";
  TrainingLogTiming out;
  bool timingLines = false;
  std::vector<double> samples;
  for (auto line : split(text, '\n')) {
    auto t = line.find(kTiming);
    if (t == std::string_view::npos) continue;
    timingLines = true;
    auto e = line.find(kEpoch);
    if (e == std::string_view::npos) continue;
    auto it = line.find(kIteration, e + kEpoch.size());
    if (it == std::string_view::npos) continue;
    auto rest = line.substr(it + kIteration.size());
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t digits = i;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == i || digits >= rest.size() || rest[digits] != '/') continue;
    auto iteration = strings::parse_int(rest.substr(i, digits - i));
    if (!iteration || *iteration < kMinIteration || *iteration > kMaxIteration) continue;
    auto value = line.substr(t + kTiming.size());
    value = trim(value.substr(0, value.find('|')));
    auto seconds = strings::parse_double(value);
    if (!seconds) continue;
    samples.push_back(*seconds);
    out.MaxIteration = std::max(out.MaxIteration, *iteration);
  }
  if (!timingLines) {
    for (auto word : {"Training epoch", "NeMo", "llama", "fine-tun"}) {
      if (text.find(word) != std::string_view::npos) out.State = TrainingLogTiming::Status::Failed;
    }
    return out;
  }
  out.Samples = samples.size();
  if (out.MaxIteration < kMaxIteration) {
    out.State = TrainingLogTiming::Status::Failed;
    return out;
  }
  double sum = 0;
  for (double s : samples) sum += s;
  out.Mean = sum / static_cast<double>(samples.size());
  double sq = 0;
  for (double s : samples) sq += (s - out.Mean) * (s - out.Mean);
  out.Std = std::sqrt(sq / static_cast<double>(samples.size()));
  out.State = TrainingLogTiming::Status::Success;
  return out;
}

Result<StepTiming> parseCSVOutput(std::string_view output) {
  auto lines = split(trim(output), '\n');
  if (lines.size() < 2) return fail("no metrics found in output");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("Success") == std::string_view::npos) continue;
    auto fields = split(trim(lines[i]), ',');
    if (fields.size() < 4) continue;
    return StepTiming{strings::parse_double(trim(fields[2])).value_or(0), strings::parse_double(trim(fields[3])).value_or(0)};
  }
  return fail("no successful experiments found");
}

Result<PerformanceMetrics> calculateDetailedMetrics(const StepTiming& timing, const ResultMap& config) {
  PerformanceMetrics m;
  m.TrainStepTimeMean = timing.Mean;
  m.TrainStepTimeStd = timing.Std;
  if (timing.Mean <= 0) return m;
  auto seq = getIntFromConfig(config, "sequence_length");
  if (!seq) return std::unexpected(Error(fmt::format("failed to get sequence_length: {}", seq.error().message()), seq.error()));
  auto gbs = getIntFromConfig(config, "global_batch_size");
  if (!gbs) {
    return std::unexpected(Error(fmt::format("failed to get global_batch_size: {}", gbs.error().message()), gbs.error()));
  }
  int64_t perStep = 0;
  if (__builtin_mul_overflow(*seq, *gbs, &perStep)) {
    return fail("tokens per step out of range: {} x {}", *seq, *gbs);
  }
  m.TokensPerStep = perStep;
  m.TokensPerSecond = static_cast<double>(perStep) / timing.Mean;
  if (m.TokensPerSecond > 0) m.TimeTo1TTokensDays = 1e12 / m.TokensPerSecond / 86400;
  m.StepTimeCV = timing.Std / timing.Mean * 100;
  return m;
}

}  // namespace agent::dgx
