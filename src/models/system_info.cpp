/*
 * Renders what is known about a machine in two forms, JSON and a one-record text for people. The
 * hardware dump is streamed straight into a string by DumpWriter, which encode() sets up for a
 * whole host or a single PCI device; the Json conversions of those two types parse that same text,
 * so there is one layout to maintain. The smaller inventory records build a Json object key by
 * key, and SystemInfo nests them. The describe() functions print struct field names instead of
 * JSON keys and leave no field out.
 */
#include "models/system_info.h"

#include <fmt/format.h>

#include "util/format.h"

namespace agent::models {
// ---------------------------------------------------------------------------
// Hardware dump. Its JSON is written as text: with the vendors' product lists
// from the PCI ID database it runs to megabytes on a big server, and a value
// tree of it would cost many times the text.
namespace hw {
namespace {

// Walks a hardware record depth first and emits it through one json::Writer. Helpers that take a
// record write just a value, so the caller must write the key first, and each begin must be
// matched by its end before the next sibling key. One instance serves one output, because
// products_ holds offsets into that output.
class DumpWriter {
 public:
  explicit DumpWriter(json::Writer& w) : w_(w) {}

  // Writes the root object. The first five sections are left to helpers that open and close their
  // own object; the later ones are opened and closed here, which is why the last two end_object
  // calls follow each other: one for product_info, one for the root.
  void host(const HostInfo& v) {
    w_.begin_object();
    w_.key("cpu_info");
    cpu(v.CPU);
    w_.key("memory_info");
    memory(v.Memory);
    w_.key("block_info");
    block(v.Block);
    w_.key("topology_info");
    topology(v.Topology);
    w_.key("network_info");
    net(v.Network);
    w_.key("pci_info").begin_object().key("Devices");
    // PCI devices come before the GPU and accelerator sections. When those later sections point to
    // a vendor list already met here, products() copies it instead of walking it again.
    list(v.PCI.Devices, [this](const PCIDevice& d) { device(d); });
    w_.end_object();
    w_.key("gpu_info").begin_object().key("cards");
    list(v.GPU.GraphicsCards, [this](const GraphicsCard& c) {
      w_.begin_object();
      text("address", c.Address);
      w_.key("index").number(c.Index);
      w_.key("pci");
      // The key is already out, so a value has to follow: a card without device details gets null,
      // whereas an unset node further down drops its key as well.
      if (c.DeviceInfo) {
        device(*c.DeviceInfo);
      } else {
        w_.null();
      }
      if (c.NodeID) w_.key("node").number(*c.NodeID);
      w_.end_object();
    });
    w_.end_object();
    w_.key("accelerator_info").begin_object().key("devices");
    list(v.Accelerator.Devices, [this](const AcceleratorDevice& d) {
      w_.begin_object();
      text("address", d.Address);
      w_.key("pci_device");
      // Same rule as for graphics cards: the key stays and a missing device is written as null.
      if (d.Device) {
        device(*d.Device);
      } else {
        w_.null();
      }
      w_.end_object();
    });
    w_.end_object();
    w_.key("chassis_info").begin_object();
    // Key and field are paired by hand, and the order of the pairs is the order in the output.
    members({{"asset_tag", &v.Chassis.AssetTag},
           {"serial_number", &v.Chassis.SerialNumber},
           {"type", &v.Chassis.Type},
           {"type_description", &v.Chassis.TypeDescription},
           {"vendor", &v.Chassis.Vendor},
           {"version", &v.Chassis.Version}});
    w_.end_object();
    w_.key("bios_info").begin_object();
    members({{"vendor", &v.BIOS.Vendor}, {"version", &v.BIOS.Version}, {"date", &v.BIOS.Date}});
    w_.end_object();
    w_.key("baseboard_info").begin_object();
    members({{"asset_tag", &v.Baseboard.AssetTag},
           {"serial_number", &v.Baseboard.SerialNumber},
           {"vendor", &v.Baseboard.Vendor},
           {"version", &v.Baseboard.Version},
           {"product", &v.Baseboard.Product}});
    w_.end_object();
    w_.key("product_info").begin_object();
    members({{"family", &v.Product.Family},
           {"name", &v.Product.Name},
           {"vendor", &v.Product.Vendor},
           {"serial_number", &v.Product.SerialNumber},
           {"uuid", &v.Product.UUID},
           {"sku", &v.Product.SKU},
           {"version", &v.Product.Version}});
    w_.end_object();
    w_.end_object();
  }

  // Writes one PCI device as a complete value. It is public because encode() also uses it on its
  // own, where the device is the root of the output rather than an element of a list.
  void device(const PCIDevice& d) {
    w_.begin_object();
    text("address", d.Address);
    text("parent_address", d.ParentAddress);
    w_.key("vendor").begin_object();
    text("id", d.Vendor.ID);
    text("name", d.Vendor.Name);
    w_.key("products");
    // The vendor object carries the vendor's whole product list, not just the product of this
    // device, and this is what makes the dump large.
    products(d.Vendor);
    w_.end_object();
    w_.key("product");
    product(d.Product);
    text("revision", d.Revision);
    w_.key("subsystem");
    product(d.Subsystem);
    w_.key("class").begin_object();
    text("id", d.Class.ID);
    text("name", d.Class.Name);
    w_.key("subclasses");
    list(d.Class.Subclasses, [this](const PCISubclass& s) { subclass(s); });
    w_.end_object();
    w_.key("subclass");
    subclass(d.Subclass);
    w_.key("programming_interface");
    prog_if(d.ProgrammingInterface);
    // An unset node leaves the key out; it is not written as null or 0, so node 0 stays distinct
    // from an unknown node.
    if (d.NodeID) w_.key("node").number(*d.NodeID);
    text("driver", d.Driver);
    text("iommu_group", d.IOMMUGroup);
    w_.end_object();
  }

  // An upper bound of the text the dump's product lists take, so the output
  // is sized once (pages of it that stay unused are never touched).
  static size_t estimate(const HostInfo& v) {
    // Counts one for each product and one for each of its direct subsystems; a vendor without a
    // list counts zero. Three products with two subsystems each give 3 * (1 + 2) = 9.
    auto nodes = [](const PCIVendor& vendor) {
      size_t n = 0;
      if (vendor.Products) {
        for (const auto& p : *vendor.Products) n += 1 + p.Subsystems.size();
      }
      return n;
    };
    size_t total = 0;
    // The count is added per device even when devices share a list, since a copied list takes up
    // room in the output again.
    for (const auto& d : v.PCI.Devices) total += nodes(d.Vendor);
    for (const auto& c : v.GPU.GraphicsCards) {
      if (c.DeviceInfo) total += nodes(c.DeviceInfo->Vendor);
    }
    for (const auto& a : v.Accelerator.Devices) {
      if (a.Device) total += nodes(a.Device->Vendor);
    }
    // Allows 192 bytes for each counted entry. Two devices whose vendor lists count 9 each give 18
    // * 192 = 3456 bytes.
    return total * 192;
  }

 private:
  // A vendor's product list is the same for each of its devices: it is
  // written once and later copied from the output.
  void products(const PCIVendor& vendor) {
    // A vendor with no list gets an empty array, the same text as an empty list. Returning early
    // also keeps the null pointer from being dereferenced or used as a key in products_.
    if (!vendor.Products) {
      w_.begin_array().end_array();
      return;
    }
    // The lookup goes by the address of the list, not its content: two equal lists held in
    // separate objects are each written out once.
    auto it = products_.find(vendor.Products.get());
    if (it != products_.end()) {
      w_.repeat(it->second.first, it->second.second);
      return;
    }
    // The start is taken after the caller has written the key and before the array opens, so the
    // key is not part of the range. If the output is 1000 long here and 1450 after the list, the
    // stored pair is (1000, 450).
    size_t start = w_.size();
    list(*vendor.Products, [this](const PCIProduct& p) { product(p); });
    // The entry can only be stored now, as the length is known once the array is closed. Offsets
    // are kept rather than pointers because the output string may move its buffer as it grows.
    products_.emplace(vendor.Products.get(), std::pair(start, w_.size() - start));
  }

  // Writes a vector as an array and leaves the form of an element to the callback, which must emit
  // exactly one value per call. An empty vector becomes an empty array.
  template <typename T, typename F>
  void list(const std::vector<T>& items, F&& each) {
    w_.begin_array();
    for (const auto& item : items) each(item);
    w_.end_array();
  }
  void string_list(const std::vector<std::string>& items) {
    list(items, [this](const std::string& s) { w_.string(s); });
  }
  template <typename T>
  void numbers(const std::vector<T>& items) {
    list(items, [this](T n) { w_.number(n); });
  }
  // Writes the key even when the string is empty, so in the dump an unknown text shows up as ""
  // and not as a missing key.
  void text(std::string_view key, const std::string& v) { w_.key(key).string(v); }
  // Takes pointers so that the strings are not copied into the list; they have to stay alive only
  // until the call returns.
  void members(std::initializer_list<std::pair<std::string_view, const std::string*>> members) {
    for (const auto& [key, v] : members) text(key, *v);
  }

  // Shared by the processor list and the topology nodes, so a change here alters both places in
  // the dump.
  void core(const Core& c) {
    w_.begin_object();
    w_.key("id").number(c.ID);
    w_.key("total_hardware_threads").number(c.TotalHardwareThreads);
    w_.key("total_threads").number(c.TotalThreads);
    w_.key("logical_processors");
    numbers(c.LogicalProcessors);
    w_.end_object();
  }

  void cpu(const CPU& v) {
    w_.begin_object();
    w_.key("total_cores").number(v.TotalCores);
    w_.key("total_hardware_threads").number(v.TotalHardwareThreads);
    w_.key("total_threads").number(v.TotalThreads);
    w_.key("processors");
    list(v.Processors, [this](const Processor& p) {
      w_.begin_object();
      w_.key("id").number(p.ID);
      w_.key("total_cores").number(p.TotalCores);
      w_.key("total_hardware_threads").number(p.TotalHardwareThreads);
      w_.key("total_threads").number(p.TotalThreads);
      text("vendor", p.Vendor);
      text("model", p.Model);
      w_.key("capabilities");
      string_list(p.Capabilities);
      w_.key("cores");
      list(p.Cores, [this](const Core& c) { core(c); });
      w_.end_object();
    });
    w_.end_object();
  }

  // Used for the host's memory and again for the memory of each topology node, so both have the
  // same keys.
  void memory(const Memory& v) {
    w_.begin_object();
    w_.key("total_physical_bytes").number(v.TotalPhysicalBytes);
    w_.key("total_usable_bytes").number(v.TotalUsableBytes);
    w_.key("supported_page_sizes");
    numbers(v.SupportedPageSizes);
    w_.key("default_huge_page_size").number(v.DefaultHugePageSize);
    w_.key("total_huge_page_bytes").number(v.TotalHugePageBytes);
    w_.key("huge_page_amounts_by_size").begin_object();
    // Object keys in JSON must be strings, so the page size is turned into decimal text: a size of
    // 2097152 becomes the key "2097152". Entries follow the iteration order of the container.
    for (const auto& [size, a] : v.HugePageAmountsBySize) {
      w_.key(std::to_string(size)).begin_object();
      w_.key("total").number(a.Total);
      w_.key("free").number(a.Free);
      w_.key("surplus").number(a.Surplus);
      w_.key("reserved").number(a.Reserved);
      w_.end_object();
    }
    w_.end_object();
    w_.key("modules");
    list(v.Modules, [this](const MemoryModule& m) {
      w_.begin_object();
      text("label", m.Label);
      text("location", m.Location);
      text("serial_number", m.SerialNumber);
      w_.key("size_bytes").number(m.SizeBytes);
      text("vendor", m.Vendor);
      w_.end_object();
    });
    w_.end_object();
  }

  // Disks nest their partitions. Strings are written in groups through members(), and the groups
  // are broken up where a number or a flag has to sit between them to keep the key order.
  void block(const Block& v) {
    w_.begin_object();
    w_.key("total_size_bytes").number(v.TotalSizeBytes);
    w_.key("disks");
    list(v.Disks, [this](const Disk& d) {
      w_.begin_object();
      text("name", d.Name);
      w_.key("size_bytes").number(d.SizeBytes);
      w_.key("physical_block_size_bytes").number(d.PhysicalBlockSizeBytes);
      text("drive_type", d.DriveType);
      w_.key("removable").boolean(d.Removable);
      members({{"storage_controller", &d.StorageController},
             {"bus_path", &d.BusPath},
             {"vendor", &d.Vendor},
             {"model", &d.Model},
             {"serial_number", &d.SerialNumber},
             {"wwn", &d.WWN},
             {"wwnNoExtension", &d.WWNNoExtension}});
      w_.key("partitions");
      list(d.Partitions, [this](const Partition& p) {
        w_.begin_object();
        members({{"name", &p.Name}, {"label", &p.Label}, {"mount_point", &p.MountPoint}});
        w_.key("size_bytes").number(p.SizeBytes);
        text("type", p.Type);
        w_.key("read_only").boolean(p.ReadOnly);
        members({{"uuid", &p.UUID}, {"filesystem_label", &p.FilesystemLabel}});
        w_.end_object();
      });
      w_.end_object();
    });
    w_.end_object();
  }

  void topology(const Topology& v) {
    w_.begin_object();
    text("architecture", v.Architecture);
    w_.key("nodes");
    list(v.Nodes, [this](const Node& n) {
      w_.begin_object();
      w_.key("id").number(n.ID);
      w_.key("cores");
      list(n.Cores, [this](const Core& c) { core(c); });
      w_.key("caches");
      list(n.Caches, [this](const Cache& c) {
        w_.begin_object();
        w_.key("level").number(c.Level);
        text("type", c.Type);
        w_.key("size_bytes").number(c.SizeBytes);
        w_.key("logical_processors");
        numbers(c.LogicalProcessors);
        w_.end_object();
      });
      w_.key("distances");
      numbers(n.Distances);
      w_.key("memory");
      // The node's memory is a full memory object, nested under a key of the same name as this
      // section's last field.
      memory(n.NodeMemory);
      w_.end_object();
    });
    w_.end_object();
  }

  void net(const Net& v) {
    w_.begin_object();
    w_.key("nics");
    list(v.NICs, [this](const NIC& n) {
      w_.begin_object();
      text("name", n.Name);
      text("mac_address", n.MACAddress);
      w_.key("is_virtual").boolean(n.IsVirtual);
      w_.key("capabilities");
      list(n.Capabilities, [this](const NICCapability& c) {
        w_.begin_object();
        text("name", c.Name);
        w_.key("is_enabled").boolean(c.IsEnabled);
        w_.key("can_enable").boolean(c.CanEnable);
        w_.end_object();
      });
      // The address is optional and its key is dropped when unset, unlike the plain strings around
      // it, which are written even when empty.
      if (n.PCIAddress) text("pci_address", *n.PCIAddress);
      text("speed", n.Speed);
      text("duplex", n.Duplex);
      auto put_list = [this](std::string_view key, const std::vector<std::string>& v) {
        // The test comes before the key is written, because a key without a value would break the
        // JSON. These lists vanish when empty, while "capabilities" above is still written as an
        // empty array.
        if (v.empty()) return;
        w_.key(key);
        string_list(v);
      };
      put_list("supported_link_modes", n.SupportedLinkModes);
      put_list("supported_ports", n.SupportedPorts);
      put_list("supported_fec_modes", n.SupportedFECModes);
      put_list("advertised_link_modes", n.AdvertisedLinkModes);
      put_list("advertised_fec_modes", n.AdvertisedFECModes);
      w_.end_object();
    });
    w_.end_object();
  }

  // Calls itself for the subsystems, which have the same type as products. The recursion ends at
  // an entry whose own list is empty, and such an entry still carries "subsystems" as an empty
  // array.
  void product(const PCIProduct& p) {
    w_.begin_object();
    members({{"vendor_id", &p.VendorID}, {"id", &p.ID}, {"name", &p.Name}});
    w_.key("subsystems");
    list(p.Subsystems, [this](const PCIProduct& s) { product(s); });
    w_.end_object();
  }

  void prog_if(const PCIProgrammingInterface& p) {
    w_.begin_object();
    members({{"id", &p.ID}, {"name", &p.Name}});
    w_.end_object();
  }

  // Serves both the device's own subclass and the entries listed under its class, so the two look
  // alike.
  void subclass(const PCISubclass& s) {
    w_.begin_object();
    members({{"id", &s.ID}, {"name", &s.Name}});
    w_.key("programming_interfaces");
    list(s.ProgrammingInterfaces, [this](const PCIProgrammingInterface& p) { prog_if(p); });
    w_.end_object();
  }

  // Held by reference: the writer and the string behind it must outlive this object.
  json::Writer& w_;
  // The keys are addresses of product lists, so an entry means something only while the dumped
  // record is alive and unchanged.
  std::map<const void*, std::pair<size_t, size_t>> products_;  // offset and length in the output
};

}  // namespace
}  // namespace hw

std::string encode(const HostInfo& v) {
  std::string out;
  json::Writer w(out);
  // Adds 64 KiB for everything besides the product lists, so a host without any vendor list still
  // starts with 65536 bytes. With the 3456 bytes of the example above, 68992 are reserved.
  out.reserve(hw::DumpWriter::estimate(v) + 65536);
  hw::DumpWriter(w).host(v);
  return out;
}

// No size is reserved for a single device; the string grows as needed, which the stored offsets
// tolerate.
std::string encode(const hw::PCIDevice& d) {
  std::string out;
  json::Writer w(out);
  hw::DumpWriter(w).device(d);
  return out;
}

// The text encoder above is the one definition of these forms.
namespace hw {
// Placed in hw, the namespace of PCIDevice, so that argument-dependent lookup finds it when a
// device is assigned to a Json.
void to_json(Json& j, const PCIDevice& d) { j = Json::parse(encode(d)); }
}  // namespace hw
// Costs the text and the value tree together, and product lists repeated in the text become
// separate copies in the tree. Callers that need just the text should use encode().
void to_json(Json& j, const HostInfo& v) { j = Json::parse(encode(v)); }

// ---------------------------------------------------------------------------
// Inventory records.

void to_json(Json& j, const CPUInfo& v) {
  // Direct assignments put the key in the object whatever the value, while fields passed to
  // json::omitEmpty may be missing, so readers must cope with their absence. The records below
  // follow the same split.
  j = Json::object();
  j["cpu_count"] = v.CPUCount;
  j["arch"] = v.Arch;
  j["os"] = v.OS;
  json::omitEmpty(j, "virtualization", v.Virtualization);
  json::omitEmpty(j, "chassis", v.Chassis);
  json::omitEmpty(j, "hardware_vendor", v.HardwareVendor);
  json::omitEmpty(j, "hardware_model", v.HardwareModel);
  json::omitEmpty(j, "processor_brand", v.ProcessorBrand);
}

void to_json(Json& j, const RAMInfo& v) {
  j = Json::object();
  j["total_memory"] = v.TotalMemory;
  json::omitEmpty(j, "physical_memory", v.PhysicalMemory);
  json::omitEmpty(j, "free_memory", v.FreeMemory);
  json::omitEmpty(j, "memory_module_count", v.MemoryModuleCount);
  json::omitEmpty(j, "memory_module_type", v.MemoryModuleType);
  json::omitEmpty(j, "memory_module_speed", v.MemoryModuleSpeed);
}

void to_json(Json& j, const DiskInfo& v) {
  j = Json::object();
  json::omitEmpty(j, "name", v.Name);
  json::omitEmpty(j, "model", v.Model);
  // The flag is kept as lsblk printed it; only an absent flag is left out.
  if (const bool* b = std::get_if<bool>(&v.Rota)) j["rota"] = *b;
  // At most one of the two checks matches, and the type is preserved: the string "1" stays a
  // string and is not turned into true. A false flag or an empty string is still written.
  if (const std::string* s = std::get_if<std::string>(&v.Rota)) j["rota"] = *s;
  json::omitEmpty(j, "size", v.Size);
  json::omitEmpty(j, "type", v.Type);
  json::omitEmpty(j, "mountpoints", v.MountPoints);
  // Children are disk records themselves and are encoded by this same function, level by level.
  json::omitEmpty(j, "children", v.Children);
  json::omitEmpty(j, "read_speed", v.ReadSpeed);
  json::omitEmpty(j, "write_speed", v.WriteSpeed);
}

void to_json(Json& j, const NetworkInfo& v) {
  // All four keys are present in every record, so a speed of 0 shows up as 0.
  j = Json::object();
  j["download_speed_mbps"] = v.DownloadSpeedMbps;
  j["upload_speed_mbps"] = v.UploadSpeedMbps;
  j["open_ports"] = v.OpenPorts;
  j["machine_ip"] = v.MachineIP;
}

void to_json(Json& j, const GPUInfo& v) {
  j = Json::object();
  json::omitEmpty(j, "gpu_id", v.GPUID);
  json::omitEmpty(j, "free_memory", v.FreeMemory);
  j["name"] = v.GPUName;
  json::omitEmpty(j, "total_memory", v.TotalMemory);
  json::omitEmpty(j, "temperature", v.Temperature);
  j["driver_version"] = v.DriverVersion;
  // Built as an object of its own and attached even if no link value was added, so "pci_info" is
  // always there, possibly as an empty object.
  Json pci = Json::object();
  json::omitEmpty(pci, "generation_max", v.PCIInfo.GenerationMax);
  json::omitEmpty(pci, "generation_current", v.PCIInfo.GenerationCurrent);
  json::omitEmpty(pci, "link_width_max", v.PCIInfo.LinkWidthMax);
  json::omitEmpty(pci, "link_width_current", v.PCIInfo.LinkWidthCurrent);
  // Attached at this point to keep the key between "driver_version" and the runtime versions; pci
  // is not used after the move.
  j["pci_info"] = std::move(pci);
  json::omitEmpty(j, "accelerator_runtime_version", v.AcceleratorRuntimeVersion);
  json::omitEmpty(j, "accelerator_compute_runtime_version", v.AcceleratorComputeRuntimeVersion);
  json::omitEmpty(j, "accelerator_toolkit_version", v.AcceleratorToolkitVersion);
  json::omitEmpty(j, "mig_enabled", v.MIGEnabled);
  json::omitEmpty(j, "mig_devices", v.MIGDevices);
  json::omitEmpty(j, "accelerator_compute_unit_count", v.AcceleratorComputeUnitCount);
  json::omitEmpty(j, "vbios_version", v.VBIOSVersion);
  json::omitEmpty(j, "firmware_version", v.FirmwareVersion);
  json::omitEmpty(j, "power_draw_w", v.PowerDrawW);
  json::omitEmpty(j, "power_limit_w", v.PowerLimitW);
  json::omitEmpty(j, "default_power_limit_w", v.DefaultPowerLimitW);
  json::omitEmpty(j, "ecc_current", v.ECCCurrent);
  json::omitEmpty(j, "ecc_pending", v.ECCPending);
  json::omitEmpty(j, "retired_pages_sbe", v.RetiredPagesSBE);
  json::omitEmpty(j, "retired_pages_dbe", v.RetiredPagesDBE);
  json::omitEmpty(j, "bad_pages_count", v.BadPagesCount);
  json::omitEmpty(j, "hw_thermal_slowdown", v.HWThermalSlowdown);
  json::omitEmpty(j, "sw_thermal_slowdown", v.SWThermalSlowdown);
  json::omitEmpty(j, "reliability_voltage", v.ReliabilityVoltage);
  json::omitEmpty(j, "clocks_sm_mhz", v.ClocksSMMHz);
  json::omitEmpty(j, "clocks_mem_mhz", v.ClocksMemMHz);
  json::omitEmpty(j, "clocks_default_sm_mhz", v.ClocksDefaultSMMHz);
  json::omitEmpty(j, "clocks_default_mem_mhz", v.ClocksDefaultMemMHz);
  json::omitEmpty(j, "compute_mode", v.ComputeMode);
  json::omitEmpty(j, "accelerator_blas_version", v.AcceleratorBLASVersion);
  json::omitEmpty(j, "accelerator_dnn_version", v.AcceleratorDNNVersion);
  json::omitEmpty(j, "nccl_version", v.NCCLVersion);
  json::omitEmpty(j, "cutlass_version", v.CUTLASSVersion);
  json::omitEmpty(j, "accelerator_composable_kernel_ver", v.AcceleratorComposableKernelVer);
  json::omitEmpty(j, "lib_compute_runtime_version", v.LibComputeRuntimeVersion);
  json::omitEmpty(j, "lib_driver_version", v.LibDriverVersion);
  json::omitEmpty(j, "lib_blas_version", v.LibBLASVersion);
  json::omitEmpty(j, "lib_dnn_version", v.LibDNNVersion);
  json::omitEmpty(j, "lib_coll_version", v.LibCollVersion);
  json::omitEmpty(j, "torch_version", v.TorchVersion);
  json::omitEmpty(j, "torch_compute_version", v.TorchComputeVersion);
  json::omitEmpty(j, "torch_build_config", v.TorchBuildConfig);
}

void to_json(Json& j, const SystemInfo& v) {
  // Nested records are converted by their own overloads, so a changed key there also changes this
  // record. Only the location and the GPU vendor may be missing at this level.
  j = Json::object();
  j["machine_uuid"] = v.MachineUUID;
  j["config_id"] = v.ConfigID;
  json::omitEmpty(j, "location", v.Location);
  json::omitEmpty(j, "gpu_vendor", v.GPUVendor);
  j["gpu_count"] = v.GPUCount;
  j["gpu_info"] = v.GPUs;
  j["cpu_info"] = v.CPU;
  j["ram_info"] = v.RAM;
  j["disk_info"] = v.Disks;
  j["network_info"] = v.Network;
  j["host_info"] = v.Host;
}

// ---------------------------------------------------------------------------
// "%+v" texts.

std::string describe(const GPUInfo& v) {
  // The record takes text for its values, so counts are converted first; a count of 0 prints as 0.
  auto n = [](int64_t x) { return std::to_string(x); };
  // Rendered first, then passed on as a single value, so the link data appears as a record inside
  // the record.
  std::string pci = fmtx::record({{"GenerationMax", v.PCIInfo.GenerationMax},
                                  {"GenerationCurrent", v.PCIInfo.GenerationCurrent},
                                  {"LinkWidthMax", v.PCIInfo.LinkWidthMax},
                                  {"LinkWidthCurrent", v.PCIInfo.LinkWidthCurrent}});
  // Labels are the struct's field names, not the JSON keys. A new GPU field has to be added here
  // as well as in to_json, since nothing links the two lists.
  return fmtx::record({{"GPUID", v.GPUID},
                       {"FreeMemory", v.FreeMemory},
                       {"GPUName", v.GPUName},
                       {"TotalMemory", v.TotalMemory},
                       {"Temperature", v.Temperature},
                       {"DriverVersion", v.DriverVersion},
                       {"PCIInfo", pci},
                       {"AcceleratorRuntimeVersion", v.AcceleratorRuntimeVersion},
                       {"AcceleratorComputeRuntimeVersion", v.AcceleratorComputeRuntimeVersion},
                       {"AcceleratorToolkitVersion", v.AcceleratorToolkitVersion},
                       {"MIGEnabled", v.MIGEnabled},
                       {"MIGDevices", n(v.MIGDevices)},
                       {"AcceleratorComputeUnitCount", n(v.AcceleratorComputeUnitCount)},
                       {"VBIOSVersion", v.VBIOSVersion},
                       {"FirmwareVersion", v.FirmwareVersion},
                       {"PowerDrawW", n(v.PowerDrawW)},
                       {"PowerLimitW", n(v.PowerLimitW)},
                       {"DefaultPowerLimitW", n(v.DefaultPowerLimitW)},
                       {"ECCCurrent", v.ECCCurrent},
                       {"ECCPending", v.ECCPending},
                       {"RetiredPagesSBE", n(v.RetiredPagesSBE)},
                       {"RetiredPagesDBE", n(v.RetiredPagesDBE)},
                       {"BadPagesCount", n(v.BadPagesCount)},
                       {"HWThermalSlowdown", v.HWThermalSlowdown},
                       {"SWThermalSlowdown", v.SWThermalSlowdown},
                       {"ReliabilityVoltage", v.ReliabilityVoltage},
                       {"ClocksSMMHz", n(v.ClocksSMMHz)},
                       {"ClocksMemMHz", n(v.ClocksMemMHz)},
                       {"ClocksDefaultSMMHz", n(v.ClocksDefaultSMMHz)},
                       {"ClocksDefaultMemMHz", n(v.ClocksDefaultMemMHz)},
                       {"ComputeMode", v.ComputeMode},
                       {"AcceleratorBLASVersion", v.AcceleratorBLASVersion},
                       {"AcceleratorDNNVersion", v.AcceleratorDNNVersion},
                       {"NCCLVersion", v.NCCLVersion},
                       {"CUTLASSVersion", v.CUTLASSVersion},
                       {"AcceleratorComposableKernelVer", v.AcceleratorComposableKernelVer},
                       {"LibComputeRuntimeVersion", v.LibComputeRuntimeVersion},
                       {"LibDriverVersion", v.LibDriverVersion},
                       {"LibBLASVersion", v.LibBLASVersion},
                       {"LibDNNVersion", v.LibDNNVersion},
                       {"LibCollVersion", v.LibCollVersion},
                       {"TorchVersion", v.TorchVersion},
                       {"TorchComputeVersion", v.TorchComputeVersion},
                       {"TorchBuildConfig", v.TorchBuildConfig}});
}

// The module count is the one field converted from a number; the others are passed on as they are.
std::string describe(const RAMInfo& v) {
  return fmtx::record({{"TotalMemory", v.TotalMemory},
                       {"PhysicalMemory", v.PhysicalMemory},
                       {"FreeMemory", v.FreeMemory},
                       {"MemoryModuleCount", std::to_string(v.MemoryModuleCount)},
                       {"MemoryModuleType", v.MemoryModuleType},
                       {"MemoryModuleSpeed", v.MemoryModuleSpeed}});
}

std::string describe(const DiskInfo& v) {
  // The default stays when the flag holds neither a bool nor a string. A bool true and the string
  // "true" look the same in this text, though the JSON form keeps them apart.
  std::string rota = "<nil>";
  if (const bool* b = std::get_if<bool>(&v.Rota)) rota = *b ? "true" : "false";
  if (const std::string* s = std::get_if<std::string>(&v.Rota)) rota = *s;
  std::vector<std::string> children;
  // Each child is rendered in full by a recursive call before the parent's record is put together,
  // so the nesting of the text follows the nesting of the disks.
  for (const auto& c : v.Children) children.push_back(describe(c));
  return fmtx::record({{"Name", v.Name},
                       {"Model", v.Model},
                       {"Rota", rota},
                       {"Size", v.Size},
                       {"Type", v.Type},
                       {"MountPoints", fmtx::list(v.MountPoints)},
                       {"Children", fmtx::list(children)},
                       {"ReadSpeed", v.ReadSpeed},
                       {"WriteSpeed", v.WriteSpeed}});
}

}  // namespace agent::models
