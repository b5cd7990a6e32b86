// PCI devices named from the PCI ID database, DRM graphics cards and accelerators.
#include <fmt/format.h>

#include "systeminfo/host_hardware.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::systeminfo {
namespace {

using models::hw::PCIDevice;
constexpr const char* kUnknownPCI = models::hw::kUnknown;

// "0x10de\n" -> "10de" (lower case, `digits` wide, from the right).
std::string hexId(const std::optional<std::string>& text, size_t digits) {
  if (!text) return std::string(digits, '0');
  std::string s = strings::to_lower(*text);
  if (strings::starts_with(s, "0x")) s = s.substr(2);
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(digits, '0');
  }
  if (s.size() > digits) s = s.substr(s.size() - digits);
  while (s.size() < digits) s.insert(s.begin(), '0');
  return s;
}

bool endsInPCIAddress(std::string_view s) {
  return s.size() >= 12 && s[s.size() - 8] == ':' && s[s.size() - 5] == ':' && s[s.size() - 2] == '.';
}

std::string linkBase(const sysfs::Dir& d, const char* rel) {
  auto target = d.link(rel);
  return target ? fs::base_name(*target) : std::string();
}

// What sysfs says of one function; nullopt when the address is not there.
std::optional<PCIFunction> readFunction(const sysfs::View& v, const std::string& address) {
  const std::string dir = "/sys/bus/pci/devices/" + address;
  sysfs::Dir d = v.dir(dir);
  // A name that is there but no directory (a dangling link) still counts, with nothing readable.
  if (!d.ok() && !v.exists(dir)) return std::nullopt;
  PCIFunction f;
  f.Address = address;
  std::optional<std::string> real = d.ok() ? v.real_path(d) : v.resolved_link(dir);
  if (!real && d.ok()) real = v.resolved_link(dir);
  if (real) {
    std::string parent = fs::base_name(fs::dir_name(*real));
    if (endsInPCIAddress(parent)) f.ParentAddress = parent;
  }
  f.VendorText = d.text("vendor");
  f.VendorID = hexId(f.VendorText, 4);
  f.ProductID = hexId(d.text("device"), 4);
  f.SubsystemVendorID = hexId(d.text("subsystem_vendor"), 4);
  f.SubsystemID = hexId(d.text("subsystem_device"), 4);
  f.ClassCode = hexId(d.text("class"), 6);
  f.Revision = d.text("revision").value_or("0x00");
  if (auto node = d.number("numa_node"); node && *node >= 0) f.NodeID = *node;
  f.Driver = linkBase(d, "driver");
  f.IOMMUGroup = linkBase(d, "iommu_group");
  return f;
}

}  // namespace

PCIDevice namePCIFunction(const PCIFunction& f, const PCIDatabase* db) {
  PCIDevice d;
  d.Address = f.Address;
  d.ParentAddress = f.ParentAddress;
  const std::string& vendor_id = f.VendorID;
  const std::string& sub_vendor = f.SubsystemVendorID;
  const std::string& sub_device = f.SubsystemID;
  const std::string& class_code = f.ClassCode;
  d.Revision = f.Revision;

  d.Vendor.ID = vendor_id;
  d.Vendor.Name = kUnknownPCI;
  if (db != nullptr) {
    if (const auto* entry = db->vendor(vendor_id)) {
      d.Vendor.Name = entry->name;
      d.Vendor.Products = entry->products;
    }
  }

  const models::hw::PCIProduct* product = db != nullptr ? db->product(vendor_id, f.ProductID) : nullptr;
  if (product != nullptr) d.Product = *product;
  else d.Product = models::hw::PCIProduct{vendor_id, f.ProductID, kUnknownPCI, {}};

  d.Subsystem = models::hw::PCIProduct{sub_vendor, sub_device, kUnknownPCI, {}};
  if (product != nullptr) {
    for (const auto& s : product->Subsystems) {
      if (s.VendorID == sub_vendor && s.ID == sub_device) d.Subsystem = s;
    }
  }

  std::string cls = class_code.substr(0, 2), sub = class_code.substr(2, 2), pif = class_code.substr(4, 2);
  const models::hw::PCIClass* c = db != nullptr ? db->device_class(cls) : nullptr;
  if (c != nullptr) d.Class = *c;
  else d.Class = models::hw::PCIClass{cls, kUnknownPCI, {}};
  d.Subclass = models::hw::PCISubclass{sub, kUnknownPCI, {}};
  d.ProgrammingInterface = models::hw::PCIProgrammingInterface{pif, kUnknownPCI};
  for (const auto& s : d.Class.Subclasses) {
    if (s.ID != sub) continue;
    d.Subclass = s;
    for (const auto& p : s.ProgrammingInterfaces) {
      if (p.ID == pif) d.ProgrammingInterface = p;
    }
  }

  d.NodeID = f.NodeID;
  d.Driver = f.Driver;
  d.IOMMUGroup = f.IOMMUGroup;
  return d;
}

std::optional<PCIDevice> readPCIDevice(const sysfs::View& v, const PCIDatabase* db, const std::string& address) {
  auto f = readFunction(v, address);
  if (!f) return std::nullopt;
  return namePCIFunction(*f, db);
}

Result<std::vector<PCIFunction>> readPCIFunctions(const sysfs::View& v) {
  std::vector<PCIFunction> out;
  auto addresses = v.list("/sys/bus/pci/devices");
  if (!addresses) {
    if (!v.exists("/sys/bus/pci/devices")) return out;  // no PCI bus (some virtual machines)
    return std::unexpected(addresses.error());
  }
  for (const auto& a : *addresses) {
    if (auto f = readFunction(v, a)) out.push_back(std::move(*f));
  }
  return out;
}

models::hw::PCI namePCI(const std::vector<PCIFunction>& functions, const PCIDatabase* db) {
  models::hw::PCI out;
  out.Devices.reserve(functions.size());
  for (const auto& f : functions) out.Devices.push_back(namePCIFunction(f, db));
  return out;
}

Result<models::hw::PCI> readPCI(const sysfs::View& v, const PCIDatabase* db) {
  auto functions = readPCIFunctions(v);
  if (!functions) return std::unexpected(functions.error());
  return namePCI(*functions, db);
}

Result<models::hw::GPU> readGPU(const sysfs::View& v, const models::hw::PCI& pci) {
  models::hw::GPU out;
  auto entries = v.list("/sys/class/drm");
  if (!entries) {
    if (!v.exists("/sys/class/drm")) return out;
    return std::unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    // card0, card1, ... (not the connectors such as card0-DP-1)
    if (e.size() <= 4 || !strings::starts_with(e, "card")) continue;
    std::string_view num = std::string_view(e).substr(4);
    if (num.size() > 6 || num.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto dev = v.resolved_link("/sys/class/drm/" + e + "/device");
    if (!dev) continue;
    models::hw::GraphicsCard card;
    card.Address = fs::base_name(*dev);
    card.Index = std::stoll(std::string(num));
    for (const auto& d : pci.Devices) {
      if (d.Address == card.Address) {
        card.DeviceInfo = d;
        card.NodeID = d.NodeID;
      }
    }
    out.GraphicsCards.push_back(std::move(card));
  }
  return out;
}

Result<models::hw::Accelerator> readAccelerator(const models::hw::PCI& pci) {
  models::hw::Accelerator out;
  for (const auto& d : pci.Devices) {
    // Processing accelerators, co-processors and 3D controllers (data-centre GPUs).
    const std::string cs = d.Class.ID + d.Subclass.ID;
    if (d.Class.ID == "12" || cs == "0b40" || cs == "0302") {
      out.Devices.push_back(models::hw::AcceleratorDevice{d.Address, d});
    }
  }
  return out;
}

}  // namespace agent::systeminfo
