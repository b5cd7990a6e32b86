#include "benchmark/vettrix/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "config/settings.h"
#include "embedded/vettrix_programs.h"
#include "gpu/visible_devices.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/strings.h"
#include "benchmark/vettrix/memtest_parse.h"
#include "benchmark/vettrix/provider.h"

namespace agent::vettrix {
namespace {

constexpr size_t kMaxLine = 1 << 20;

bool isDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view embeddedProgram(std::string_view name) {
  return embedded::find(embedded::vettrix_programs::files(), name).value_or(std::string_view());
}

}  // namespace

Result<std::string> pythonBin() {
  const std::string& configured = config::settings().PythonPath;
  if (!configured.empty() && fs::exists(configured)) return configured;
  for (const char* name : {"python3", "python"}) {
    std::string found = proc::look_path(name);
    if (!found.empty()) return found;
  }
  return fail("python interpreter not found");
}

Result<std::string> sanitizeExecutablePath(std::string_view path, std::string_view expected_name,
                                           std::string_view label) {
  std::string cleaned = fs::clean_path(strings::trim(path));
  if (fs::base_name(cleaned) != expected_name) return fail("invalid {} path: {}", label, fmtx::quote(path));
  std::string absolute = cleaned;
  if (!absolute.starts_with("/")) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return fail("failed to resolve {} path: getwd: {}", label, std::strerror(errno));
    }
    absolute = fs::clean_path(fs::join(cwd, cleaned));
  }
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) {
    return fail("{} path is not accessible: lstat {}: {}", label, absolute, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("{} path is not a regular file: {}", label, fmtx::quote(absolute));
  if ((st.st_mode & 0111) == 0) return fail("{} is not executable: {}", label, fmtx::quote(absolute));
  return absolute;
}

Status validateCudaMemtestArgs(const std::vector<std::string>& args) {
  static const std::vector<std::string_view> kWithValue = {"--device", "--verbose", "--num_passes", "--max_num_blocks",
                                                           "--num_iterations"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.find('\0') != std::string::npos) return fail("invalid cuda_memtest arg at index {}", i);
    if (std::find(kWithValue.begin(), kWithValue.end(), a) != kWithValue.end()) {
      if (i + 1 >= args.size()) return fail("missing value for {}", a);
      const std::string& v = args[++i];
      if (v.find('\0') != std::string::npos) return fail("invalid value for {}", a);
      if (!isDecimal(v)) return fail("invalid numeric value {} for {}", fmtx::quote(v), a);
      continue;
    }
    if (a == "--version" || a == "--exit_on_error") continue;
    return fail("unsupported cuda_memtest arg: {}", a);
  }
  return {};
}

Result<std::string> resolveCudaMemtestBinaryPath(std::string_view path) {
  if (!strings::trim(path).empty()) return sanitizeExecutablePath(path, "cuda_memtest", "cuda_memtest executable");
  std::string found = proc::look_path("cuda_memtest");
  if (found.empty()) return fail("cuda_memtest binary not found in PATH");
  if (auto ok = checkToolFoundOnPath(found); !ok) {
    return fail("refusing cuda_memtest {} found on PATH: {}", found, ok.error().message());
  }
  return sanitizeExecutablePath(found, "cuda_memtest", "cuda_memtest executable");
}

Result<std::vector<std::string>> buildCudaMemtestCommand(std::string_view configured_path,
                                                         const std::vector<std::string>& args) {
  if (auto ok = validateCudaMemtestArgs(args); !ok) return std::unexpected(ok.error());
  auto binary = resolveCudaMemtestBinaryPath(configured_path);
  if (!binary) return std::unexpected(binary.error());
  std::vector<std::string> argv{*binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CaptureOutcome captureCommandOutputRealtime(const std::vector<std::string>& argv,
                                            const std::function<void(std::string_view)>& on_line,
                                            std::chrono::milliseconds limit,
                                            std::vector<std::pair<std::string, std::string>> env) {
  struct Shared {
    std::mutex mu;
    std::string output;
    bool stopped[2] = {false, false};
    std::vector<std::string> errors;
  };
  auto shared = std::make_shared<Shared>();
  proc::Options o;
  o.argv = argv;
  o.env = std::move(env);
  o.capture = proc::Capture::Discard;
  o.own_group = true;
  o.timeout = limit;
  // One byte more than a line may hold: a piece of that size is a line too long.
  o.max_line = kMaxLine + 1;
  o.on_line = [shared, on_line](proc::Stream stream, std::string_view line) {
    std::lock_guard lock(shared->mu);
    const int which = stream == proc::Stream::Out ? 0 : 1;
    if (shared->stopped[which]) return;
    if (line.size() > kMaxLine) {
      shared->stopped[which] = true;
      shared->errors.push_back(fmt::format("{} scan error: bufio.Scanner: token too long", which == 0 ? "stdout" : "stderr"));
      return;
    }
    shared->output.append(line);
    shared->output.push_back('\n');
    if (on_line) on_line(line);
  };
  CaptureOutcome result;
  auto child = proc::Child::start(std::move(o));
  if (!child) {
    result.capture_error = Error(fmt::format("failed to start cuda_memtest: {}", child.error().message()), child.error());
    return result;
  }
  proc::Outcome outcome = (*child)->wait();
  child->reset();
  std::lock_guard lock(shared->mu);
  result.output = std::move(shared->output);
  result.outcome = std::move(outcome);
  if (!shared->errors.empty()) {
    result.capture_error = Error(fmt::format("failed while reading cuda_memtest output: {}", strings::join(shared->errors, "; ")));
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> physicalOrdinalsEnv(int64_t physical_gpus) {
  if (physical_gpus <= 0) return {};
  std::vector<int> all;
  for (int64_t i = 0; i < physical_gpus; ++i) all.push_back(static_cast<int>(i));
  return gpu::visibleDevicesEnv(all);
}

std::string_view cudaCleanupScript() { return embeddedProgram("cuda_cleanup.py"); }
std::string_view allocationChurnScript() { return embeddedProgram("allocation_churn.py"); }

Status runPythonCUDACleanup(int gpu_index) {
  auto python = pythonBin();
  if (!python) return std::unexpected(python.error());
  if (strings::trim(cudaCleanupScript()).empty()) return fail("embedded CUDA cleanup script is empty");
  proc::Options o;
  o.argv = {*python, "-c", std::string(cudaCleanupScript())};
  o.env = gpu::visibleDevicesEnv({gpu_index});
  o.capture = proc::Capture::Combined;
  o.timeout = std::chrono::minutes(5);
  auto run = proc::run(std::move(o));
  if (!run) return fail("cleanup command failed: {} ()", run.error().message());
  if (!run->success()) return fail("cleanup command failed: {} ({})", run->describe(), std::string(strings::trim(run->out)));
  return {};
}

Status runAllocationChurn(int gpu_index, int64_t total_mb, int operations) {
  auto python = pythonBin();
  if (!python) return std::unexpected(python.error());
  if (strings::trim(allocationChurnScript()).empty()) return fail("embedded allocation churn script is empty");
  std::string program(allocationChurnScript());
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  strings::replace_all(program, "__SEED__", std::to_string(seed));
  strings::replace_all(program, "__OPS__", std::to_string(operations));
  strings::replace_all(program, "__TOTAL_MB__", std::to_string(total_mb));
  proc::Options o;
  o.argv = {*python, "-c", program};
  o.env = gpu::visibleDevicesEnv({gpu_index});
  o.capture = proc::Capture::Combined;
  o.timeout = std::chrono::minutes(10);
  auto run = proc::run(std::move(o));
  if (!run) return fail("allocation churn command failed: {}", run.error().message());
  if (run->success()) return {};
  if (run->signal == 0 && !run->timed_out && run->exit_code == 3) return fail("CUDA unavailable for allocation churn");
  if (run->signal == 0 && !run->timed_out && run->exit_code == 4) {
    return fail("allocation churn encountered allocation failures");
  }
  std::string out = std::string(strings::trim(run->out));
  if (out.empty()) return fail("allocation churn command failed: {}", run->describe());
  return fail("allocation churn command failed: {} ({})", run->describe(), out);
}

std::string queryCudaMemtestVersion(std::string_view configured_path) {
  auto argv = buildCudaMemtestCommand(configured_path, {"--version"});
  if (!argv) return {};
  proc::Options o;
  o.argv = *argv;
  o.capture = proc::Capture::Combined;
  o.own_group = true;
  o.timeout = std::chrono::seconds(30);
  auto run = proc::run(std::move(o));
  if (!run) return {};
  if (!run->success() && run->out.empty()) return {};
  return extractCudaMemtestVersion(run->out);
}

}  // namespace agent::vettrix
