#include "models/system_info.h"

#include <fmt/format.h>

#include "util/format.h"

namespace agent::models {
namespace {

// Adds a text member unless it is empty.
void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Adds an integer member unless it is zero.
void put_int(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

template <typename T, typename F>
Json list(const std::vector<T>& items, F&& each) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

template <typename T>
Json plain_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hardware dump.
namespace hw {
namespace {

Json core_json(const Core& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["total_hardware_threads"] = c.TotalHardwareThreads;
  j["total_threads"] = c.TotalThreads;
  j["logical_processors"] = plain_list(c.LogicalProcessors);
  return j;
}

Json cpu_json(const CPU& v) {
  Json j = Json::object();
  j["total_cores"] = v.TotalCores;
  j["total_hardware_threads"] = v.TotalHardwareThreads;
  j["total_threads"] = v.TotalThreads;
  j["processors"] = list(v.Processors, [](const Processor& p) {
    Json pj = Json::object();
    pj["id"] = p.ID;
    pj["total_cores"] = p.TotalCores;
    pj["total_hardware_threads"] = p.TotalHardwareThreads;
    pj["total_threads"] = p.TotalThreads;
    pj["vendor"] = p.Vendor;
    pj["model"] = p.Model;
    pj["capabilities"] = plain_list(p.Capabilities);
    pj["cores"] = list(p.Cores, core_json);
    return pj;
  });
  return j;
}

Json memory_json(const Memory& v) {
  Json j = Json::object();
  j["total_physical_bytes"] = v.TotalPhysicalBytes;
  j["total_usable_bytes"] = v.TotalUsableBytes;
  j["supported_page_sizes"] = plain_list(v.SupportedPageSizes);
  j["default_huge_page_size"] = v.DefaultHugePageSize;
  j["total_huge_page_bytes"] = v.TotalHugePageBytes;
  Json by_size = Json::object();
  for (const auto& [size, a] : v.HugePageAmountsBySize) {
    Json aj = Json::object();
    aj["total"] = a.Total;
    aj["free"] = a.Free;
    aj["surplus"] = a.Surplus;
    aj["reserved"] = a.Reserved;
    by_size[std::to_string(size)] = std::move(aj);
  }
  j["huge_page_amounts_by_size"] = std::move(by_size);
  j["modules"] = list(v.Modules, [](const MemoryModule& m) {
    Json mj = Json::object();
    mj["label"] = m.Label;
    mj["location"] = m.Location;
    mj["serial_number"] = m.SerialNumber;
    mj["size_bytes"] = m.SizeBytes;
    mj["vendor"] = m.Vendor;
    return mj;
  });
  return j;
}

Json block_json(const Block& v) {
  Json j = Json::object();
  j["total_size_bytes"] = v.TotalSizeBytes;
  j["disks"] = list(v.Disks, [](const Disk& d) {
    Json dj = Json::object();
    dj["name"] = d.Name;
    dj["size_bytes"] = d.SizeBytes;
    dj["physical_block_size_bytes"] = d.PhysicalBlockSizeBytes;
    dj["drive_type"] = d.DriveType;
    dj["removable"] = d.Removable;
    dj["storage_controller"] = d.StorageController;
    dj["bus_path"] = d.BusPath;
    dj["vendor"] = d.Vendor;
    dj["model"] = d.Model;
    dj["serial_number"] = d.SerialNumber;
    dj["wwn"] = d.WWN;
    dj["wwnNoExtension"] = d.WWNNoExtension;
    dj["partitions"] = list(d.Partitions, [](const Partition& p) {
      Json pj = Json::object();
      pj["name"] = p.Name;
      pj["label"] = p.Label;
      pj["mount_point"] = p.MountPoint;
      pj["size_bytes"] = p.SizeBytes;
      pj["type"] = p.Type;
      pj["read_only"] = p.ReadOnly;
      pj["uuid"] = p.UUID;
      pj["filesystem_label"] = p.FilesystemLabel;
      return pj;
    });
    return dj;
  });
  return j;
}

Json topology_json(const Topology& v) {
  Json j = Json::object();
  j["architecture"] = v.Architecture;
  j["nodes"] = list(v.Nodes, [](const Node& n) {
    Json nj = Json::object();
    nj["id"] = n.ID;
    nj["cores"] = list(n.Cores, core_json);
    nj["caches"] = list(n.Caches, [](const Cache& c) {
      Json cj = Json::object();
      cj["level"] = c.Level;
      cj["type"] = c.Type;
      cj["size_bytes"] = c.SizeBytes;
      cj["logical_processors"] = plain_list(c.LogicalProcessors);
      return cj;
    });
    nj["distances"] = plain_list(n.Distances);
    nj["memory"] = memory_json(n.NodeMemory);
    return nj;
  });
  return j;
}

Json net_json(const Net& v) {
  Json j = Json::object();
  j["nics"] = list(v.NICs, [](const NIC& n) {
    Json nj = Json::object();
    nj["name"] = n.Name;
    nj["mac_address"] = n.MACAddress;
    nj["is_virtual"] = n.IsVirtual;
    nj["capabilities"] = list(n.Capabilities, [](const NICCapability& c) {
      Json cj = Json::object();
      cj["name"] = c.Name;
      cj["is_enabled"] = c.IsEnabled;
      cj["can_enable"] = c.CanEnable;
      return cj;
    });
    if (n.PCIAddress) nj["pci_address"] = *n.PCIAddress;
    nj["speed"] = n.Speed;
    nj["duplex"] = n.Duplex;
    auto put_list = [&nj](const char* key, const std::vector<std::string>& v) {
      if (!v.empty()) nj[key] = plain_list(v);
    };
    put_list("supported_link_modes", n.SupportedLinkModes);
    put_list("supported_ports", n.SupportedPorts);
    put_list("supported_fec_modes", n.SupportedFECModes);
    put_list("advertised_link_modes", n.AdvertisedLinkModes);
    put_list("advertised_fec_modes", n.AdvertisedFECModes);
    return nj;
  });
  return j;
}

// The hot path of the dump's JSON (a big vendor has thousands of products):
// members are appended without the lookup operator[] makes.
Json product_json(const PCIProduct& p) {
  Json j(Json::value_t::object);
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(j.get_ref<Json::object_t&>());
  members.reserve(4);
  members.emplace_back("vendor_id", p.VendorID);
  members.emplace_back("id", p.ID);
  members.emplace_back("name", p.Name);
  members.emplace_back("subsystems", list(p.Subsystems, product_json));
  return j;
}

Json prog_if_json(const PCIProgrammingInterface& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  return j;
}

Json subclass_json(const PCISubclass& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["programming_interfaces"] = list(s.ProgrammingInterfaces, prog_if_json);
  return j;
}

Json chassis_json(const Chassis& v) {
  Json j = Json::object();
  j["asset_tag"] = v.AssetTag;
  j["serial_number"] = v.SerialNumber;
  j["type"] = v.Type;
  j["type_description"] = v.TypeDescription;
  j["vendor"] = v.Vendor;
  j["version"] = v.Version;
  return j;
}

Json bios_json(const BIOS& v) {
  Json j = Json::object();
  j["vendor"] = v.Vendor;
  j["version"] = v.Version;
  j["date"] = v.Date;
  return j;
}

Json baseboard_json(const Baseboard& v) {
  Json j = Json::object();
  j["asset_tag"] = v.AssetTag;
  j["serial_number"] = v.SerialNumber;
  j["vendor"] = v.Vendor;
  j["version"] = v.Version;
  j["product"] = v.Product;
  return j;
}

Json product_info_json(const Product& v) {
  Json j = Json::object();
  j["family"] = v.Family;
  j["name"] = v.Name;
  j["vendor"] = v.Vendor;
  j["serial_number"] = v.SerialNumber;
  j["uuid"] = v.UUID;
  j["sku"] = v.SKU;
  j["version"] = v.Version;
  return j;
}

}  // namespace
}  // namespace hw

namespace {

// A vendor's product list is the same for every device of that vendor: it is
// encoded once per record and copied.
using ProductsCache = std::map<const void*, Json>;

Json device_json(const hw::PCIDevice& d, ProductsCache* cache) {
  Json j = Json::object();
  j["address"] = d.Address;
  j["parent_address"] = d.ParentAddress;
  Json vendor = Json::object();
  vendor["id"] = d.Vendor.ID;
  vendor["name"] = d.Vendor.Name;
  if (!d.Vendor.Products) {
    vendor["products"] = Json::array();
  } else if (cache == nullptr) {
    vendor["products"] = list(*d.Vendor.Products, hw::product_json);
  } else {
    auto [it, fresh] = cache->try_emplace(d.Vendor.Products.get());
    if (fresh) it->second = list(*d.Vendor.Products, hw::product_json);
    vendor["products"] = it->second;
  }
  j["vendor"] = std::move(vendor);
  j["product"] = hw::product_json(d.Product);
  j["revision"] = d.Revision;
  j["subsystem"] = hw::product_json(d.Subsystem);
  Json cls = Json::object();
  cls["id"] = d.Class.ID;
  cls["name"] = d.Class.Name;
  cls["subclasses"] = list(d.Class.Subclasses, hw::subclass_json);
  j["class"] = std::move(cls);
  j["subclass"] = hw::subclass_json(d.Subclass);
  j["programming_interface"] = hw::prog_if_json(d.ProgrammingInterface);
  if (d.NodeID) j["node"] = *d.NodeID;
  j["driver"] = d.Driver;
  j["iommu_group"] = d.IOMMUGroup;
  return j;
}

}  // namespace

Json to_json(const hw::PCIDevice& d) { return device_json(d, nullptr); }

Json to_json(const HostInfo& v) {
  ProductsCache cache;
  Json j = Json::object();
  j["cpu_info"] = hw::cpu_json(v.CPU);
  j["memory_info"] = hw::memory_json(v.Memory);
  j["block_info"] = hw::block_json(v.Block);
  j["topology_info"] = hw::topology_json(v.Topology);
  j["network_info"] = hw::net_json(v.Network);
  Json pci = Json::object();
  pci["Devices"] = list(v.PCI.Devices, [&cache](const hw::PCIDevice& d) { return device_json(d, &cache); });
  j["pci_info"] = std::move(pci);
  Json gpu = Json::object();
  gpu["cards"] = list(v.GPU.GraphicsCards, [&cache](const hw::GraphicsCard& c) {
    Json cj = Json::object();
    cj["address"] = c.Address;
    cj["index"] = c.Index;
    cj["pci"] = c.DeviceInfo ? device_json(*c.DeviceInfo, &cache) : Json(nullptr);
    if (c.NodeID) cj["node"] = *c.NodeID;
    return cj;
  });
  j["gpu_info"] = std::move(gpu);
  Json acc = Json::object();
  acc["devices"] = list(v.Accelerator.Devices, [&cache](const hw::AcceleratorDevice& d) {
    Json dj = Json::object();
    dj["address"] = d.Address;
    dj["pci_device"] = d.Device ? device_json(*d.Device, &cache) : Json(nullptr);
    return dj;
  });
  j["accelerator_info"] = std::move(acc);
  j["chassis_info"] = hw::chassis_json(v.Chassis);
  j["bios_info"] = hw::bios_json(v.BIOS);
  j["baseboard_info"] = hw::baseboard_json(v.Baseboard);
  j["product_info"] = hw::product_info_json(v.Product);
  return j;
}

// ---------------------------------------------------------------------------
// Inventory records.

Json to_json(const CPUInfo& v) {
  Json j = Json::object();
  j["cpu_count"] = v.CPUCount;
  j["arch"] = v.Arch;
  j["os"] = v.OS;
  put_text(j, "virtualization", v.Virtualization);
  put_text(j, "chassis", v.Chassis);
  put_text(j, "hardware_vendor", v.HardwareVendor);
  put_text(j, "hardware_model", v.HardwareModel);
  put_text(j, "processor_brand", v.ProcessorBrand);
  return j;
}

Json to_json(const RAMInfo& v) {
  Json j = Json::object();
  j["total_memory"] = v.TotalMemory;
  put_text(j, "physical_memory", v.PhysicalMemory);
  put_text(j, "free_memory", v.FreeMemory);
  put_int(j, "memory_module_count", v.MemoryModuleCount);
  put_text(j, "memory_module_type", v.MemoryModuleType);
  put_text(j, "memory_module_speed", v.MemoryModuleSpeed);
  return j;
}

Json to_json(const DiskInfo& v) {
  Json j = Json::object();
  put_text(j, "name", v.Name);
  put_text(j, "model", v.Model);
  // The flag is kept as lsblk printed it; only an absent flag is left out.
  if (const bool* b = std::get_if<bool>(&v.Rota)) j["rota"] = *b;
  if (const std::string* s = std::get_if<std::string>(&v.Rota)) j["rota"] = *s;
  put_text(j, "size", v.Size);
  put_text(j, "type", v.Type);
  if (!v.MountPoints.empty()) j["mountpoints"] = plain_list(v.MountPoints);
  if (!v.Children.empty()) j["children"] = list(v.Children, [](const DiskInfo& c) { return to_json(c); });
  put_text(j, "read_speed", v.ReadSpeed);
  put_text(j, "write_speed", v.WriteSpeed);
  return j;
}

Json to_json(const NetworkInfo& v) {
  Json j = Json::object();
  j["download_speed_mbps"] = v.DownloadSpeedMbps;
  j["upload_speed_mbps"] = v.UploadSpeedMbps;
  j["open_ports"] = v.OpenPorts;
  j["machine_ip"] = v.MachineIP;
  return j;
}

Json to_json(const GPUInfo& v) {
  Json j = Json::object();
  put_text(j, "gpu_id", v.GPUID);
  put_text(j, "free_memory", v.FreeMemory);
  j["name"] = v.GPUName;
  put_text(j, "total_memory", v.TotalMemory);
  put_text(j, "temperature", v.Temperature);
  j["driver_version"] = v.DriverVersion;
  Json pci = Json::object();
  put_text(pci, "generation_max", v.PCIInfo.GenerationMax);
  put_text(pci, "generation_current", v.PCIInfo.GenerationCurrent);
  put_text(pci, "link_width_max", v.PCIInfo.LinkWidthMax);
  put_text(pci, "link_width_current", v.PCIInfo.LinkWidthCurrent);
  j["pci_info"] = std::move(pci);
  put_text(j, "accelerator_runtime_version", v.AcceleratorRuntimeVersion);
  put_text(j, "accelerator_compute_runtime_version", v.AcceleratorComputeRuntimeVersion);
  put_text(j, "accelerator_toolkit_version", v.AcceleratorToolkitVersion);
  put_text(j, "mig_enabled", v.MIGEnabled);
  put_int(j, "mig_devices", v.MIGDevices);
  put_int(j, "accelerator_compute_unit_count", v.AcceleratorComputeUnitCount);
  put_text(j, "vbios_version", v.VBIOSVersion);
  put_text(j, "firmware_version", v.FirmwareVersion);
  put_int(j, "power_draw_w", v.PowerDrawW);
  put_int(j, "power_limit_w", v.PowerLimitW);
  put_int(j, "default_power_limit_w", v.DefaultPowerLimitW);
  put_text(j, "ecc_current", v.ECCCurrent);
  put_text(j, "ecc_pending", v.ECCPending);
  put_int(j, "retired_pages_sbe", v.RetiredPagesSBE);
  put_int(j, "retired_pages_dbe", v.RetiredPagesDBE);
  put_int(j, "bad_pages_count", v.BadPagesCount);
  put_text(j, "hw_thermal_slowdown", v.HWThermalSlowdown);
  put_text(j, "sw_thermal_slowdown", v.SWThermalSlowdown);
  put_text(j, "reliability_voltage", v.ReliabilityVoltage);
  put_int(j, "clocks_sm_mhz", v.ClocksSMMHz);
  put_int(j, "clocks_mem_mhz", v.ClocksMemMHz);
  put_int(j, "clocks_default_sm_mhz", v.ClocksDefaultSMMHz);
  put_int(j, "clocks_default_mem_mhz", v.ClocksDefaultMemMHz);
  put_text(j, "compute_mode", v.ComputeMode);
  put_text(j, "accelerator_blas_version", v.AcceleratorBLASVersion);
  put_text(j, "accelerator_dnn_version", v.AcceleratorDNNVersion);
  put_text(j, "nccl_version", v.NCCLVersion);
  put_text(j, "cutlass_version", v.CUTLASSVersion);
  put_text(j, "accelerator_composable_kernel_ver", v.AcceleratorComposableKernelVer);
  put_text(j, "lib_compute_runtime_version", v.LibComputeRuntimeVersion);
  put_text(j, "lib_driver_version", v.LibDriverVersion);
  put_text(j, "lib_blas_version", v.LibBLASVersion);
  put_text(j, "lib_dnn_version", v.LibDNNVersion);
  put_text(j, "lib_coll_version", v.LibCollVersion);
  put_text(j, "torch_version", v.TorchVersion);
  put_text(j, "torch_compute_version", v.TorchComputeVersion);
  put_text(j, "torch_build_config", v.TorchBuildConfig);
  return j;
}

Json to_json(const SystemInfo& v) {
  Json j = Json::object();
  j["machine_uuid"] = v.MachineUUID;
  j["config_id"] = v.ConfigID;
  put_text(j, "location", v.Location);
  put_text(j, "gpu_vendor", v.GPUVendor);
  j["gpu_count"] = v.GPUCount;
  if (v.GPUs) {
    j["gpu_info"] = list(*v.GPUs, [](const GPUInfo& g) { return to_json(g); });
  } else {
    j["gpu_info"] = nullptr;
  }
  j["cpu_info"] = to_json(v.CPU);
  j["ram_info"] = to_json(v.RAM);
  if (v.Disks) {
    j["disk_info"] = list(*v.Disks, [](const DiskInfo& d) { return to_json(d); });
  } else {
    j["disk_info"] = nullptr;
  }
  j["network_info"] = to_json(v.Network);
  j["host_info"] = to_json(v.Host);
  return j;
}

// ---------------------------------------------------------------------------
// "%+v" texts.

std::string describe(const GPUInfo& v) {
  auto n = [](int64_t x) { return std::to_string(x); };
  std::string pci = fmtx::record({{"GenerationMax", v.PCIInfo.GenerationMax},
                                  {"GenerationCurrent", v.PCIInfo.GenerationCurrent},
                                  {"LinkWidthMax", v.PCIInfo.LinkWidthMax},
                                  {"LinkWidthCurrent", v.PCIInfo.LinkWidthCurrent}});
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

std::string describe(const RAMInfo& v) {
  return fmtx::record({{"TotalMemory", v.TotalMemory},
                       {"PhysicalMemory", v.PhysicalMemory},
                       {"FreeMemory", v.FreeMemory},
                       {"MemoryModuleCount", std::to_string(v.MemoryModuleCount)},
                       {"MemoryModuleType", v.MemoryModuleType},
                       {"MemoryModuleSpeed", v.MemoryModuleSpeed}});
}

std::string describe(const DiskInfo& v) {
  std::string rota = "<nil>";
  if (const bool* b = std::get_if<bool>(&v.Rota)) rota = *b ? "true" : "false";
  if (const std::string* s = std::get_if<std::string>(&v.Rota)) rota = *s;
  std::vector<std::string> children;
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
