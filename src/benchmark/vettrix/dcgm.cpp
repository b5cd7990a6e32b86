#include "benchmark/vettrix/dcgm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "config/audit_settings.h"
#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/json.h"
#include "util/json_decode.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"
#include "benchmark/vettrix/provider.h"

namespace agent::vettrix {

namespace decode = json::decode;

struct dcgmHostengineSession {
  std::unique_ptr<proc::Child> cmd;
  std::string runtimeDir;
};

void dcgmHostengineSessionDeleter::operator()(dcgmHostengineSession* s) const {
  stopDCGMHostengine(HostengineHandle(s));
}

namespace {

using namespace std::chrono_literals;

void dcgmInfo(const std::string& message) { log::TuiInfo(message, ui::VettrixStep()); }

std::string upper(std::string_view s) {
  std::string out(strings::trim(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The first JSON value of the output, as a streaming decoder reads it: leading
// white space skipped, anything after the value ignored.
Result<Json> firstValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return fail("EOF");
  const char first = text[i];
  if (first != '{' && first != '[') {
    const bool scalar = first == '"' || first == '-' || (first >= '0' && first <= '9') || first == 't' ||
                        first == 'f' || first == 'n';
    if (!scalar) {
      return fail("invalid character {} looking for beginning of value",
                  first >= 0x20 && first < 0x7f ? fmt::format("'{}'", first) : fmtx::quote(std::string(1, first)));
    }
    // A lone scalar is never a report; read up to the next white space.
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') ++end;
    return json::parse(text.substr(i, end - i));
  }
  // Find where the opening bracket closes, outside strings. The depth is only
  // counted here; json::parse refuses documents nested too deep.
  size_t depth = 0;
  bool in_string = false;
  for (size_t k = i; k < text.size(); ++k) {
    const char c = text[k];
    if (in_string) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return json::parse(text.substr(i, k + 1 - i));
    }
  }
  return fail("unexpected EOF");
}

Status decodeWarning(const Json& v, dcgmDiagnosticWarning& w) {
  if (v.is_null()) return {};
  if (auto st = decode::notObject(v, "vettrix.dcgmDiagnosticWarning"); !st) return st;
  return decode::Members(v, "dcgmDiagnosticWarning")
      .read("warning", w.warning)
      .read("code", w.code)
      .read("error_id", w.error_id)
      .status();
}

Status decodeResult(const Json& v, dcgmDiagnosticResult& r) {
  if (v.is_null()) return {};
  if (auto st = decode::notObject(v, "vettrix.dcgmDiagnosticResult"); !st) return st;
  if (auto st = decode::Members(v, "dcgmDiagnosticResult")
                    .read("status", r.status)
                    .read("code", r.code)
                    .read("error_id", r.error_id)
                    .status();
      !st) {
    return st;
  }
  auto it = v.find("warnings");
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return std::unexpected(decode::typeError(*it, "dcgmDiagnosticResult", "warnings", "[]vettrix.dcgmDiagnosticWarning"));
  }
  for (const auto& w : *it) {
    dcgmDiagnosticWarning warning;
    if (auto st = decodeWarning(w, warning); !st) return st;
    r.warnings.push_back(std::move(warning));
  }
  return {};
}

// An array member whose elements are records: a missing or null member is
// empty, another type is the decoder's error.
const Json* arrayMember(const Json& obj, std::string_view record, std::string_view key, std::string_view go_type,
                        Status& st) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    st = std::unexpected(decode::typeError(*it, record, key, go_type));
    return nullptr;
  }
  return &*it;
}

}  // namespace

const std::vector<DCGMPhaseConfig>& dcgmForensicPhases() {
  static const std::vector<DCGMPhaseConfig> kPhases = [] {
    std::vector<std::string> memtest;
    for (int i = 0; i <= 10; ++i) memtest.push_back(fmt::format("memtest.test{}=true", i));
    memtest.emplace_back("memtest.test_duration=3600");
    return std::vector<DCGMPhaseConfig>{
        {"preflight", "1", "", 10min},
        {"long_diagnostics", "3",
         "diagnostic.test_duration=600;targeted_stress.test_duration=900;targeted_power.test_duration=900", 2h},
        {"memtest_full", "4", strings::join(memtest, ";"), 4h},
    };
  }();
  return kPhases;
}

// ---- the report ----

Result<DCGMReport> parseDCGMJSON(std::string_view output) {
  auto doc = firstValue(output);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(decode::notObjectError(*doc, "vettrix.dcgmDiagnosticWrapper"));
  const Json* diag = &*doc;
  // DCGM 4 names the report "DCGM Diagnostic", DCGM 3 "DCGM GPU Diagnostic".
  for (const char* key : {"DCGM Diagnostic", "DCGM GPU Diagnostic"}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_object()) {
      return std::unexpected(decode::typeError(*it, "dcgmDiagnosticWrapper", key, "vettrix.dcgmDiagnostic"));
    }
    diag = &*it;
    break;
  }
  Status st;
  const Json* categories =
      arrayMember(*diag, "dcgmDiagnostic", "test_categories", "[]vettrix.dcgmDiagnosticCategory", st);
  if (!st) return std::unexpected(st.error());
  if (categories == nullptr || categories->empty()) return fail("dcgm diagnostic output missing test_categories");

  DCGMReport report;
  for (const auto& cat : *categories) {
    if (cat.is_null()) continue;
    if (auto s = decode::notObject(cat, "vettrix.dcgmDiagnosticCategory"); !s) return std::unexpected(s.error());
    std::string category;
    if (auto s = decode::Members(cat, "dcgmDiagnosticCategory").read("category", category).status(); !s) {
      return std::unexpected(s.error());
    }
    const Json* tests = arrayMember(cat, "dcgmDiagnosticCategory", "tests", "[]vettrix.dcgmDiagnosticTest", st);
    if (!st) return std::unexpected(st.error());
    if (tests == nullptr) continue;
    for (const auto& test : *tests) {
      if (test.is_null()) continue;
      if (auto s = decode::notObject(test, "vettrix.dcgmDiagnosticTest"); !s) return std::unexpected(s.error());
      std::string name;
      if (auto s = decode::Members(test, "dcgmDiagnosticTest").read("name", name).status(); !s) {
        return std::unexpected(s.error());
      }
      std::vector<dcgmDiagnosticResult> results;
      if (const Json* rs = arrayMember(test, "dcgmDiagnosticTest", "results", "[]vettrix.dcgmDiagnosticResult", st)) {
        for (const auto& r : *rs) {
          dcgmDiagnosticResult result;
          if (auto s = decodeResult(r, result); !s) return std::unexpected(s.error());
          results.push_back(std::move(result));
        }
      }
      if (!st) return std::unexpected(st.error());
      std::optional<dcgmDiagnosticSummary> summary;
      if (auto it = test.find("test_summary"); it != test.end() && !it->is_null()) {
        if (!it->is_object()) {
          return std::unexpected(
              decode::typeError(*it, "dcgmDiagnosticTest", "test_summary", "vettrix.dcgmDiagnosticSummary"));
        }
        dcgmDiagnosticSummary s;
        if (auto ok = decode::Members(*it, "dcgmDiagnosticSummary").read("status", s.status).status(); !ok) {
          return std::unexpected(ok.error());
        }
        summary = std::move(s);
      }
      appendDCGMTestResult(category, name, results, summary, report.tests, report.warnings, report.failure_codes);
    }
  }
  report.tests = dedupeTests(report.tests);
  report.warnings = dedupeStrings(report.warnings);
  std::vector<int64_t> codes;
  std::set<int64_t> seen;
  for (int64_t c : report.failure_codes) {
    if (seen.insert(c).second) codes.push_back(c);
  }
  report.failure_codes = std::move(codes);
  return report;
}

void appendDCGMTestResult(const std::string& category, const std::string& test_name,
                          const std::vector<dcgmDiagnosticResult>& results,
                          const std::optional<dcgmDiagnosticSummary>& summary, std::vector<VettrixDCGMTest>& tests,
                          std::vector<std::string>& warnings, std::vector<int64_t>& codes) {
  for (const auto& r : results) {
    for (const auto& w : r.warnings) {
      std::string_view text = strings::trim(w.warning);
      if (!text.empty()) warnings.emplace_back(text);
      if (w.code) codes.push_back(*w.code);
      if (w.error_id) codes.push_back(*w.error_id);
    }
    if (r.code) codes.push_back(*r.code);
    if (r.error_id) codes.push_back(*r.error_id);
  }
  std::string status;
  if (summary && !strings::trim(summary->status).empty()) {
    status = std::string(strings::trim(summary->status));
  } else {
    for (const auto& r : results) {
      if (!strings::trim(r.status).empty()) {
        status = std::string(strings::trim(r.status));
        break;
      }
    }
  }
  if (status.empty()) return;
  VettrixDCGMTest t;
  t.Name = std::string(strings::trim(test_name));
  t.Category = category;
  t.Status = std::move(status);
  tests.push_back(std::move(t));
}

std::vector<VettrixDCGMTest> dedupeTests(const std::vector<VettrixDCGMTest>& tests) {
  std::vector<VettrixDCGMTest> out;
  std::set<std::string> seen;
  for (const auto& t : tests) {
    std::string key = strings::to_lower(strings::trim(t.Category)) + "|" + strings::to_lower(strings::trim(t.Name)) +
                      "|" + strings::to_lower(strings::trim(t.Status));
    if (seen.insert(std::move(key)).second) out.push_back(t);
  }
  return out;
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& t : texts) {
    std::string_view text = strings::trim(t);
    if (text.empty() || seen.contains(text)) continue;
    seen.emplace(text);
    out.emplace_back(text);
  }
  return out;
}

bool isOnlyPCIELinkWidthFailure(const std::vector<VettrixDCGMTest>& tests, const std::vector<std::string>& warnings,
                                std::string_view output) {
  bool any = false;
  for (const auto& t : tests) {
    if (upper(t.Status) != "FAIL") continue;
    if (strings::to_lower(strings::trim(t.Name)) != "pcie") return false;
    any = true;
  }
  if (!any) return false;
  auto names_width = [](std::string_view lower) {
    return strings::contains(lower, "min_pci_width") || strings::contains(lower, "pci link width");
  };
  for (const auto& w : warnings) {
    if (names_width(strings::to_lower(strings::trim(w)))) return true;
  }
  return names_width(strings::to_lower(output));
}

// ---- checks ----

Status validateDCGMPhaseConfig(const std::string& phase, const std::string& run_level, const std::string& parameters,
                               std::chrono::milliseconds /*limit*/) {
  std::string_view level = strings::trim(run_level);
  if (level != "1" && level != "3" && level != "4") return fail("invalid DCGM run level {}", fmtx::quote(run_level));
  if (parameters.find_first_of("\r\n") != std::string::npos) {
    return fail("invalid DCGM parameters for phase {}", fmtx::quote(phase));
  }
  return {};
}

Result<std::string> validateDCGMExecutablePath(std::string_view path) {
  std::string_view trimmed = strings::trim(path);
  if (trimmed.empty()) return fail("dcgmi binary path is empty");
  std::string cleaned = fs::clean_path(trimmed);
  if (cleaned.find_first_of("\r\n") != std::string::npos) return fail("dcgmi binary path contains invalid control characters");
  if (fs::base_name(cleaned) != "dcgmi") return fail("invalid dcgmi binary path {}", fmtx::quote(path));
  std::string absolute = cleaned;
  if (!absolute.starts_with("/")) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail("failed to resolve dcgmi path: getwd: {}", std::strerror(errno));
    absolute = fs::clean_path(fs::join(cwd, cleaned));
  }
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) {
    return fail("dcgmi path is not accessible: stat {}: {}", absolute, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("dcgmi path is not a regular file: {}", fmtx::quote(absolute));
  if ((st.st_mode & 0111) == 0) return fail("dcgmi path is not executable: {}", fmtx::quote(absolute));
  return absolute;
}

bool isValidGPUEntityArg(std::string_view text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && c != ',') return false;
  }
  return true;
}

std::string joinEntityIDs(const std::vector<int>& indices) {
  std::vector<std::string> parts;
  parts.reserve(indices.size());
  for (int i : indices) parts.push_back(std::to_string(i));
  return strings::join(parts, ",");
}

// ---- running ----

VettrixDCGMPhase executeDCGMPhase(const std::string& dcgmi, const std::string& entities, const std::string& runtime_dir,
                                  const std::string& phase, const std::string& run_level, const std::string& parameters,
                                  std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  VettrixDCGMPhase p;
  p.Name = phase;
  p.Status = "PASS";
  if (auto ok = validateDCGMPhaseConfig(phase, run_level, parameters, limit); !ok) {
    p.Status = "FAIL";
    p.Errors.push_back(ok.error().message());
    return p;
  }
  if (strings::trim(dcgmi).empty()) {
    p.Status = "FAIL";
    p.Errors.emplace_back("dcgmi binary path is empty");
    return p;
  }
  std::vector<std::string> args{"diag", "-r", run_level, "-j"};
  if (!entities.empty()) args.insert(args.end(), {"-i", entities});
  if (!parameters.empty()) args.insert(args.end(), {"-p", parameters});
  if (run_level != "1") args.insert(args.end(), {"--fail-early", "--check-interval", "5"});
  p.Command = "dcgmi " + strings::join(args, " ");

  args.insert(args.begin(), dcgmi);
  proc::Options o = proc::Options::tool(std::move(args), limit, proc::Capture::Combined);
  o.own_group = true;
  if (!strings::trim(runtime_dir).empty()) o.cwd = runtime_dir;
  auto run = proc::run(std::move(o));
  p.DurationSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run) p.ExitCode = run->signal != 0 ? -1 : run->exit_code;

  if (run && run->timed_out) {
    p.ExitCode = -1;
    p.Status = "FAIL";
    p.Errors.emplace_back("phase timed out");
    return p;
  }
  const std::string output = run ? run->out : std::string();
  if (!run || !run->success()) {
    if (auto report = parseDCGMJSON(output)) {
      p.Tests = report->tests;
      p.Warnings = report->warnings;
      p.FailureCodes = report->failure_codes;
      if (isOnlyPCIELinkWidthFailure(p.Tests, p.Warnings, output)) {
        p.Status = "WARN";
        p.Errors.emplace_back("DCGM reported only PCIe min-width policy failures; treating as warning");
        return p;
      }
    }
    p.Status = "FAIL";
    if (std::string_view shown = strings::trim(output); !shown.empty()) p.Errors.emplace_back(shown);
    if (p.Errors.empty()) p.Errors.push_back(run ? run->describe() : run.error().message());
    return p;
  }
  auto report = parseDCGMJSON(output);
  if (!report) {
    p.JSONParseError = report.error().message();
    p.Status = "WARN";
    return p;
  }
  p.Tests = report->tests;
  p.Warnings = report->warnings;
  p.FailureCodes = report->failure_codes;
  for (const auto& t : p.Tests) {
    std::string s = upper(t.Status);
    if (s == "FAIL") {
      p.Status = "FAIL";
    } else if ((s == "WARN" || s == "WARNING") && p.Status == "PASS") {
      p.Status = "WARN";
    }
  }
  if (!p.Warnings.empty() && p.Status == "PASS") p.Status = "WARN";
  return p;
}

Status ensureNvidiaPersistenceMode(const std::string& entities) {
  if (!strings::trim(entities).empty() && !isValidGPUEntityArg(entities)) {
    return fail("invalid GPU entity argument {}", fmtx::quote(entities));
  }
  std::vector<std::string> args;
  if (!strings::trim(entities).empty()) args.insert(args.end(), {"-i", entities});
  args.insert(args.end(), {"-pm", "1"});
  auto run = vendortools::runNvidiaSMIAsRoot(args, vendortools::kToolTimeout, proc::Capture::Combined);
  if (run) return {};
  const std::string output = vendortools::failedOutput(run.error());
  const std::string_view shown = strings::trim(output);
  if (shown.empty()) {
    return fail("failed to enable NVIDIA persistence mode (requires sudo privileges): {}", run.error().message());
  }
  return fail("failed to enable NVIDIA persistence mode (requires sudo privileges): {} ({})", run.error().message(),
              shown);
}

Status probeDCGMConnectivity() {
  auto run = proc::run(proc::Options::tool({"dcgmi", "discovery", "-l"}, 5s, proc::Capture::Combined));
  if (run && run->timed_out) return fail("dcgmi discovery probe timed out after 5s");
  if (run && run->success()) return {};
  const std::string why = run ? run->describe() : run.error().message();
  const std::string_view shown = run ? strings::trim(run->out) : std::string_view();
  return fail("dcgmi discovery probe failed: {} ({})", why, shown);
}

void removeDirWithDebug(const std::string& dir, const std::string& label) {
  if (strings::trim(dir).empty()) return;
  if (auto ok = fs::remove_all(dir); !ok) {
    log::Debug(fmt::format("failed to remove {} {}: {}", label, fmtx::quote(dir), ok.error().message()));
  }
}

Result<HostengineHandle> ensureDCGMHostengine() {
  if (probeDCGMConnectivity()) return HostengineHandle();
  const std::string hostengine = proc::look_path("nv-hostengine");
  if (hostengine.empty()) {
    return fail("dcgmi is present but hostengine is unreachable and nv-hostengine is not installed");
  }
  if (auto ok = checkToolFoundOnPath(hostengine); !ok) {
    return fail("refusing nv-hostengine {} found on PATH: {}", hostengine, ok.error().message());
  }
  auto dir = fs::make_temp_dir("vettrix-hostengine-");
  if (!dir) return fail("failed to create hostengine runtime directory: {}", dir.error().message());
  proc::Options o = proc::Options::long_running({"nv-hostengine", "-n"});
  o.cwd = *dir;
  o.capture = proc::Capture::Discard;
  auto child = proc::Child::start(std::move(o));
  if (!child) {
    removeDirWithDebug(*dir, "hostengine runtime directory");
    return fail("failed to start nv-hostengine: {}", child.error().message());
  }
  HostengineHandle engine(new dcgmHostengineSession{std::move(*child), *dir});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (probeDCGMConnectivity()) return engine;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // An engine that has already ended will not start answering.
    if (engine->cmd->wait_for(500ms)) break;
  }
  stopDCGMHostengine(std::move(engine));
  return fail("nv-hostengine started but dcgmi connectivity probe still failed");
}

void stopDCGMHostengine(HostengineHandle engine) {
  if (!engine) return;
  dcgmHostengineSession* s = engine.release();
  if (s->cmd) {
    (void)s->cmd->signal_group(SIGKILL);
    (void)s->cmd->wait();
    s->cmd.reset();
  }
  removeDirWithDebug(s->runtimeDir, "hostengine runtime directory");
  delete s;
}

std::string queryCommandVersion(const std::string& name, const std::string& arg) {
  std::string path = proc::look_path(name);
  if (path.empty()) return {};
  auto run = proc::run_checked(proc::Options::tool({path, arg}, vendortools::kToolTimeout, proc::Capture::Combined));
  if (!run) return {};
  return std::string(strings::trim(run->out));
}

std::string queryNvidiaDriverVersion() {
  auto out = vendortools::runNvidiaSMI({"--query-gpu=driver_version", "--format=csv,noheader,nounits"});
  if (!out) return {};
  std::string_view text = strings::trim(*out);
  if (text.empty()) return {};
  return std::string(strings::trim(text.substr(0, text.find('\n'))));
}

std::pair<VettrixDCGMModule, std::optional<Error>> runDCGMForensic(const std::vector<int>& indices,
                                                                   dcgmDependency* provider,
                                                                   const DCGMForensicOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  VettrixDCGMModule m;
  m.DCGMProfile = "forensic";
  m.Summary.TestStatus = "PASS";
  dcgmInfo("Starting DCGM forensic diagnostics");
  auto failed = [&](Error e) -> std::pair<VettrixDCGMModule, std::optional<Error>> {
    m.Summary.TestStatus = "FAIL";
    m.Summary.ErrorCount += 1;
    m.Summary.TestDurationSec = since();
    return {m, std::move(e)};
  };
  if (provider == nullptr) return failed(Error("DCGM dependency is not configured"));
  auto path = provider->EnsureAvailable(config::settings().SetupRequested);
  if (!path) return failed(path.error());
  if (auto ok = validateDCGMExecutablePath(*path); !ok) return failed(ok.error());
  auto engine = ensureDCGMHostengine();
  if (!engine) return failed(engine.error());
  // From here on the handle stops a started engine on every way out.
  // The phases' runtime directory goes with this value on every way out, and
  // with the interruption's clean-up.
  auto runtime = fs::TempDir::create("vettrix-dcgm-runtime-");
  if (!runtime) return failed(Error(fmt::format("failed to create DCGM runtime directory: {}", runtime.error().message())));

  m.DCGMVersion = queryCommandVersion("dcgmi", "--version");
  m.DriverVersion = queryNvidiaDriverVersion();
  const std::string entities = joinEntityIDs(indices);
  if (auto ok = ensureNvidiaPersistenceMode(entities); !ok) return failed(ok.error());

  std::vector<std::string> failed_phases;
  std::vector<DCGMPhaseConfig> phases = options.phases;
  if (phases.empty()) {
    phases = dcgmForensicPhases();
    if (const int64_t cap = config::dcgmPhaseTimeoutSeconds(); cap > 0) {
      for (auto& p : phases) p.limit = std::chrono::seconds(cap);
    }
  }
  for (const auto& cfg : phases) {
    VettrixDCGMPhase phase =
        executeDCGMPhase(*path, entities, runtime->path(), cfg.name, cfg.run_level, cfg.parameters, cfg.limit);
    // A skipped test did not run: it is named as such, and a phase of which
    // no test ran has passed nothing.
    for (const auto& t : phase.Tests) {
      if (upper(t.Status) == "SKIP") phase.NotRun.push_back(t.Name);
    }
    m.Summary.NotRunCount += static_cast<int64_t>(phase.NotRun.size());
    if (!phase.Tests.empty() && phase.NotRun.size() == phase.Tests.size() && upper(phase.Status) == "PASS") {
      phase.Status = "WARN";
      phase.Warnings.emplace_back("no test of this phase ran: DCGM skipped every one");
    }
    const std::string status = upper(phase.Status);
    if (status == "FAIL") {
      m.Summary.ErrorCount += 1;
      m.Summary.TestStatus = "FAIL";
      failed_phases.push_back(cfg.name);
    } else if (status == "WARN") {
      m.Summary.WarningCount += 1;
    }
    m.Phases.push_back(std::move(phase));
  }
  m.Summary.TestDurationSec = since();
  dcgmInfo("DCGM forensic diagnostics completed");
  if (!failed_phases.empty()) {
    dcgmInfo("DCGM forensic diagnostics reported failures: " + strings::join(failed_phases, ", "));
  }
  return {m, std::nullopt};
}

}  // namespace agent::vettrix
