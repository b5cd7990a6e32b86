#include "systeminfo/hostdump.h"

#include <fmt/format.h>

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

  std::optional<PCIDatabase> db;
  std::string db_path = options.pci_ids_path;
  if (db_path.empty()) db_path = PCIDatabase::find(options.root).value_or("");
  if (!db_path.empty()) {
    if (auto loaded = PCIDatabase::load(db_path)) db = std::move(*loaded);
  }

  auto& info = out.info;
  take(readCPU(v), "cpu", info.CPU, out.failures);
  take(readMemory(v), "memory", info.Memory, out.failures);
  take(readBlock(v), "block", info.Block, out.failures);
  take(readTopology(v), "topology", info.Topology, out.failures);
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
