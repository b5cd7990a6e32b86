// Memory: totals, huge pages and memory modules.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "systeminfo/host_hardware.h"
#include "util/strings.h"

namespace agent::systeminfo {
namespace {

std::optional<int64_t> kb_value(std::string_view line) {
  // "MemTotal:       24683548 kB"
  auto f = strings::fields(line);
  if (f.size() < 2) return std::nullopt;
  int64_t v = 0;
  for (char c : f[1]) {
    if (c < '0' || c > '9' || v > (int64_t{1} << 50)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Online memory blocks of the kernel's memory hot-plug view, in bytes.
std::optional<int64_t> onlineBlockBytes(const sysfs::View& v) {
  sysfs::Dir memory = v.dir("/sys/devices/system/memory");
  auto bs = memory.text("block_size_bytes");
  auto entries = memory.list();
  if (!bs || !entries) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long block = std::strtoull(bs->c_str(), &end, 16);
  if (errno != 0 || end == bs->c_str() || block == 0) return std::nullopt;
  int64_t total = 0;
  for (const auto& e : *entries) {
    if (!strings::starts_with(e, "memory") || e.size() == 6) continue;
    if (memory.text(e + "/online").value_or("") == "1") {
      total += static_cast<int64_t>(block);
    }
  }
  return total > 0 ? std::optional<int64_t>(total) : std::nullopt;
}

// A string of an SMBIOS structure by its 1-based number; "" for 0 or out of range.
std::string smbiosString(std::string_view raw, size_t formatted_len, uint8_t index) {
  if (index == 0 || formatted_len >= raw.size()) return {};
  size_t pos = formatted_len;
  for (uint8_t i = 1; pos < raw.size(); ++i) {
    size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) end = raw.size();
    if (end == pos) return {};  // the double NUL that ends the string set
    if (i == index) return std::string(strings::trim(raw.substr(pos, end - pos)));
    pos = end + 1;
  }
  return {};
}

std::string orUnknown(std::string s) { return s.empty() ? std::string(models::hw::kUnknown) : s; }

}  // namespace

// Decodes one SMBIOS type 17 (memory device) structure; nullopt for an empty
// slot or a structure too short to hold the size.
std::optional<models::hw::MemoryModule> parseSMBIOSMemoryDevice(std::string_view raw) {
  if (raw.size() < 0x19 || static_cast<uint8_t>(raw[0]) != 17) return std::nullopt;
  size_t len = static_cast<uint8_t>(raw[1]);
  if (len < 0x19 || len > raw.size()) return std::nullopt;
  auto u8 = [&](size_t off) { return static_cast<uint8_t>(raw[off]); };
  auto u16 = [&](size_t off) { return static_cast<uint16_t>(u8(off) | (u8(off + 1) << 8)); };
  uint16_t size = u16(0x0C);
  if (size == 0 || size == 0xFFFF) return std::nullopt;
  int64_t bytes = 0;
  if (size == 0x7FFF && len >= 0x20) {
    uint32_t ext = static_cast<uint32_t>(u16(0x1C)) | (static_cast<uint32_t>(u16(0x1E)) << 16);
    bytes = static_cast<int64_t>(ext & 0x7FFFFFFF) * 1024 * 1024;
  } else if (size & 0x8000) {
    bytes = static_cast<int64_t>(size & 0x7FFF) * 1024;
  } else {
    bytes = static_cast<int64_t>(size) * 1024 * 1024;
  }
  models::hw::MemoryModule m;
  m.Label = orUnknown(smbiosString(raw, len, u8(0x10)));
  m.Location = orUnknown(smbiosString(raw, len, u8(0x11)));
  m.Vendor = orUnknown(smbiosString(raw, len, u8(0x17)));
  m.SerialNumber = orUnknown(smbiosString(raw, len, u8(0x18)));
  m.SizeBytes = bytes;
  return m;
}

namespace {

// Modules from the EDAC driver (when loaded), else from the SMBIOS tables the
// kernel exports (readable by root only). Neither present: no modules.
std::vector<models::hw::MemoryModule> readModules(const sysfs::View& v) {
  std::vector<models::hw::MemoryModule> out;
  if (auto mcs = v.list("/sys/devices/system/edac/mc")) {
    for (const auto& mc : *mcs) {
      if (!strings::starts_with(mc, "mc")) continue;
      std::string mc_dir = "/sys/devices/system/edac/mc/" + mc;
      auto dimms = v.list(mc_dir);
      if (!dimms) continue;
      for (const auto& d : *dimms) {
        if (!strings::starts_with(d, "dimm") && !strings::starts_with(d, "rank")) continue;
        std::string base = mc_dir + "/" + d + "/";
        int64_t mb = v.number(base + "size").value_or(v.number(base + "dimm_size").value_or(0));
        if (mb <= 0) continue;
        models::hw::MemoryModule m;
        m.Label = orUnknown(v.text(base + "dimm_label").value_or(""));
        m.Location = orUnknown(v.text(base + "dimm_location").value_or(""));
        m.SerialNumber = models::hw::kUnknown;
        m.Vendor = models::hw::kUnknown;
        m.SizeBytes = mb * 1024 * 1024;
        out.push_back(std::move(m));
      }
    }
  }
  if (!out.empty()) return out;
  if (auto entries = v.list("/sys/firmware/dmi/entries")) {
    for (const auto& e : *entries) {
      if (!strings::starts_with(e, "17-")) continue;
      auto raw = v.read("/sys/firmware/dmi/entries/" + e + "/raw");
      if (!raw) continue;
      if (auto m = parseSMBIOSMemoryDevice(*raw)) out.push_back(std::move(*m));
    }
  }
  return out;
}

}  // namespace

Result<models::hw::Memory> readMemory(const sysfs::View& v) {
  auto meminfo = v.read("/proc/meminfo");
  if (!meminfo) return fail("open {}: cannot read", v.path("/proc/meminfo"));
  models::hw::Memory m;
  std::optional<int64_t> hugetlb_kb;
  int64_t huge_total = 0;
  for (std::string_view line : strings::split(*meminfo, "\n")) {
    if (strings::starts_with(line, "MemTotal:")) m.TotalUsableBytes = kb_value(line).value_or(0) * 1024;
    else if (strings::starts_with(line, "Hugepagesize:")) m.DefaultHugePageSize = static_cast<uint64_t>(kb_value(line).value_or(0)) * 1024;
    else if (strings::starts_with(line, "Hugetlb:")) hugetlb_kb = kb_value(line);
    else if (strings::starts_with(line, "HugePages_Total:")) huge_total = kb_value(line).value_or(0);
  }
  if (m.TotalUsableBytes == 0) return fail("no MemTotal in {}", v.path("/proc/meminfo"));
  m.TotalHugePageBytes = hugetlb_kb ? *hugetlb_kb * 1024 : huge_total * static_cast<int64_t>(m.DefaultHugePageSize);

  if (auto sizes = v.list("/sys/kernel/mm/hugepages")) {
    for (const auto& d : *sizes) {
      if (!strings::starts_with(d, "hugepages-") || !strings::ends_with(d, "kB")) continue;
      std::string digits = d.substr(10, d.size() - 12);
      if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      uint64_t bytes = std::stoull(digits) * 1024;
      m.SupportedPageSizes.push_back(bytes);
      std::string base = "/sys/kernel/mm/hugepages/" + d + "/";
      models::hw::HugePageAmounts a;
      a.Total = v.number(base + "nr_hugepages").value_or(0);
      a.Free = v.number(base + "free_hugepages").value_or(0);
      a.Surplus = v.number(base + "surplus_hugepages").value_or(0);
      a.Reserved = v.number(base + "resv_hugepages").value_or(0);
      m.HugePageAmountsBySize[bytes] = a;
    }
    std::sort(m.SupportedPageSizes.begin(), m.SupportedPageSizes.end());
  }

  m.Modules = readModules(v);
  int64_t module_bytes = 0;
  for (const auto& mod : m.Modules) module_bytes += mod.SizeBytes;
  if (module_bytes > 0) m.TotalPhysicalBytes = module_bytes;
  else m.TotalPhysicalBytes = onlineBlockBytes(v).value_or(m.TotalUsableBytes);
  return m;
}

}  // namespace agent::systeminfo
