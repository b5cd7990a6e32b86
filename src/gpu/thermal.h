#pragma once
// What the thermal script of the measurement scripts prints, read the same way
// by every benchmark that runs its thermal pass.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace agent::gpu {

// The result of a thermal pass that gave no figures; `reason` says why.
ResultMap thermalFailureRecord(const std::string& reason);

// The "thermal" object of what the script printed with --thermal-only, or the
// reason of its failure record: "result_parse_failed: ..." for a document that
// is not a JSON object or a "thermal" that is not one, `missing` when the
// document has no "thermal" or a null one.
std::expected<ResultMap, std::string> thermalSection(std::string_view out, std::string_view missing);

// One thermal pass: the worker script with --thermal-only (and the preset, if
// any) over `devices` (every GPU when empty), under `timeout`. Each line it
// writes to standard error goes to the console at debug level and to the error
// tracker, prefixed "[thermal]".
struct ThermalPass {
  std::string python;
  std::string entry;   // the extracted worker script
  std::string preset;  // --benchmark-preset, none when empty
  std::vector<int> devices;
  std::chrono::milliseconds timeout{};
  std::string missing;  // the reason when the output has no "thermal" object
};

// The "thermal" object, or the reason the pass gave none:
// "timed_out_after_<limit>", "probe_failed: <how it ended>", or thermalSection's.
std::expected<ResultMap, std::string> runThermalPass(const ThermalPass& pass);

}  // namespace agent::gpu
