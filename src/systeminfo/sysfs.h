#pragma once
// Small readers of the kernel's file-system views (sysfs, procfs, /dev links),
// relative to a root directory so tests can point them at a prepared tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::systeminfo::sysfs {

class View {
 public:
  explicit View(std::string root = "/");

  // The path of `abs` (an absolute path like "/sys/block") below the root.
  std::string path(std::string_view abs) const;

  // Whole file content; nullopt when missing or unreadable.
  std::optional<std::string> read(std::string_view abs) const;
  // Trimmed content; nullopt when missing or unreadable.
  std::optional<std::string> text(std::string_view abs) const;
  // Trimmed content as a decimal (or 0x-prefixed hexadecimal) number.
  std::optional<int64_t> number(std::string_view abs) const;
  // Directory entries (without "." and ".."), sorted; error when unreadable.
  Result<std::vector<std::string>> list(std::string_view abs) const;
  // Target of a symbolic link, as stored; nullopt when not a link.
  std::optional<std::string> link(std::string_view abs) const;
  // Where a link finally leads, in the absolute form seen from the root
  // ("/sys/devices/..."); nullopt when `abs` is not a link.
  std::optional<std::string> resolved_link(std::string_view abs) const;
  bool exists(std::string_view abs) const;
  bool is_dir(std::string_view abs) const;

 private:
  std::string root_;
};

// "0-3,8,10-11" -> {0,1,2,3,8,10,11}. Malformed pieces are skipped; ranges are
// capped so a corrupt file cannot make us allocate without bound.
std::vector<int64_t> parse_cpu_list(std::string_view text);

// Natural order for names with numbers ("cpu2" before "cpu10").
bool natural_less(const std::string& a, const std::string& b);

}  // namespace agent::systeminfo::sysfs
