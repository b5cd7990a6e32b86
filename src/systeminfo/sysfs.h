#pragma once
// Small readers of the kernel's file-system views (sysfs, procfs, /dev links),
// relative to a root directory so tests can point them at a prepared tree.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::systeminfo::sysfs {

// An open directory descriptor, shared by the copies of a View or Dir.
class Fd;

// A directory below a View's root, opened once: files inside it are read
// relative to its descriptor, so the kernel walks its path only once. A
// directory that could not be opened reads as empty (every read nullopt,
// list an error naming it).
class Dir {
 public:
  Dir() = default;
  bool ok() const;
  // The absolute path (as seen from the root) this directory stands for.
  const std::string& abs() const { return abs_; }

  std::optional<std::string> read(std::string_view rel) const;
  std::optional<std::string> text(std::string_view rel) const;
  std::optional<int64_t> number(std::string_view rel) const;
  // Entries of this directory (rel empty) or of one below it, sorted naturally.
  Result<std::vector<std::string>> list(std::string_view rel = {}) const;
  std::optional<std::string> link(std::string_view rel) const;
  Dir dir(std::string_view rel) const;

 private:
  friend class View;
  std::shared_ptr<const Fd> fd_;
  std::string abs_;
  std::string shown_;  // the path errors name (root included)
  bool kernel_ = false;  // below /sys: one read returns a whole attribute
};

class View {
 public:
  explicit View(std::string root = "/");

  // The path of `abs` (an absolute path like "/sys/block") below the root.
  std::string path(std::string_view abs) const;

  // Whole file content; nullopt when missing or unreadable. Files below /sys
  // take one read (an attribute comes whole), others are read to their end.
  std::optional<std::string> read(std::string_view abs) const;
  // Trimmed content; nullopt when missing or unreadable.
  std::optional<std::string> text(std::string_view abs) const;
  // Trimmed content as a decimal (or 0x-prefixed hexadecimal) number.
  std::optional<int64_t> number(std::string_view abs) const;
  // Directory entries (without "." and ".."), sorted; error when unreadable.
  Result<std::vector<std::string>> list(std::string_view abs) const;
  // The entries that may be directories (directories, links and entries of
  // unknown type), sorted; error when unreadable.
  Result<std::vector<std::string>> list_dirs(std::string_view abs) const;
  // Target of a symbolic link, as stored; nullopt when not a link.
  std::optional<std::string> link(std::string_view abs) const;
  // Where a link finally leads, in the absolute form seen from the root
  // ("/sys/devices/..."); nullopt when `abs` is not a link.
  std::optional<std::string> resolved_link(std::string_view abs) const;
  // Where an opened directory really is, seen from the root ("/sys/devices/...");
  // nullopt when that cannot be told or lies outside the tree.
  std::optional<std::string> real_path(const Dir& d) const;
  bool exists(std::string_view abs) const;
  bool is_dir(std::string_view abs) const;
  // Opens a directory for reads relative to it.
  Dir dir(std::string_view abs) const;

 private:
  std::optional<std::string> strip_root(std::string real) const;
  std::string root_;
  std::shared_ptr<const Fd> root_fd_;
};

// "0-3,8,10-11" -> {0,1,2,3,8,10,11}. Malformed pieces are skipped; ranges are
// capped so a corrupt file cannot make us allocate without bound.
std::vector<int64_t> parse_cpu_list(std::string_view text);

// Natural order for names with numbers ("cpu2" before "cpu10").
bool natural_less(const std::string& a, const std::string& b);

}  // namespace agent::systeminfo::sysfs
