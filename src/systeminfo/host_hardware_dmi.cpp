// Chassis, BIOS, baseboard and product from the kernel's DMI view. Many
// virtual machines have no DMI tables and serial numbers are readable by root
// only: such facts read "unknown".
#include <cerrno>
#include <cstdlib>

#include "systeminfo/host_hardware.h"

namespace agent::systeminfo {
namespace {

std::string dmi(const sysfs::View& v, const char* name) {
  auto t = v.text(std::string("/sys/class/dmi/id/") + name);
  return t && !t->empty() ? *t : std::string(models::hw::kUnknown);
}

}  // namespace

std::string chassisTypeDescription(int type) {
  // SMBIOS system enclosure types.
  static constexpr const char* kTypes[] = {
      nullptr, "Other", "Unknown", "Desktop", "Low profile desktop", "Pizza box", "Mini tower", "Tower",
      "Portable", "Laptop", "Notebook", "Hand held", "Docking station", "All in one", "Sub notebook",
      "Space-saving", "Lunch box", "Main server chassis", "Expansion chassis", "SubChassis",
      "Bus Expansion chassis", "Peripheral chassis", "RAID chassis", "Rack mount chassis", "Sealed-case PC",
      "Multi-system chassis", "Compact PCI", "Advanced TCA", "Blade", "Blade enclosure", "Tablet",
      "Convertible", "Detachable", "IoT gateway", "Embedded PC", "Mini PC", "Stick PC"};
  if (type <= 0 || type >= static_cast<int>(std::size(kTypes))) return models::hw::kUnknown;
  return kTypes[type];
}

models::hw::Chassis readChassis(const sysfs::View& v) {
  models::hw::Chassis c;
  c.AssetTag = dmi(v, "chassis_asset_tag");
  c.SerialNumber = dmi(v, "chassis_serial");
  auto type = v.text("/sys/class/dmi/id/chassis_type");
  c.Type = type && !type->empty() ? *type : std::string(models::hw::kUnknown);
  c.TypeDescription = models::hw::kUnknown;
  if (type && !type->empty()) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(type->c_str(), &end, 0);
    if (errno == 0 && end != type->c_str() && *end == '\0') c.TypeDescription = chassisTypeDescription(static_cast<int>(n));
  }
  c.Vendor = dmi(v, "chassis_vendor");
  c.Version = dmi(v, "chassis_version");
  return c;
}

models::hw::BIOS readBIOS(const sysfs::View& v) {
  return models::hw::BIOS{dmi(v, "bios_vendor"), dmi(v, "bios_version"), dmi(v, "bios_date")};
}

models::hw::Baseboard readBaseboard(const sysfs::View& v) {
  return models::hw::Baseboard{dmi(v, "board_asset_tag"), dmi(v, "board_serial"), dmi(v, "board_vendor"),
                               dmi(v, "board_version"), dmi(v, "board_name")};
}

models::hw::Product readProduct(const sysfs::View& v) {
  return models::hw::Product{dmi(v, "product_family"), dmi(v, "product_name"),   dmi(v, "sys_vendor"),
                             dmi(v, "product_serial"), dmi(v, "product_uuid"),   dmi(v, "product_sku"),
                             dmi(v, "product_version")};
}

}  // namespace agent::systeminfo
