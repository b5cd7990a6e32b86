// Block devices: disks with drive type and storage controller, and their partitions.
#include <map>

#include "systeminfo/host_hardware.h"
#include "util/strings.h"

namespace agent::systeminfo {
namespace {

using models::hw::Disk;
using models::hw::Partition;
constexpr const char* kUnknown = models::hw::kUnknown;

// udev's database entry of a block device ("E:KEY=value" lines), when udev runs.
std::map<std::string, std::string> udevProperties(const sysfs::View& v, const std::string& sys_dir) {
  std::map<std::string, std::string> out;
  auto dev = v.text(sys_dir + "/dev");
  if (!dev) return out;
  auto text = v.read("/run/udev/data/b" + *dev);
  if (!text) return out;
  for (std::string_view line : strings::split(*text, "\n")) {
    if (!strings::starts_with(line, "E:")) continue;
    line.remove_prefix(2);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::string prop(const std::map<std::string, std::string>& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() || it->second.empty() ? std::string(kUnknown) : it->second;
}

struct Mount {
  std::string point;
  std::string fstype;
  bool read_only = false;
};

// "/dev/<name>" -> its first mount, from the mount table.
std::map<std::string, Mount> mountsByDevice(const sysfs::View& v) {
  std::map<std::string, Mount> out;
  auto text = v.read("/proc/self/mounts");
  if (!text) text = v.read("/proc/mounts");
  if (!text) return out;
  for (std::string_view line : strings::split(*text, "\n")) {
    auto f = strings::fields(line);
    if (f.size() < 4 || !strings::starts_with(f[0], "/dev/")) continue;
    Mount m;
    // The mount table escapes blanks as \040.
    std::string point(f[1]);
    for (size_t i; (i = point.find("\\040")) != std::string::npos;) point.replace(i, 4, " ");
    m.point = point;
    m.fstype = std::string(f[2]);
    for (auto opt : strings::split(f[3], ",")) {
      if (opt == "ro") m.read_only = true;
    }
    out.emplace(std::string(f[0]), std::move(m));
  }
  return out;
}

// Drive type and storage controller from the kernel's device name.
void classify(const std::string& name, bool rotational, Disk& d) {
  auto has = [&](const char* prefix) { return strings::starts_with(name, prefix); };
  std::string type = rotational ? "hdd" : "ssd";
  std::string controller = kUnknown;
  if (has("nvme")) controller = "nvme", type = "ssd";
  else if (has("sr")) controller = "scsi", type = "odd";
  else if (has("sd")) controller = "scsi";
  else if (has("hd")) controller = "ide";
  else if (has("vd") || has("xvd")) controller = "virtio";
  else if (has("mmcblk")) controller = "mmc", type = "ssd";
  else if (has("fd")) type = "fdd";
  else if (has("loop")) controller = "loop", type = "virtual";
  else if (has("zram") || has("ram") || has("dm-") || has("md") || has("nbd")) type = "virtual";
  d.DriveType = type;
  d.StorageController = controller;
}

}  // namespace

Result<models::hw::Block> readBlock(const sysfs::View& v) {
  models::hw::Block out;
  auto names = v.list("/sys/block");
  if (!names) {
    if (!v.exists("/sys/block")) return out;  // no block view at all: nothing to list
    return std::unexpected(names.error());
  }
  auto mounts = mountsByDevice(v);
  for (const auto& name : *names) {
    std::string dir = "/sys/block/" + name;
    uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, v.number(dir + "/size").value_or(0))) * 512;
    // As lsblk: RAM disks and unused loop devices are not listed.
    if (strings::starts_with(name, "ram")) continue;
    if (strings::starts_with(name, "loop") && size == 0) continue;

    Disk d;
    d.Name = name;
    d.SizeBytes = size;
    d.PhysicalBlockSizeBytes = static_cast<uint64_t>(std::max<int64_t>(0, v.number(dir + "/queue/physical_block_size").value_or(0)));
    classify(name, v.number(dir + "/queue/rotational").value_or(0) == 1, d);
    d.Removable = v.number(dir + "/removable").value_or(0) == 1;
    auto udev = udevProperties(v, dir);
    auto dev_text = [&](const char* file) {
      auto t = v.text(dir + "/device/" + file);
      return t && !t->empty() ? *t : std::string(kUnknown);
    };
    d.Vendor = dev_text("vendor");
    d.Model = dev_text("model");
    if (d.Model == kUnknown) d.Model = prop(udev, "ID_MODEL");
    d.SerialNumber = dev_text("serial");
    if (d.SerialNumber == kUnknown) d.SerialNumber = prop(udev, "ID_SERIAL_SHORT");
    d.WWN = prop(udev, "ID_WWN_WITH_EXTENSION");
    d.WWNNoExtension = prop(udev, "ID_WWN");
    if (d.WWN == kUnknown) d.WWN = dev_text("wwid");
    d.BusPath = prop(udev, "ID_PATH");

    // Partitions are directories: the attribute files beside them need no look.
    if (auto children = v.list_dirs(dir)) {
      for (const auto& child : *children) {
        std::string pdir = dir + "/" + child;
        if (!v.exists(pdir + "/partition")) continue;
        Partition p;
        p.Name = child;
        p.SizeBytes = static_cast<uint64_t>(std::max<int64_t>(0, v.number(pdir + "/size").value_or(0))) * 512;
        p.ReadOnly = v.number(pdir + "/ro").value_or(0) == 1;
        auto pudev = udevProperties(v, pdir);
        p.Label = prop(pudev, "ID_PART_ENTRY_NAME");
        p.UUID = prop(pudev, "ID_PART_ENTRY_UUID");
        p.FilesystemLabel = prop(pudev, "ID_FS_LABEL");
        p.Type = prop(pudev, "ID_FS_TYPE");
        if (auto it = mounts.find("/dev/" + child); it != mounts.end()) {
          p.MountPoint = it->second.point;
          p.Type = it->second.fstype;
          p.ReadOnly = p.ReadOnly || it->second.read_only;
        }
        d.Partitions.push_back(std::move(p));
      }
    }
    out.TotalSizeBytes += d.SizeBytes;
    out.Disks.push_back(std::move(d));
  }
  return out;
}

}  // namespace agent::systeminfo
