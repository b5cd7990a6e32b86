#include "systeminfo/hostdump.h"

#include <set>

#include <fmt/format.h>

#include "util/strings.h"

namespace agent::systeminfo {
namespace {

template <typename T>
void take(Result<T> r, const char* kind, T& into, std::vector<Error>& failures) {
  if (r) into = std::move(*r);
  else failures.push_back(wrap(kind, std::move(r.error())));
}

}  // namespace

DumpOutcome readHostInfo(const DumpOptions& options) {
  DumpOutcome out;
  sysfs::View v(options.root);

  // Only the vendors present on the bus are taken from the database.
  std::set<std::string> vendors;
  if (auto addresses = v.list("/sys/bus/pci/devices")) {
    for (const auto& a : *addresses) {
      if (auto id = v.text("/sys/bus/pci/devices/" + a + "/vendor")) {
        std::string s = strings::to_lower(*id);
        vendors.insert(strings::starts_with(s, "0x") ? s.substr(2) : s);
      }
    }
  }
  std::optional<PCIDatabase> db;
  std::string db_path = options.pci_ids_path;
  if (db_path.empty()) db_path = PCIDatabase::find(options.root).value_or("");
  if (!db_path.empty()) {
    if (auto loaded = PCIDatabase::load(db_path, &vendors)) db = std::move(*loaded);
  }

  auto& info = out.info;
  take(readCPU(v), "cpu", info.CPU, out.failures);
  auto memory = readMemory(v);
  take(memory, "memory", info.Memory, out.failures);
  take(readBlock(v), "block", info.Block, out.failures);
  take(readTopology(v, memory ? &info.Memory : nullptr), "topology", info.Topology, out.failures);
  take(readNet(v, options.ethtool && options.root == "/"), "network", info.Network, out.failures);
  auto pci = readPCI(v, db ? &*db : nullptr);
  if (pci) {
    info.PCI = *pci;
    take(readGPU(v, *pci), "gpu", info.GPU, out.failures);
    take(readAccelerator(*pci), "accelerator", info.Accelerator, out.failures);
  } else {
    Error cause = pci.error();
    out.failures.push_back(wrap("pci", pci.error()));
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
