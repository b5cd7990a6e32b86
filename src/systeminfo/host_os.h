#pragma once
// Operating-system facts: platform name and version, kernel architecture and
// the virtualization role.

#include <string>
#include <string_view>

#include "systeminfo/sysfs.h"
#include "util/error.h"

namespace agent::systeminfo {

struct HostFacts {
  std::string Platform;         // "debian", "ubuntu", ... (os-release ID)
  std::string PlatformVersion;  // "12.5", "22.04", ...
  std::string KernelArch;       // "x86_64"
  std::string VirtualizationRole;  // "guest", "host" or empty when unknown
};

// Fails only when the OS identification cannot be read; the other facts are
// filled in any case.
Result<HostFacts> readHostFacts(const sysfs::View& v);

// Pure parser of os-release text: ID and VERSION_ID (quotes removed).
void parseOSRelease(std::string_view text, std::string& id, std::string& version);

}  // namespace agent::systeminfo
