#include "systeminfo/host_hardware.h"

#include <set>

#include <fmt/format.h>

#include "util/strings.h"


namespace agent::systeminfo {
namespace {

template <typename T>
void take(Result<T>& r, const char* kind, T& into, std::vector<Error>& failures) {
  if (r) into = std::move(*r);
  else failures.push_back(wrap(kind, r.error()));
}

template <typename T>
void take(Result<T>&& r, const char* kind, T& into, std::vector<Error>& failures) {
  take(r, kind, into, failures);
}

}  // namespace

DumpOutcome readHostInfo(const DumpOptions& options) {
  DumpOutcome out;
  sysfs::View v(options.root);

  // The bus is read first: only the vendors present on it are taken from the database.
  auto functions = readPCIFunctions(v);
  std::set<std::string> vendors;
  if (functions) {
    for (const auto& f : *functions) {
      if (!f.VendorText) continue;
      std::string s = strings::to_lower(*f.VendorText);
      vendors.insert(strings::starts_with(s, "0x") ? s.substr(2) : s);
    }
  }
  std::optional<PCIDatabase> db;
  std::string db_path = options.pci_ids_path;
  if (db_path.empty()) db_path = PCIDatabase::find(options.root).value_or("");
  if (!db_path.empty()) {
    if (auto loaded = PCIDatabase::load(db_path, &vendors)) db = std::move(*loaded);
  }

  auto& info = out.info;
  auto memory = readMemory(v);
  // The processors are read once for both parts.
  auto cpu_topology = readCPUAndTopology(v, memory ? &*memory : nullptr);
  take(cpu_topology.cpu, "cpu", info.CPU, out.failures);
  take(memory, "memory", info.Memory, out.failures);
  take(readBlock(v), "block", info.Block, out.failures);
  take(cpu_topology.topology, "topology", info.Topology, out.failures);
  take(readNet(v, options.ethtool && options.root == "/"), "network", info.Network, out.failures);
  if (functions) {
    info.PCI = namePCI(*functions, db ? &*db : nullptr);
    take(readGPU(v, info.PCI), "gpu", info.GPU, out.failures);
    take(readAccelerator(info.PCI), "accelerator", info.Accelerator, out.failures);
  } else {
    Error cause = functions.error();
    out.failures.push_back(wrap("pci", functions.error()));
    out.failures.push_back(wrap("gpu", cause));
    out.failures.push_back(wrap("accelerator", cause));
  }
  info.Chassis = readChassis(v);
  info.BIOS = readBIOS(v);
  info.Baseboard = readBaseboard(v);
  info.Product = readProduct(v);
  return out;
}

}  // namespace agent::systeminfo
