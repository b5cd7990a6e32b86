#pragma once
// The requirement lanes compiled into the agent: pinned requirement files per
// CUDA lane ("cuda/requirements.cuda124.txt") and ROCm lane
// ("amd/requirements.amd620.txt"). The agent hands them to uv unparsed.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::lanes {

// The bytes of kind/file_name ("cuda", "requirements.cuda124.txt").
Result<std::string_view> ReadLaneFile(std::string_view kind, std::string_view file_name);

// Every compiled-in entry as "kind/file name".
std::vector<std::string> LaneFileNames();

}  // namespace agent::lanes
