#include "setup/lanes/lanes.h"

#include "embedded/requirement_lanes.h"

namespace agent::lanes {

Result<std::string_view> ReadLaneFile(std::string_view kind, std::string_view file_name) {
  std::string entry = std::string(kind) + "/" + std::string(file_name);
  if (auto data = embedded::find(embedded::requirement_lanes::files(), entry)) return *data;
  return fail("open {}: file does not exist", entry);
}

std::vector<std::string> LaneFileNames() {
  std::vector<std::string> out;
  for (const auto& f : embedded::requirement_lanes::files()) out.emplace_back(f.name);
  return out;
}

}  // namespace agent::lanes
