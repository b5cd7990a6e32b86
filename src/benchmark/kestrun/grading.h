#pragma once
// Letter grades per GPU against built-in per-SKU thresholds of memory
// bandwidth (GB/s) and TFLOPS composite.

#include <map>
#include <string>
#include <vector>

#include "benchmark/kestrun/result.h"

namespace agent::kestrun {

struct qxTier {
  std::string Grade;
  double MemoryBandwidth = 0;  // GB/s
  double TflopsComposite = 0;  // TFLOPS
};

struct qxSKU {
  std::string Version;
  std::vector<qxTier> Tiers;  // strictest first
};

// GPU model name, exactly as the inventory reports it -> thresholds.
const std::map<std::string, qxSKU>& skuTable();

QXScore gradeResult(const std::string& model, const BenchmarkResult& result);
// One score per result; result i is graded with name i, or "" when the list is shorter.
std::vector<QXScore> ComputeQXScores(const std::vector<std::string>& models,
                                     const std::vector<BenchmarkResult>& results);
// The inventory's GPU names in index order; empty when the inventory fails.
std::vector<std::string> gpuModelNames();

// The step line of a machine's grade: "QX Score: %s (scoring %s, Kestrun %s)"
// with the grade given; a grade of "NA" says that no thresholds exist for the
// GPU instead of naming an empty tier-table version.
std::string machineGradeLine(const QXScore& score);

}  // namespace agent::kestrun
