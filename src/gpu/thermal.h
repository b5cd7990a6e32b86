#pragma once
// What the thermal script of the measurement scripts prints, read the same way
// by every benchmark that runs its thermal pass.

#include <expected>
#include <string>
#include <string_view>

#include "util/json.h"

namespace agent::gpu {

// The result of a thermal pass that gave no figures; `reason` says why.
ResultMap thermalFailureRecord(const std::string& reason);

// The "thermal" object of what the script printed with --thermal-only, or the
// reason of its failure record: "result_parse_failed: ..." for a document that
// is not a JSON object or a "thermal" that is not one, `missing` when the
// document has no "thermal" or a null one.
std::expected<ResultMap, std::string> thermalSection(std::string_view out, std::string_view missing);

}  // namespace agent::gpu
