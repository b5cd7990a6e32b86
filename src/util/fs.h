#pragma once
// File helpers: temporary and results directories, free space, lexical path
// cleaning, small file I/O.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace agent::fs {

// The system temporary directory: $TMPDIR when set and non-empty, else "/tmp".
std::string temp_dir();

// A fresh directory "<parent>/<prefix><random>", mode 0700 (the random part in place of prefix's last '*' if any:
// "run-*.d"). An empty parent means temp_dir(). The directory is tracked for clean-up
// (util/cleanup.h): an interruption removes it, and once one has begun no new
// directory is created (kind cleanup::kInterrupted).
Result<std::string> make_temp_dir(std::string_view prefix, std::string_view parent = {});

// Removes a directory tree without following symbolic links out of it, and
// stops tracking it for clean-up.
Status remove_all(const std::string& path);

// A temporary directory removed when the owner goes out of scope.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix, std::string_view parent = {});
  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Gives up ownership: the directory stays, also on interruption.
  std::string release();
  // Removes it now. The owner is done with it either way; one that could not
  // be removed stays tracked, so that an interruption tries again.
  Status remove();
  // Writes `name` inside it with exactly `mode` (whatever the umask); its path.
  Result<std::string> write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Where a results directory lies.
enum class ResultsPlace { Persistent, SharedMemory, Temporary };

// A run's results directory, owned as a TempDir is (removed when the owner
// goes and on interruption, unless released).
class ResultsDir {
 public:
  // "<parent>/<pattern's name>" (the random part as make_temp_dir puts it).
  // The parent is `persistent_base` when it is not empty: its missing
  // directories are made 0755 whatever the umask, those that exist keep their
  // permissions (the agent never loosens a directory it did not create).
  // Without one, /dev/shm when `shared_memory` is set and /dev/shm exists,
  // else temp_dir().
  static Result<ResultsDir> create(std::string_view pattern, const std::string& persistent_base, bool shared_memory);
  ResultsDir() = default;

  const std::string& path() const { return dir_.path(); }
  ResultsPlace place() const { return place_; }
  std::string release() { return dir_.release(); }
  Status remove() { return dir_.remove(); }
  Result<std::string> write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    return dir_.write(name, content, mode);
  }

 private:
  TempDir dir_;
  ResultsPlace place_ = ResultsPlace::Temporary;
};

// The space left on the file system holding `path` (statvfs). The error's
// text is the system's alone ("No such file or directory"), for the caller
// to say what it was looking at.
struct FreeSpace {
  uint64_t available_bytes = 0;  // what a writer without privileges may still use
  bool read_only = false;
  // Whole GiB, rounded up as df -BG shows them.
  int64_t available_gib() const;
};
Result<FreeSpace> free_space(const std::string& path);

// Lexical cleaning as Go's filepath.Clean: "a//b/../c/." -> "a/c", "" -> ".".
std::string clean_path(std::string_view path);
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);
std::string join(std::string_view a, std::string_view b);

bool exists(const std::string& path);
bool is_dir(const std::string& path);
// A regular file (after following links) with an execute bit for us.
bool is_executable(const std::string& path);

Result<std::string> read_file(const std::string& path);
// A regular file read through in pieces of at most `piece` bytes, each given
// to `each` (whose error ends the read and is returned). Anything else at the
// path (a FIFO, a device, a directory) is refused without blocking.
Status read_pieces(const std::string& path, const std::function<Status(std::string_view)>& each,
                   size_t piece = size_t{1} << 20);

// A regular file mapped read-only, for large data files read once through
// (the mapping costs no copy); unmapped when dropped.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;
  size_t size_;
};
// Writes the whole content, creating or truncating the file with `mode`.
Status write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

// Whether only this user or root can have put what lies at `path` there:
// every existing component from "/" down to the path itself owned by the
// effective user or root and with none of the `forbidden` write bits
// (S_IWGRP | S_IWOTH, or S_IWOTH alone); a root-owned sticky directory (such
// as /tmp) may be writable by all unless it is the path itself. Components
// are looked at without following links; a link counts only when this user or
// root owns it, and its target is then checked the same way. A path whose
// tail does not exist yet passes as far as it exists.
Status check_owned_path(const std::string& path, mode_t forbidden);
// What the agent runs or reads from `path` can only have been put there by
// this user or root: check_owned_path with neither group nor other write.
Status check_trusted_path(const std::string& path);
// The same for a tool found on the search path, for runs as root: group
// write is allowed (a root-owned group directory such as /usr/local on some
// systems), write by others is not.
Status check_tool_path(const std::string& path);

}  // namespace agent::fs
