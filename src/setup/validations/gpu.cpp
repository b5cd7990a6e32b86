#include "setup/validations/gpu.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::validations {
namespace {

using namespace std::chrono_literals;

// Vendor tools answer in seconds; a hung driver must not hang the agent.
constexpr auto kToolTimeout = 60s;

constexpr std::string_view kRequiredGroups[] = {"render", "video"};

bool isProd() { return config::settings().Mode == "prod"; }

std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool hasDriverInfo(std::string_view out) {
  return strings::contains(out, "Driver Version:") || strings::contains(out, "KMD Version:");
}

Status ValidateNvidiaInstallation() {
  auto r = vendortools::runNvidiaSMI({}, kToolTimeout, proc::Capture::Combined);
  if (!r) {
    if (!isProd()) {
      log::Debug(fmt::format("nvidia-smi command failed: {}, output: {}", r.error().message(),
                             vendortools::failedOutput(r.error())));
    }
    return fail("NVIDIA-SMI is not available");
  }
  if (!hasDriverInfo(*r)) return fail("nvidia-smi produced no driver info");
  return {};
}

Status ValidateAMDInstallation() {
  auto r = vendortools::runAMDSMI({"list"}, kToolTimeout, [] {
    if (!isProd()) log::Debug("amd-smi failed due to video group, trying with sg video...");
  });
  if (!r) {
    if (!isProd()) {
      log::Debug(fmt::format("amd-smi command failed: {}, output: {}", r.error().message(),
                             vendortools::failedOutput(r.error())));
    }
    return fail("amd-smi is not available, ensure ROCm is installed");
  }
  return {};
}

std::vector<std::string> missingGroups(std::string_view id_output) {
  std::vector<std::string_view> have = strings::fields(id_output);
  std::vector<std::string> missing;
  for (std::string_view g : kRequiredGroups) {
    if (std::find(have.begin(), have.end(), g) == have.end()) missing.emplace_back(g);
  }
  return missing;
}

Status ValidateAMDUserGroups() {
  auto r = proc::run_checked(proc::Options::tool({"id", "-Gn"}, kToolTimeout));
  if (!r) return fail(wrap("failed to get user groups", r.error()));
  std::vector<std::string> missing = missingGroups(r->out);
  if (!missing.empty()) {
    return fail(
        "{} - Run: sudo usermod -aG {} $USER, then log out and log back in (or restart your session) for the "
        "changes to take effect",
        strings::join(missing, ", "), strings::join(missing, ","));
  }
  std::vector<std::string> required(std::begin(kRequiredGroups), std::end(kRequiredGroups));
  log::TuiInfo(fmt::format("Required groups verified: {}", strings::join(required, ", ")), ui::CheckEnvStep());
  return {};
}

Result<CUDAVersion> parseCUDAVersion(std::string_view out) {
  // 610 drivers say "CUDA UMD Version:" where earlier ones say "CUDA Version:".
  static constexpr std::string_view kMarkers[] = {"CUDA Version:", "CUDA UMD Version:"};
  std::optional<std::string_view> rest;
  for (std::string_view line : strings::split(out, "\n")) {
    for (std::string_view m : kMarkers) {
      size_t pos = line.find(m);
      if (pos != std::string_view::npos) {
        rest = line.substr(pos + m.size());
        break;
      }
    }
    if (rest) break;
  }
  if (!rest) return fail("CUDA Version not found in nvidia-smi output");
  std::vector<std::string_view> f = strings::fields(strings::trim(*rest));
  if (f.empty()) return fail("could not parse CUDA version: empty version string");
  std::string_view v = f.front();
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '|')) v.remove_suffix(1);
  std::vector<std::string_view> parts = strings::split(v, ".");
  if (parts.size() < 2) return fail("could not parse CUDA version: {}", v);
  auto major = toInt(parts[0]);
  if (!major) return fail("could not parse CUDA major version: {}", parts[0]);
  auto minor = toInt(parts[1]);
  if (!minor) return fail("could not parse CUDA minor version: {}", parts[1]);
  return CUDAVersion{*major, *minor};
}

Result<int> cudaLane(CUDAVersion v) {
  int64_t code = int64_t{v.major} * 10 + v.minor;
  if (code < 120) return fail("CUDA {}.{} is too old; no supported lane found", v.major, v.minor);
  return static_cast<int>(code > 130 ? 130 : code);
}

Result<CUDAVersion> detectCUDAVersion() {
  auto r = vendortools::runNvidiaSMI({}, kToolTimeout);
  if (!r) return fail(wrap("nvidia-smi failed", r.error()));
  return parseCUDAVersion(*r);
}

Result<std::string> DetectCUDALane() {
  auto v = detectCUDAVersion();
  if (!v) return fail(v.error());
  auto lane = cudaLane(*v);
  if (!lane) return fail(lane.error());
  return std::to_string(*lane);
}

std::string rocmVersionFromHeader(std::string_view text) {
  for (std::string_view line : strings::split(text, "\n")) {
    if (!strings::contains(line, "ROCM_VERSION_STRING")) continue;
    std::vector<std::string_view> f = strings::fields(line);
    if (f.size() < 3) continue;
    std::string_view v = f[2];
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

std::string rocmVersionFromRocminfo(std::string_view out) {
  for (std::string_view line : strings::split(out, "\n")) {
    if (!strings::contains(line, "ROCm Version:")) continue;
    std::vector<std::string_view> parts = strings::split(line, ":");
    if (parts.size() >= 2) return std::string(strings::trim(parts[1]));
  }
  return {};
}

Result<std::string> detectROCmVersion(const std::string& rocm_dir) {
  if (auto text = fs::read_file(fs::join(rocm_dir, ".info/version"))) {
    std::string v(strings::trim(*text));
    if (!v.empty()) return v;
  }
  if (auto text = fs::read_file(fs::join(rocm_dir, "include/rocm_version.h"))) {
    std::string v = rocmVersionFromHeader(*text);
    if (!v.empty()) return v;
  }
  if (!proc::look_path("rocminfo").empty()) {
    auto r = proc::run(proc::Options::tool({"rocminfo"}, kToolTimeout));
    if (r && r->success()) {
      std::string v = rocmVersionFromRocminfo(r->out);
      if (!v.empty()) return v;
    }
  }
  return fail(
      "could not detect ROCm version: /opt/rocm/.info/version not found, rocm_version.h not found, rocminfo not "
      "available");
}

Result<std::string> DetectROCmVersion() { return detectROCmVersion(std::string(config::rocmDirectory())); }

}  // namespace agent::validations
