#pragma once
// Machine and configuration identity: name-based (version 5) UUIDs in the OID
// namespace, computed locally so that the same machine and the same hardware
// configuration always give the same ids.

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "models/system_info.h"
#include "util/error.h"

namespace agent::systeminfo {

// Used when no better input exists; makes ids equal across such machines.
inline constexpr std::string_view kFallbackSeed = "QuellixUUIDSeed-4242";
inline constexpr std::string_view kMachineIDFile = "/etc/machine-id";

// The stable machine id: /etc/machine-id plus, with a GPU environment, the
// sorted GPU UUIDs. Never fails in practice (missing inputs fall back).
Result<std::string> GenerateMachineID(config::GPUEnvType env);
// The same with another host identifier file (tests).
Result<std::string> GenerateMachineID(config::GPUEnvType env, const std::string& machine_id_file);

// GPU UUIDs from nvidia-smi or amd-smi, in the tool's order.
Result<std::vector<std::string>> getGPUUUIDs(config::GPUEnvType env);
Result<std::vector<std::string>> getGpuUUIDsFromNvidiaSmi();
Result<std::vector<std::string>> getGpuUUIDsFromAMDSmi();
// Pure parsers of the two listings.
Result<std::vector<std::string>> parseNvidiaSmiUUIDs(std::string_view output);
std::vector<std::string> parseAMDSmiListUUIDs(std::string_view output);

// Fills `ConfigID` from the CPU, RAM and GPU facts of the record. Never fails.
void generateConfigID(models::SystemInfo& info);
// The "|"-joined components generateConfigID hashes (exposed for tests).
std::string configIDComponents(const models::SystemInfo& info);

// Version-5 UUID of `name` in the RFC 4122 OID namespace, canonical lower-case form.
std::string uuidV5OID(std::string_view name);

}  // namespace agent::systeminfo
