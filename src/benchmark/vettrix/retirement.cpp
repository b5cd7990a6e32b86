#include "benchmark/vettrix/retirement.h"

#include <fmt/format.h>

#include "gpu/extract.h"
#include "gpu/thermal.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"
#include "benchmark/vettrix/process.h"

namespace agent::vettrix {
namespace {

std::string_view stripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return strings::trim(s);
}

// Logs to the console at debug level and to the error tracker as an error.
void combinedDebugError(const std::string& message) {
  log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl, message);
}

}  // namespace

Result<std::string> runNvidiaSmi(const std::vector<std::string>& args) {
  return vendortools::runNvidiaSMI(args, std::chrono::minutes(1));
}

LegacyRetiredPages parseLegacyRetiredPages(std::string_view output) {
  LegacyRetiredPages out;
  std::string_view text = strings::trim(output);
  if (text.empty()) return out;
  for (std::string_view line : strings::split(text, "\n")) {
    auto fields = strings::split(line, ",");
    if (fields.size() < 3) continue;
    std::string_view address = strings::trim(fields[1]);
    if (address.empty() || address == "[N/A]" || address == "N/A") continue;
    out.any_page = true;
    ++out.retired;
  }
  return out;
}

int64_t parseCSVIntField(std::string_view text) {
  std::string_view s = stripBrackets(text);
  if (s.empty() || strings::to_lower(s) == "n/a") return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool parseCSVBoolField(std::string_view text) {
  std::string s = strings::to_lower(stripBrackets(text));
  return s == "yes" || s == "true" || s == "1" || s == "pending";
}

Result<RemappedRows> parseRemappedRows(std::string_view output) {
  std::string_view text = strings::trim(output);
  if (text.empty()) return fail("no remapped-rows output");
  auto fields = strings::split(text, ",");
  if (fields.size() < 5) return fail("unexpected remapped-rows output format");
  RemappedRows r;
  int64_t correctable = parseCSVIntField(fields[1]);
  int64_t uncorrectable = parseCSVIntField(fields[2]);
  r.rows = correctable > INT64_MAX - uncorrectable ? INT64_MAX : correctable + uncorrectable;
  r.pending = parseCSVBoolField(fields[3]) ? 1 : 0;
  r.failure = parseCSVBoolField(fields[4]);
  return r;
}

int retirementStatusRank(std::string_view grade) {
  if (grade == "NONE") return 0;
  if (grade == "LOW") return 1;
  if (grade == "HIGH") return 2;
  if (grade == "CRITICAL") return 3;
  return -1;
}

bool shouldPromoteRetirementStatus(std::string_view current, std::string_view candidate) {
  return retirementStatusRank(candidate) > retirementStatusRank(current);
}

std::string retirementGrade(int64_t total) {
  if (total <= 0) return "NONE";
  if (total < 100) return "LOW";
  if (total < 1000) return "HIGH";
  return "CRITICAL";
}

int64_t queryPendingRetirement(int gpu_index, const SmiRunner& smi) {
  auto out = smi({"--query-gpu=retired_pages.pending", "--format=csv,noheader,nounits",
                  fmt::format("--id={}", gpu_index)});
  if (!out) {
    log::Debug(fmt::format("Failed to query pending page retirement: {}", out.error().message()));
    return 0;
  }
  return strings::to_lower(stripBrackets(*out)) == "yes" ? 1 : 0;
}

Result<RetirementCounters> queryRetirementCounters(int gpu_index, const SmiRunner& smi) {
  const std::string id = fmt::format("--id={}", gpu_index);
  auto legacy = smi({"--query-retired-pages=gpu_name,retired_pages.address,retired_pages.cause",
                     "--format=csv,noheader,nounits", id});
  std::optional<LegacyRetiredPages> pages;
  if (legacy) {
    pages = parseLegacyRetiredPages(*legacy);
    // A GPU that names pages keeps to them. One that names none may remap rows
    // instead (its driver answers the page query with "[N/A]" rows), so the
    // row counters are asked too.
    if (pages->any_page) return RetirementCounters{pages->retired, queryPendingRetirement(gpu_index, smi), false, false};
  }
  auto remap = smi({"--query-remapped-rows=gpu_name,remapped_rows.correctable,remapped_rows.uncorrectable,"
                    "remapped_rows.pending,remapped_rows.failure",
                    "--format=csv,noheader,nounits", id});
  Result<RemappedRows> rows = remap ? parseRemappedRows(*remap) : Result<RemappedRows>(std::unexpected(remap.error()));
  if (rows) return RetirementCounters{rows->rows, rows->pending, true, rows->failure};
  if (pages) return RetirementCounters{pages->retired, queryPendingRetirement(gpu_index, smi), false, false};
  return std::unexpected(rows.error());
}

PageRetirementInfo checkPageRetirement(int gpu_index, const SmiRunner& smi) {
  PageRetirementInfo info;
  info.RetirementStatus = "NONE";
  if (proc::look_path("nvidia-smi").empty()) {
    log::Debug("nvidia-smi not found, skipping page retirement check");
    return info;
  }
  auto counters = queryRetirementCounters(gpu_index, smi);
  if (!counters) {
    log::Debug(fmt::format("Failed to query retirement/remap counters: {}", counters.error().message()));
    return info;
  }
  info.Supported = true;
  info.PostTestRetiredCount = counters->retired;
  info.PendingRetirements = counters->pending;
  info.RemappingFailure = counters->remapping_failure;
  info.RetiredPagesMB = counters->from_row_remapping ? 0.0 : static_cast<double>(counters->retired) * 4.0 / 1024.0;
  int64_t total = counters->retired > INT64_MAX - counters->pending ? INT64_MAX : counters->retired + counters->pending;
  info.RetirementStatus = retirementGrade(total);
  return info;
}

Result<int64_t> checkMemoryCapacity(int gpu_index, const SmiRunner& smi) {
  auto out = smi({"--query-gpu=memory.total", "--format=csv,noheader,nounits", fmt::format("--id={}", gpu_index)});
  if (!out) return fail("failed to query GPU memory: {}", out.error().message());
  std::string_view text = strings::trim(*out);
  int64_t v = 0;
  bool ok = !text.empty();
  size_t i = (ok && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) ok = false;
  for (; ok && i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) ok = false;
    else v = v * 10 + (c - '0');
  }
  if (!ok) return fail("failed to parse memory size: strconv.Atoi: parsing {}: invalid syntax", fmtx::quote(text));
  return text[0] == '-' ? -v : v;
}

ResultMap thermalProbeError(const std::string& reason) {
  combinedDebugError(fmt::format("[thermal] probe failed ({}) — Vettrix memory result unaffected", reason));
  return gpu::thermalFailureRecord(reason);
}

ResultMap runThermalPhase(const std::vector<int>& indices, const ThermalOptions& options) {
  auto python = pythonBin();
  if (!python) return thermalProbeError("python_not_found: " + python.error().message());
  auto scripts = gpu::ExtractKestrun("benchmark.py");
  if (!scripts) return thermalProbeError("script_extract_failed: " + scripts.error().message());

  const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(indices.size()));
  log::TuiInfo(fmt::format("Running thermal probe sequentially across {} GPU(s)", n), ui::VettrixStep());
  gpu::ThermalPass pass;
  pass.python = *python;
  pass.entry = scripts->entry;
  pass.preset = "vettrix";
  pass.devices = indices;
  pass.timeout = options.per_gpu_limit * n;
  pass.missing = "missing_thermal_key";
  auto thermal = gpu::runThermalPass(pass);
  if (!thermal) return thermalProbeError(thermal.error());
  return std::move(*thermal);
}

}  // namespace agent::vettrix
