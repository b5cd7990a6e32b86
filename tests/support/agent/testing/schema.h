#pragma once
// Checks a document against one of the repository's JSON Schemas
// (docs/schema/<name>) with python3-jsonschema.

#include <string>
#include <string_view>

#include "util/json.h"

namespace agent::testing {

// The validator's findings (the first few, one per line), or empty when the
// document is valid.
std::string schemaErrors(const Json& doc, std::string_view schema_name);

}  // namespace agent::testing
