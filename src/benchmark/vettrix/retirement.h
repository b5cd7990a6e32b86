#pragma once
// The GPU's own view of its memory health around the memory test: retired
// pages (older GPUs) or remapped rows (row-remapping GPUs) with a severity
// grade, its memory capacity, and the thermal phase after the audit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "benchmark/vettrix/result.h"

namespace agent::vettrix {

// Runs nvidia-smi with the arguments and returns its standard output; a
// failure (missing tool, non-zero status, time limit) is an error.
using SmiRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;
// The real one: vendortools::runNvidiaSMI, killed after a minute.
Result<std::string> runNvidiaSmi(const std::vector<std::string>& args);

struct LegacyRetiredPages {
  int64_t retired = 0;
  int64_t pending = 0;
  // Whether any line named a page; GPUs that remap rows answer the query
  // with "[N/A]" rows only.
  bool any_page = false;
};
// `--query-retired-pages=gpu_name,retired_pages.address,retired_pages.cause`
// output: lines of fewer than three fields are skipped; an address of
// "[N/A]", "N/A" or nothing names no page; every other line is a retired
// page (its cause "Single Bit ECC" or "Double Bit ECC"). Whether pages wait
// for retirement is a field of its own, retired_pages.pending.
LegacyRetiredPages parseLegacyRetiredPages(std::string_view output);

struct RemappedRows {
  int64_t rows = 0;      // correctable + uncorrectable
  int64_t pending = 0;   // 0 or 1
  bool failure = false;  // "remapped_rows.failure": a row could not be remapped
};
// `--query-remapped-rows=gpu_name,...correctable,...uncorrectable,...pending,...failure`
// output of one GPU: "no remapped-rows output" when empty,
// "unexpected remapped-rows output format" with fewer than five fields.
Result<RemappedRows> parseRemappedRows(std::string_view output);

// Bracket-stripped, trimmed: empty or N/A -> 0; a non-negative decimal -> it; else 0.
int64_t parseCSVIntField(std::string_view text);
// Bracket-stripped, trimmed, lower-cased: yes, true, 1, pending -> true.
bool parseCSVBoolField(std::string_view text);

// NONE 0, LOW 1, HIGH 2, CRITICAL 3, anything else -1.
int retirementStatusRank(std::string_view grade);
// True when the candidate ranks strictly higher than the current grade.
bool shouldPromoteRetirementStatus(std::string_view current, std::string_view candidate);
// By retired + pending: 0 NONE, below 100 LOW, below 1000 HIGH, else CRITICAL.
std::string retirementGrade(int64_t total);

struct RetirementCounters {
  int64_t retired = 0;
  int64_t pending = 0;
  bool from_row_remapping = false;
  bool remapping_failure = false;
};
// `--query-gpu=retired_pages.pending` of one GPU: "Yes" -> 1, anything else
// ("No", "[N/A]", a failed query) -> 0. The driver tells whether pages wait
// for retirement, not how many.
int64_t queryPendingRetirement(int gpu_index, const SmiRunner& smi);
Result<RetirementCounters> queryRetirementCounters(int gpu_index, const SmiRunner& smi);

// Always a record: "not supported" when nvidia-smi is missing or neither
// query answers.
PageRetirementInfo checkPageRetirement(int gpu_index, const SmiRunner& smi = runNvidiaSmi);
// memory.total of the GPU in MiB.
Result<int64_t> checkMemoryCapacity(int gpu_index, const SmiRunner& smi = runNvidiaSmi);

// The failure map of the thermal phase.
ResultMap thermalProbeError(const std::string& reason);

struct ThermalOptions {
  // Limit per GPU; the probe heats and cools the GPUs one after the other.
  std::chrono::milliseconds per_gpu_limit{std::chrono::minutes(30)};
};
// One run of the thermal probe over the GPUs, one at a time; its "thermal"
// summary, or the failure map. Never fails otherwise.
ResultMap runThermalPhase(const std::vector<int>& indices, const ThermalOptions& options = {});

}  // namespace agent::vettrix
