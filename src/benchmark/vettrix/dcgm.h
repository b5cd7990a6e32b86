#pragma once
// NVIDIA's DCGM diagnostics over the tested GPUs in the "forensic" profile:
// three `dcgmi diag` phases of growing depth (run levels 1, 3 and 4), each
// under its own time limit, read from dcgmi's JSON report into the audit's
// DCGM module. A host engine is started for the run when none answers and
// stopped at its end; one that was already serving is left alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "benchmark/vettrix/provider.h"
#include "benchmark/vettrix/result.h"

namespace agent::vettrix {

// One phase of the forensic profile.
struct DCGMPhaseConfig {
  std::string name;
  std::string run_level;
  std::string parameters;
  std::chrono::milliseconds limit;
};
// preflight (level 1, 10 min), long_diagnostics (level 3, 2 h), memtest_full
// (level 4, 4 h).
const std::vector<DCGMPhaseConfig>& dcgmForensicPhases();

// ---- the report ----

struct dcgmDiagnosticWarning {
  std::string warning;
  std::optional<int64_t> code;
  std::optional<int64_t> error_id;
};
struct dcgmDiagnosticResult {
  std::string status;
  std::vector<dcgmDiagnosticWarning> warnings;
  std::optional<int64_t> code;
  std::optional<int64_t> error_id;
};
struct dcgmDiagnosticSummary {
  std::string status;
};

struct DCGMReport {
  std::vector<VettrixDCGMTest> tests;
  std::vector<std::string> warnings;
  std::vector<int64_t> failure_codes;
};

// Reads the first JSON value of dcgmi's output. The report sits under
// "DCGM Diagnostic" (DCGM 4) or "DCGM GPU Diagnostic" (DCGM 3); without
// either, the value itself is read as the report. A report without tests is
// "dcgm diagnostic output missing test_categories"; members of the wrong type
// give the decoder's texts.
Result<DCGMReport> parseDCGMJSON(std::string_view output);

void appendDCGMTestResult(const std::string& category, const std::string& test_name,
                          const std::vector<dcgmDiagnosticResult>& results,
                          const std::optional<dcgmDiagnosticSummary>& summary, std::vector<VettrixDCGMTest>& tests,
                          std::vector<std::string>& warnings, std::vector<int64_t>& codes);
// First of the records equal in trimmed, lower-cased category, name and status.
std::vector<VettrixDCGMTest> dedupeTests(const std::vector<VettrixDCGMTest>& tests);
// Trimmed, without empty texts and repeats, in first-seen order.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& texts);
// Whether the only failing tests are "PCIe" and a warning or the output names
// the link-width policy ("min_pci_width", "pci link width").
bool isOnlyPCIELinkWidthFailure(const std::vector<VettrixDCGMTest>& tests, const std::vector<std::string>& warnings,
                                std::string_view output);

// ---- checks ----

Status validateDCGMPhaseConfig(const std::string& phase, const std::string& run_level, const std::string& parameters,
                               std::chrono::milliseconds limit);
// The absolute path of an executable file named exactly "dcgmi".
Result<std::string> validateDCGMExecutablePath(std::string_view path);
// Digits and "," only (empty is valid).
bool isValidGPUEntityArg(std::string_view text);
std::string joinEntityIDs(const std::vector<int>& indices);

// ---- running ----

VettrixDCGMPhase executeDCGMPhase(const std::string& dcgmi, const std::string& entities, const std::string& runtime_dir,
                                  const std::string& phase, const std::string& run_level, const std::string& parameters,
                                  std::chrono::milliseconds limit);

Status ensureNvidiaPersistenceMode(const std::string& entities);

// A host engine the agent started: the running nv-hostengine and its private
// working directory.
struct dcgmHostengineSession;
struct dcgmHostengineSessionDeleter {
  void operator()(dcgmHostengineSession* s) const;
};
using HostengineHandle = std::unique_ptr<dcgmHostengineSession, dcgmHostengineSessionDeleter>;

// `dcgmi discovery -l` within 5 seconds.
Status probeDCGMConnectivity();
// Nothing when an engine already answers; else a private nv-hostengine, once
// it answers (within 20 seconds).
Result<HostengineHandle> ensureDCGMHostengine();
// Kills the started engine, waits for it and removes its directory; nothing
// for none.
void stopDCGMHostengine(HostengineHandle engine);
void removeDirWithDebug(const std::string& dir, const std::string& label);

// The tool's trimmed combined output; empty on any failure.
std::string queryCommandVersion(const std::string& name, const std::string& arg);
std::string queryNvidiaDriverVersion();

// The forensic profile over the GPUs; the module is always given, with the
// error of a failed preparation.
struct DCGMForensicOptions {
  // Phases to run; empty: dcgmForensicPhases(), each limited to the build
  // setting config::dcgmPhaseTimeoutSeconds() when that is not 0.
  std::vector<DCGMPhaseConfig> phases;
};
std::pair<VettrixDCGMModule, std::optional<Error>> runDCGMForensic(const std::vector<int>& indices,
                                                                   dcgmDependency* provider,
                                                                   const DCGMForensicOptions& options = {});

}  // namespace agent::vettrix
