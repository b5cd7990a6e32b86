#pragma once
// Reader of the PCI ID database (the pci.ids text file that pciutils and
// Debian's pci.ids package ship): vendors with their products and subsystems,
// and device classes with subclasses and programming interfaces.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/system_info.h"
#include "util/error.h"

namespace agent::systeminfo {

class PCIDatabase {
 public:
  // Parses the text of a pci.ids file. Lines the reader does not know (other
  // sections, malformed ids) are skipped; parsing never fails.
  // With `vendors`, only those vendors' entries are kept (classes always are).
  static PCIDatabase parse(std::string_view text, const std::set<std::string>* vendors = nullptr);
  // Reads and parses a file.
  static Result<PCIDatabase> load(const std::string& path, const std::set<std::string>* vendors = nullptr);
  // The first existing database among the usual places below `root`.
  static std::optional<std::string> find(const std::string& root = "/");

  struct VendorEntry {
    std::string name;
    std::shared_ptr<const std::vector<models::hw::PCIProduct>> products;
  };

  // Ids are lower-case hexadecimal without prefix ("10de", "2330", "03").
  const VendorEntry* vendor(const std::string& id) const;
  const models::hw::PCIProduct* product(const std::string& vendor_id, const std::string& product_id) const;
  const models::hw::PCIClass* device_class(const std::string& id) const;

  size_t vendor_count() const { return vendors_.size(); }
  size_t class_count() const { return classes_.size(); }

 private:
  std::map<std::string, VendorEntry> vendors_;
  std::map<std::string, models::hw::PCIClass> classes_;
};

}  // namespace agent::systeminfo
