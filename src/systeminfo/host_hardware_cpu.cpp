// CPU packages, cores and threads, and the NUMA topology with caches.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "systeminfo/host_hardware.h"
#include "util/strings.h"

namespace agent::systeminfo {
namespace {

using models::hw::Cache;
using models::hw::Core;

struct LogicalCPU {
  int64_t id = 0;
  std::string vendor;
  std::string model;
  std::vector<std::string> flags;
  std::optional<int64_t> package;
  std::optional<int64_t> core;
};

std::optional<int64_t> to_int(std::string_view s) {
  s = strings::trim(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// The "processor" blocks of /proc/cpuinfo, in order.
std::vector<LogicalCPU> parseCPUInfo(std::string_view text) {
  std::vector<LogicalCPU> out;
  LogicalCPU cur;
  bool have = false;
  std::string arm_model;  // "Processor" / "model name" lines before the first block on some ARM kernels
  auto flush = [&]() {
    if (have) out.push_back(std::move(cur));
    cur = LogicalCPU{};
    have = false;
  };
  for (std::string_view line : strings::split(text, "\n")) {
    if (strings::trim(line).empty()) {
      flush();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(strings::trim(line.substr(0, colon)));
    std::string_view value = strings::trim(line.substr(colon + 1));
    if (key == "processor") {
      if (auto id = to_int(value)) {
        if (have) flush();
        cur.id = *id;
        have = true;
      }
    } else if (key == "Processor") {
      arm_model = std::string(value);  // older ARM kernels: "Processor : ARMv7 ..."
    } else if (key == "vendor_id" || (key == "CPU implementer" && cur.vendor.empty())) {
      cur.vendor = std::string(value);
    } else if (key == "model name" || (key == "cpu model" && cur.model.empty())) {
      cur.model = std::string(value);
    } else if (key == "flags" || key == "Features") {
      for (auto f : strings::fields(value)) cur.flags.emplace_back(f);
    } else if (key == "physical id") {
      cur.package = to_int(value);
    } else if (key == "core id") {
      cur.core = to_int(value);
    }
  }
  flush();
  for (auto& c : out) {
    if (c.model.empty()) c.model = arm_model.empty() ? std::string(models::hw::kUnknown) : arm_model;
    if (c.vendor.empty()) c.vendor = models::hw::kUnknown;
  }
  return out;
}

// Fills package and core ids from sysfs where the kernel offers them.
void applyTopology(const sysfs::View& v, std::vector<LogicalCPU>& cpus) {
  sysfs::Dir all = v.dir("/sys/devices/system/cpu");
  for (auto& c : cpus) {
    const std::string topo = fmt::format("cpu{}/topology/", c.id);
    if (auto p = all.number(topo + "physical_package_id")) c.package = *p;
    if (auto k = all.number(topo + "core_id")) c.core = *k;
    if (!c.package) c.package = 0;
    if (!c.core) c.core = c.id;
  }
}

Result<std::vector<LogicalCPU>> logicalCPUs(const sysfs::View& v) {
  auto text = v.read("/proc/cpuinfo");
  if (!text) return fail("open {}: cannot read", v.path("/proc/cpuinfo"));
  auto cpus = parseCPUInfo(*text);
  applyTopology(v, cpus);
  return cpus;
}

// Cores (by package and core id) of a set of logical processors.
std::vector<Core> coresOf(const std::vector<const LogicalCPU*>& cpus) {
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> by_core;
  for (const auto* c : cpus) by_core[{*c->package, *c->core}].push_back(c->id);
  std::vector<Core> cores;
  for (auto& [key, lps] : by_core) {
    std::sort(lps.begin(), lps.end());
    Core core;
    core.ID = key.second;
    core.TotalHardwareThreads = static_cast<int64_t>(lps.size());
    core.TotalThreads = core.TotalHardwareThreads;
    core.LogicalProcessors = lps;
    cores.push_back(std::move(core));
  }
  std::sort(cores.begin(), cores.end(), [](const Core& a, const Core& b) {
    return a.LogicalProcessors.front() < b.LogicalProcessors.front();
  });
  return cores;
}

uint64_t parseSize(std::string_view s) {
  s = strings::trim(s);
  uint64_t mult = 1;
  if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) mult = 1024, s.remove_suffix(1);
  else if (!s.empty() && s.back() == 'M') mult = 1024 * 1024, s.remove_suffix(1);
  else if (!s.empty() && s.back() == 'G') mult = 1024ull * 1024 * 1024, s.remove_suffix(1);
  auto n = to_int(s);
  return n && *n > 0 ? static_cast<uint64_t>(*n) * mult : 0;
}

// The distinct caches seen by a set of logical processors.
std::vector<Cache> cachesOf(const sysfs::View& v, const std::vector<int64_t>& lps) {
  std::map<std::tuple<int64_t, std::string, std::vector<int64_t>>, Cache> unique;
  sysfs::Dir all = v.dir("/sys/devices/system/cpu");
  for (int64_t lp : lps) {
    const std::string dir = fmt::format("cpu{}/cache", lp);
    auto entries = all.list(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!strings::starts_with(e, "index")) continue;
      // Its four attributes relative to the index directory: one walk of the path.
      sysfs::Dir index = all.dir(dir + "/" + e);
      Cache c;
      c.Level = index.number("level").value_or(0);
      c.Type = strings::to_lower(index.text("type").value_or("unified"));
      c.SizeBytes = parseSize(index.text("size").value_or(""));
      c.LogicalProcessors = sysfs::parse_cpu_list(index.text("shared_cpu_list").value_or(std::to_string(lp)));
      auto key = std::make_tuple(c.Level, c.Type, c.LogicalProcessors);
      unique.emplace(std::move(key), std::move(c));
    }
  }
  std::vector<Cache> out;
  for (auto& [k, c] : unique) out.push_back(std::move(c));
  std::sort(out.begin(), out.end(), [](const Cache& a, const Cache& b) {
    if (a.Level != b.Level) return a.Level < b.Level;
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.LogicalProcessors < b.LogicalProcessors;
  });
  return out;
}

models::hw::CPU cpuFrom(const std::vector<LogicalCPU>& cpus);
Result<models::hw::Topology> topologyFrom(const sysfs::View& v, const std::vector<LogicalCPU>& cpus,
                                          const models::hw::Memory& global);

}  // namespace

Result<models::hw::CPU> readCPU(const sysfs::View& v) {
  auto cpus = logicalCPUs(v);
  if (!cpus) return std::unexpected(cpus.error());
  return cpuFrom(*cpus);
}

namespace {

models::hw::CPU cpuFrom(const std::vector<LogicalCPU>& cpus) {
  std::map<int64_t, std::vector<const LogicalCPU*>> by_package;
  for (const auto& c : cpus) by_package[*c.package].push_back(&c);

  models::hw::CPU out;
  for (const auto& [package, members] : by_package) {
    models::hw::Processor p;
    p.ID = package;
    p.Vendor = members.front()->vendor;
    p.Model = members.front()->model;
    p.Capabilities = members.front()->flags;
    std::sort(p.Capabilities.begin(), p.Capabilities.end());
    p.Capabilities.erase(std::unique(p.Capabilities.begin(), p.Capabilities.end()), p.Capabilities.end());
    p.Cores = coresOf(members);
    p.TotalCores = static_cast<int64_t>(p.Cores.size());
    p.TotalHardwareThreads = static_cast<int64_t>(members.size());
    p.TotalThreads = p.TotalHardwareThreads;
    out.TotalCores += p.TotalCores;
    out.TotalHardwareThreads += p.TotalHardwareThreads;
    out.Processors.push_back(std::move(p));
  }
  out.TotalThreads = out.TotalHardwareThreads;
  return out;
}

}  // namespace

// Memory of one NUMA node, from its own meminfo and huge page counters.
models::hw::Memory nodeMemory(const sysfs::View& v, const std::string& node_dir, const models::hw::Memory& global) {
  models::hw::Memory m;
  if (auto text = v.read(node_dir + "/meminfo")) {
    for (std::string_view line : strings::split(*text, "\n")) {
      auto f = strings::fields(line);
      // "Node 0 MemTotal:       8123456 kB"
      if (f.size() >= 4 && f[2] == "MemTotal:") {
        if (auto kb = to_int(f[3])) m.TotalUsableBytes = *kb * 1024;
      }
    }
  }
  m.TotalPhysicalBytes = m.TotalUsableBytes;
  m.SupportedPageSizes = global.SupportedPageSizes;
  m.DefaultHugePageSize = global.DefaultHugePageSize;
  if (auto sizes = v.list(node_dir + "/hugepages")) {
    for (const auto& d : *sizes) {
      if (!strings::starts_with(d, "hugepages-") || !strings::ends_with(d, "kB")) continue;
      auto kb = to_int(std::string_view(d).substr(10, d.size() - 12));
      if (!kb || *kb <= 0) continue;
      std::string base = node_dir + "/hugepages/" + d + "/";
      models::hw::HugePageAmounts a;
      a.Total = v.number(base + "nr_hugepages").value_or(0);
      a.Free = v.number(base + "free_hugepages").value_or(0);
      a.Surplus = v.number(base + "surplus_hugepages").value_or(0);
      m.HugePageAmountsBySize[static_cast<uint64_t>(*kb) * 1024] = a;
      m.TotalHugePageBytes += a.Total * *kb * 1024;
    }
  }
  return m;
}

Result<models::hw::Topology> readTopology(const sysfs::View& v, const models::hw::Memory* memory) {
  auto cpus = logicalCPUs(v);
  if (!cpus) return std::unexpected(cpus.error());
  Result<models::hw::Memory> global = memory != nullptr ? Result<models::hw::Memory>(*memory) : readMemory(v);
  if (!global) return std::unexpected(global.error());
  return topologyFrom(v, *cpus, *global);
}

CPUAndTopology readCPUAndTopology(const sysfs::View& v, const models::hw::Memory* memory) {
  CPUAndTopology out;
  auto cpus = logicalCPUs(v);
  if (!cpus) {
    out.cpu = std::unexpected(cpus.error());
    out.topology = std::unexpected(cpus.error());
    return out;
  }
  out.cpu = cpuFrom(*cpus);
  Result<models::hw::Memory> global = memory != nullptr ? Result<models::hw::Memory>(*memory) : readMemory(v);
  if (!global) out.topology = std::unexpected(global.error());
  else out.topology = topologyFrom(v, *cpus, *global);
  return out;
}

namespace {

Result<models::hw::Topology> topologyFrom(const sysfs::View& v, const std::vector<LogicalCPU>& cpu_list,
                                          const models::hw::Memory& global_memory) {
  const std::vector<LogicalCPU>* cpus = &cpu_list;
  const models::hw::Memory* global = &global_memory;
  models::hw::Topology t;
  std::vector<std::string> nodes;
  if (auto entries = v.list("/sys/devices/system/node")) {
    for (const auto& e : *entries) {
      if (e.size() > 4 && strings::starts_with(e, "node") && to_int(std::string_view(e).substr(4))) nodes.push_back(e);
    }
  } else if (v.exists("/sys/devices/system/node")) {
    return fail("{}", entries.error().message());
  }

  auto node_of = [&](const std::vector<int64_t>& lps) {
    std::vector<const LogicalCPU*> members;
    for (const auto& c : *cpus) {
      if (std::binary_search(lps.begin(), lps.end(), c.id)) members.push_back(&c);
    }
    return members;
  };

  if (nodes.empty()) {
    // No NUMA view: one node holding every processor and all memory.
    models::hw::Node n;
    std::vector<const LogicalCPU*> all;
    std::vector<int64_t> lps;
    for (const auto& c : *cpus) all.push_back(&c), lps.push_back(c.id);
    std::sort(lps.begin(), lps.end());
    n.Cores = coresOf(all);
    n.Caches = cachesOf(v, lps);
    n.Distances = {10};
    n.NodeMemory = *global;
    n.NodeMemory.Modules.clear();
    t.Nodes.push_back(std::move(n));
    t.Architecture = "smp";
    return t;
  }

  for (const auto& name : nodes) {
    std::string dir = "/sys/devices/system/node/" + name;
    models::hw::Node n;
    n.ID = *to_int(std::string_view(name).substr(4));
    auto lps = sysfs::parse_cpu_list(v.text(dir + "/cpulist").value_or(""));
    n.Cores = coresOf(node_of(lps));
    n.Caches = cachesOf(v, lps);
    const std::string distances = v.text(dir + "/distance").value_or("");
    for (auto d : strings::fields(distances)) {
      if (auto x = to_int(d)) n.Distances.push_back(*x);
    }
    n.NodeMemory = nodeMemory(v, dir, *global);
    t.Nodes.push_back(std::move(n));
  }
  t.Architecture = t.Nodes.size() > 1 ? "numa" : "smp";
  return t;
}

}  // namespace

}  // namespace agent::systeminfo
