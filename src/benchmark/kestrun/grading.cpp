#include "benchmark/kestrun/grading.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "systeminfo/systeminfo.h"
#include "ui/results.h"
#include "util/format.h"

namespace agent::kestrun {

const std::map<std::string, qxSKU>& skuTable() {
  static const std::map<std::string, qxSKU> kTable = [] {
    auto sku = [](double a_bw, double a_c, double b_bw, double b_c, double c_bw, double c_c) {
      return qxSKU{"v1", {{"A", a_bw, a_c}, {"B", b_bw, b_c}, {"C", c_bw, c_c}}};
    };
    return std::map<std::string, qxSKU>{
        {"NVIDIA B200", sku(6016.44, 1364.2, 5969.45, 1333.59, 5933.86, 1310.24)},
        {"NVIDIA H200", sku(4137.72, 657.24, 4008.31, 647.1, 3120.8, 641.77)},
        {"NVIDIA H100 NVL", sku(2605.64, 307.07, 2372.99, 295.68, 2331.66, 292.07)},
        {"NVIDIA H100 80GB HBM3", sku(3021.39, 684.95, 3011.2, 678.85, 2610.02, 671.44)},
        {"NVIDIA H100 PCIe", sku(1834.19, 410.01, 1832.94, 385.34, 1831.4, 363.06)},
        {"NVIDIA L40S", sku(654.27, 183.91, 654.22, 182.74, 654.11, 180.37)},
        {"NVIDIA L4", sku(238.51, 53.63, 233.94, 53.0, 231.7, 52.4)},
        {"NVIDIA A10G", sku(488.21, 68.38, 484.14, 68.27, 482.04, 68.11)},
        {"NVIDIA A100-SXM4-80GB", sku(1752.73, 250.78, 1752.17, 249.09, 1727.86, 247.1)},
        {"NVIDIA A100 80GB PCIe", sku(1676.45, 222.28, 1675.7, 220.08, 1572.82, 217.64)},
        {"NVIDIA A100-SXM4-40GB", sku(1380.63, 254.1, 1380.44, 250.63, 1380.18, 247.36)},
        {"NVIDIA A100-PCIE-40GB", sku(1383.63, 197.18, 1381.75, 196.3, 1321.76, 192.13)},
        {"Tesla T4", sku(243.25, 11.52, 233.67, 11.4, 233.08, 11.24)},
    };
  }();
  return kTable;
}

namespace {

// No GPU reaches a hundred times the best figure of the table: such a figure
// (or a negative one) is a broken measurement, not a grade.
constexpr double kPlausibleFactor = 100;

std::optional<std::string> implausible(const char* what, double value, double best_reference, const char* unit) {
  const double bound = kPlausibleFactor * best_reference;
  if (value < 0) return fmt::format("{} {} {} is negative", what, fmtx::number(value), unit);
  if (value > bound) {
    return fmt::format("{} {} {} is above {} {} ({} times the best reference figure)", what, fmtx::number(value),
                       unit, fmtx::number(bound), unit, fmtx::number(kPlausibleFactor));
  }
  return std::nullopt;
}

}  // namespace

QXScore gradeResult(const std::string& model, const BenchmarkResult& result) {
  QXScore score;
  score.BenchmarkVersion = result.BenchmarkVersion;
  score.GPUModel = model;
  score.AccelUUID = result.GPUId;
  score.TflopsComposite = result.TflopsComposite;
  score.MemoryBandwidth = result.MemoryBandwidth;

  auto it = skuTable().find(model);
  if (it == skuTable().end()) {
    score.Grade = "NA";
    return score;
  }
  score.QXScoreVersion = it->second.Version;
  if (!result.TflopsComposite) {
    score.Grade = "ERR";
    log::Sentry(log::ErrorLvl, fmt::format("QX score grading failed: composite undefined for graded GPU {}",
                                                  fmtx::quote(model)));
    return score;
  }
  double composite = *result.TflopsComposite;
  double best_bandwidth = 0, best_composite = 0;
  for (const auto& [name, sku] : skuTable()) {
    for (const auto& tier : sku.Tiers) {
      best_bandwidth = std::max(best_bandwidth, tier.MemoryBandwidth);
      best_composite = std::max(best_composite, tier.TflopsComposite);
    }
  }
  auto reason = implausible("TFLOPS composite", composite, best_composite, "TFLOPS");
  if (auto bw = implausible("memory bandwidth", result.MemoryBandwidth, best_bandwidth, "GB/s")) {
    reason = reason ? *reason + "; " + *bw : *bw;
  }
  if (reason) {
    score.Grade = "ERR";
    score.Reason = *reason;
    if (composite < 0 || composite > kPlausibleFactor * best_composite) score.TflopsComposite = -1;
    if (result.MemoryBandwidth < 0 || result.MemoryBandwidth > kPlausibleFactor * best_bandwidth) {
      score.MemoryBandwidth = -1;
    }
    log::Sentry(log::ErrorLvl, fmt::format("QX score grading refused for GPU {}: {}", fmtx::quote(model), *reason));
    return score;
  }
  for (const auto& tier : it->second.Tiers) {
    // A NaN never meets a threshold.
    if (result.MemoryBandwidth >= tier.MemoryBandwidth && composite >= tier.TflopsComposite) {
      score.Grade = tier.Grade;
      return score;
    }
  }
  score.Grade = "D";
  return score;
}

std::vector<QXScore> ComputeQXScores(const std::vector<std::string>& models,
                                     const std::vector<BenchmarkResult>& results) {
  std::vector<QXScore> scores;
  scores.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    scores.push_back(gradeResult(i < models.size() ? models[i] : std::string(), results[i]));
  }
  return scores;
}

std::vector<std::string> gpuModelNames() { return systeminfo::GPUModelNames(config::settings().GPUEnv); }

std::string machineGradeLine(const QXScore& score) {
  if (score.Grade == "NA" && score.QXScoreVersion.empty()) {
    return fmt::format("QX Score: NA ({}, Kestrun {})", ui::kNoThresholds, score.BenchmarkVersion);
  }
  return fmt::format("QX Score: {} (scoring {}, Kestrun {})", score.Grade, score.QXScoreVersion,
                     score.BenchmarkVersion);
}

}  // namespace agent::kestrun
