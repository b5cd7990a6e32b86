#include "systeminfo/host_os.h"

#include <sys/utsname.h>

#include "util/strings.h"

namespace agent::systeminfo {

void parseOSRelease(std::string_view text, std::string& id, std::string& version) {
  for (std::string_view line : strings::split(text, "\n")) {
    line = strings::trim(line);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = strings::trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "ID") id = std::string(value);
    else if (key == "VERSION_ID") version = std::string(value);
  }
}

namespace {

std::string virtualizationRole(const sysfs::View& v) {
  // Containers first: they may run on a host that is itself a guest.
  if (v.exists("/.dockerenv") || v.exists("/run/.containerenv")) return "guest";
  if (auto cg = v.read("/proc/1/cgroup")) {
    for (const char* mark : {"docker", "lxc", "kubepods", "containerd"}) {
      if (strings::contains(*cg, mark)) return "guest";
    }
  }
  if (v.exists("/proc/xen") || v.exists("/sys/hypervisor/type")) {
    auto caps = v.text("/proc/xen/capabilities").value_or("");
    return strings::contains(caps, "control_d") ? "host" : "guest";
  }
  if (auto cpuinfo = v.read("/proc/cpuinfo")) {
    for (std::string_view line : strings::split(*cpuinfo, "\n")) {
      if (!strings::starts_with(line, "flags")) continue;
      for (auto f : strings::fields(line)) {
        if (f == "hypervisor") return "guest";
      }
      break;
    }
  }
  if (auto modules = v.read("/proc/modules")) {
    for (std::string_view line : strings::split(*modules, "\n")) {
      if (strings::starts_with(line, "kvm ") || strings::starts_with(line, "vboxdrv ")) return "host";
    }
  }
  return {};
}

}  // namespace

Result<HostFacts> readHostFacts(const sysfs::View& v) {
  HostFacts f;
  struct utsname u {};
  if (::uname(&u) == 0) f.KernelArch = u.machine;
  f.VirtualizationRole = virtualizationRole(v);

  auto text = v.read("/etc/os-release");
  if (!text) text = v.read("/usr/lib/os-release");
  if (!text) return fail("cannot read {} or {}", v.path("/etc/os-release"), v.path("/usr/lib/os-release"));
  parseOSRelease(*text, f.Platform, f.PlatformVersion);
  // Debian's os-release carries the major release only; debian_version has the point release.
  if (f.Platform == "debian") {
    if (auto dv = v.text("/etc/debian_version"); dv && !dv->empty() && std::isdigit(static_cast<unsigned char>(dv->front()))) {
      f.PlatformVersion = *dv;
    }
  }
  return f;
}

}  // namespace agent::systeminfo
