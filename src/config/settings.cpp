#include "config/settings.h"

#include <uuid/uuid.h>

#include <charconv>
#include <vector>

#include "embedded/base_requirements.h"
#include "util/format.h"
#include "util/go_errors.h"
#include "util/strings.h"

namespace agent::config {

std::string to_string(GPUEnvType env) {
  switch (env) {
    case GPUEnvType::NoGPU: return "NoGPU";
    case GPUEnvType::Nvidia: return "Nvidia";
    case GPUEnvType::AMD: return "AMD";
  }
  return "unknown";
}

Settings& settings() {
  static Settings s;
  return s;
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

void Initialize(std::string_view build_date, std::string_view controller_url, std::string_view mode) {
  Settings& s = settings();
  s.BuildDate = build_date;
  s.controllerURL = controller_url;
  s.Mode = mode;
  s.TraceID = NewUUID();
  s.HTTPTimeoutSeconds = "3000";
  s.PythonPath = "python3";
  s.ErrorTrackerDSN = build().error_tracker_dsn;
  s.JobID = 0;
  s.TaskID = 0;
  s.DebugBuild = build().debug_build;
}

bool IsControllerMode(std::string_view mode) { return mode == "prod" || mode == "test_api"; }

void parseRequirements(std::string_view text, std::map<std::string, std::string>& target) {
  for (std::string_view raw : strings::split(text, "\n")) {
    std::string_view line = strings::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t pos = line.find_first_of("=<>!~");
    std::string_view key = (pos == std::string_view::npos || pos == 0) ? line : line.substr(0, pos);
    target[strings::to_lower(key)] = std::string(line);
  }
}

void LoadBaseRequirements() {
  Settings& s = settings();
  for (const auto& f : embedded::base_requirements::files()) {
    if (f.name == "nvidia.txt") parseRequirements(f.data, s.NvidiaBaseRequirements);
    if (f.name == "amd.txt") parseRequirements(f.data, s.AMDBaseRequirements);
  }
}

namespace {

// Go's strconv.Atoi: optional sign, decimal digits, no spaces.
Result<int> atoi(std::string_view piece) {
  auto syntax = [&] { return fail(Error(goerrors::strconvError("Atoi", piece, goerrors::NumError::Syntax))); };
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  std::string_view parse = piece.front() == '+' ? piece.substr(1) : piece;
  int v = 0;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return fail(Error(goerrors::strconvError("Atoi", piece, goerrors::NumError::Range)));
  }
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return syntax();
  return v;
}

}  // namespace

Result<RuntimeVersion> ParseRuntimeVersion(std::string_view text) {
  std::string_view trimmed = strings::trim(text);
  std::vector<std::string_view> parts = strings::split(trimmed, ".");
  if (parts.size() < 2) return fail("invalid runtime version format: {}", fmtx::quote(text));
  RuntimeVersion v;
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  int* slots[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    auto n = atoi(parts[i]);
    if (!n) {
      return fail(wrapf(n.error(), "invalid {} version in {}: {}", kNames[i], fmtx::quote(text),
                        n.error().message()));
    }
    *slots[i] = *n;
  }
  return v;
}

}  // namespace agent::config
