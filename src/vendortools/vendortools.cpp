#include "vendortools/vendortools.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/settings.h"
#include "embedded/probes.h"
#include "log/log.h"
#include "util/strings.h"

namespace agent::vendortools {

// ---------------------------------------------------------------------------
// Vendor tools.

namespace {

Result<std::string> combinedRun(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                                proc::Capture capture = proc::Capture::Combined) {
  auto r = proc::run_checked(proc::Options::tool(std::move(argv), timeout, capture));
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

}  // namespace

Result<std::string> runAMDSMIOnce(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                  proc::Capture capture) {
  std::vector<std::string> argv{"amd-smi"};
  argv.insert(argv.end(), args.begin(), args.end());
  return combinedRun(std::move(argv), timeout, capture);
}

Result<std::string> runAMDSMI(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                              const std::function<void()>& before_retry) {
  auto first = runAMDSMIOnce(args, timeout);
  if (first || !strings::contains(failedOutput(first.error()), "video")) return first;
  if (before_retry) before_retry();
  // sg hands the command string to the shell with the group active; the
  // arguments are the agent's own fixed words, never outside input.
  return combinedRun({"sg", "video", "-c", "amd-smi " + strings::join(args, " ")}, timeout);
}

Result<std::string> runNvidiaSMI(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                 proc::Capture capture) {
  std::vector<std::string> argv{"nvidia-smi"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run_checked(proc::Options::tool(std::move(argv), timeout, capture));
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

Result<std::string> runNvidiaSMIAsRoot(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                       proc::Capture capture) {
  if (::geteuid() == 0) return runNvidiaSMI(args, timeout, capture);
  std::vector<std::string> argv{"sudo", "-n", "nvidia-smi"};
  argv.insert(argv.end(), args.begin(), args.end());
  return combinedRun(std::move(argv), timeout, capture);
}

Result<std::string> runNvcc(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"nvcc"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run_checked(proc::Options::tool(std::move(argv), timeout));
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

Result<std::string> runShell(const std::string& script, std::chrono::milliseconds timeout) {
  auto r = proc::run_checked(proc::Options::tool({"bash", "-c", script}, timeout));
  if (!r) return std::unexpected(r.error());
  return std::move(r->out);
}

std::string failedOutput(const Error& e) {
  if (const auto* d = e.find<proc::ExitDetail>()) return log::Excerpt(d->outcome.out, kFailedOutputExcerpt);
  return {};
}

std::string failedStderr(const Error& e) {
  if (const auto* d = e.find<proc::ExitDetail>()) return log::Excerpt(d->outcome.err, kFailedOutputExcerpt);
  return {};
}

// ---------------------------------------------------------------------------
// Python probes.

std::string_view probeSource(std::string_view file) {
  return embedded::find(embedded::probes::files(), file).value_or(std::string_view());
}

std::string runPythonProbe(const std::string& name, std::initializer_list<std::string_view> files) {
  std::string program;
  for (std::string_view f : files) program += probeSource(f);
  auto r = proc::run_checked(
      proc::Options::python(config::settings().PythonPath, {"-c", std::move(program)}, kToolTimeout));
  if (!r) {
    log::Debug(fmt::format("[{}] python exec error: {} | stderr: {}", name, r.error().message(),
                           failedStderr(r.error())));
    return {};
  }
  return std::string(strings::trim(r->out));
}

std::vector<std::string> probeLines(std::string_view output, size_t n) {
  std::vector<std::string> out(n);
  if (output.empty()) return out;
  auto lines = strings::split(output, "\n");
  for (size_t i = 0; i < n && i < lines.size(); ++i) out[i] = std::string(strings::trim(lines[i]));
  return out;
}

Result<proc::Outcome> runPythonStdin(std::string_view file, std::chrono::milliseconds timeout) {
  proc::Options o = proc::Options::python(config::settings().PythonPath, {}, timeout);
  o.stdin_data = std::string(probeSource(file));
  return proc::run_checked(std::move(o));
}

// ---------------------------------------------------------------------------
// Library versions.

std::string libFileVersion(std::string_view file_name) {
  auto pos = file_name.find(".so.");
  if (pos == std::string_view::npos) return {};
  std::string_view rest = file_name.substr(pos + 4);
  size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
  return std::string(rest.substr(0, n));
}

bool preferVersion(const std::string& current, const std::string& candidate) {
  if (candidate.empty()) return false;
  if (current.empty()) return true;
  return std::count(candidate.begin(), candidate.end(), '.') > std::count(current.begin(), current.end(), '.');
}

void considerLibFiles(std::string& best, const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // glob order
  for (const auto& n : names) {
    std::string v = libFileVersion(n);
    if (preferVersion(best, v)) best = v;
  }
}

}  // namespace agent::vendortools
