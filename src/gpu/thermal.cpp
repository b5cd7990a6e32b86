#include "gpu/thermal.h"

#include "gpu/visible_devices.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/format.h"
#include "util/go_errors.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::gpu {

ResultMap thermalFailureRecord(const std::string& reason) {
  ResultMap m = ResultMap::object();
  m["benchmark_type"] = "thermal_benchmark";
  m["data_available"] = false;
  m["status"] = "failed";
  m["error"] = true;
  m["reason"] = reason;
  return m;
}

std::expected<ResultMap, std::string> thermalSection(std::string_view out, std::string_view missing) {
  auto doc = json::parse_map(out);
  if (!doc) return std::unexpected("result_parse_failed: " + doc.error().message());
  if (!doc->is_object()) {
    return std::unexpected("result_parse_failed: " +
                           goerrors::unmarshalValue(goerrors::kind(*doc), "map[string]interface {}"));
  }
  auto thermal = doc->find("thermal");
  if (thermal == doc->end() || thermal->is_null()) return std::unexpected(std::string(missing));
  if (!thermal->is_object()) {
    return std::unexpected(
        fmt::format("result_parse_failed: \"thermal\" is {}, not an object", fmtx::json_type(*thermal)));
  }
  return *thermal;
}

std::expected<ResultMap, std::string> runThermalPass(const ThermalPass& pass) {
  proc::Options o = proc::Options::long_running({pass.python, pass.entry, "--thermal-only"}, pass.timeout);
  if (!pass.preset.empty()) {
    o.argv.emplace_back("--benchmark-preset");
    o.argv.emplace_back(pass.preset);
  }
  o.env = pass.devices.empty() ? allDevicesEnv() : visibleDevicesEnv(pass.devices);
  auto run = proc::run(std::move(o));
  if (run) {
    std::string_view rest = run->err;
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    for (std::string_view line : strings::split(rest, "\n")) {
      if (!line.empty()) log::CombinedDiffSev(log::DebugLvl, log::ErrorLvl, fmt::format("[thermal] {}", line));
    }
  }
  if (!run) return std::unexpected("probe_failed: " + run.error().message());
  if (run->timed_out) return std::unexpected("timed_out_after_" + fmtx::duration(pass.timeout));
  if (!run->success()) return std::unexpected("probe_failed: " + run->describe());
  return thermalSection(run->out, pass.missing);
}

}  // namespace agent::gpu
