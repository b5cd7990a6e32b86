#include "setup/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace agent::setup {
namespace {

Error sysError(const std::string& op, const std::string& path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// Names of the entries of an open directory (without "." and "..").
Result<std::vector<std::string>> list(int dirfd, const std::string& shown) {
  int fd = ::dup(dirfd);
  if (fd < 0) return fail(sysError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(sysError("open", shown, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(sysError("readdir", shown, e));
  return names;
}

int open_dir_at(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens a sub-directory without following links. One that its owner cannot
// read is opened up through a handle on the very inode first, so a link put
// in its place meanwhile is never touched.
int open_subdir(int dirfd, const std::string& name) {
  int fd = open_dir_at(dirfd, name);
  if (fd >= 0 || errno != EACCES) return fd;
  int handle = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) {
    errno = EACCES;
    return -1;
  }
  struct stat st {};
  std::string proc_path = fmt::format("/proc/self/fd/{}", handle);
  if (::fstat(handle, &st) == 0) ::chmod(proc_path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  ::close(handle);
  return open_dir_at(dirfd, name);
}

Status remove_entry(int dirfd, const std::string& name, const std::string& shown);

// Empties the directory open at dirfd; `shown` names it in errors.
Status empty_dir(int dirfd, const std::string& shown) {
  struct stat self {};
  if (::fstat(dirfd, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(dirfd, (self.st_mode & 07777) | S_IRWXU);
  }
  auto names = list(dirfd, shown);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (Status st = remove_entry(dirfd, name, shown); !st) return st;
  }
  return {};
}

// Removes the entry `name` of the directory open at dirfd, with everything below it.
Status remove_entry(int dirfd, const std::string& name, const std::string& shown) {
  std::string child_shown = shown + "/" + name;
  // O_NOFOLLOW: a link (or a directory swapped for one meanwhile) is never entered.
  int child = open_subdir(dirfd, name);
  if (child >= 0) {
    Status st = empty_dir(child, child_shown);
    ::close(child);
    if (!st) return st;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(sysError("remove", child_shown, errno));
    }
    return {};
  }
  if (errno == ENOENT) return {};
  // Not a directory (a file, a link, a socket, ...): unlink the entry itself.
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(sysError("remove", child_shown, errno));
  }
  return {};
}

}  // namespace

Result<bool> removeTreeKeeping(const std::string& path, const std::string& keep) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(sysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (auto removed = removeTree(path); !removed) return fail(removed.error());
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return fail(sysError("open", path, errno));
    if (auto removed = removeTree(path); !removed) return fail(removed.error());
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  auto names = list(fd, path);
  if (!names) return fail(names.error());
  bool kept = false;
  for (const auto& name : *names) {
    if (name == keep) {
      // Kept only as a directory of its own (never through a link) that holds something.
      int sub = open_dir_at(fd, name);
      if (sub >= 0) {
        auto inside = list(sub, path + "/" + name);
        ::close(sub);
        if (!inside) return fail(inside.error());
        if (!inside->empty()) {
          kept = true;
          continue;
        }
      }
    }
    if (Status removed = remove_entry(fd, name, path); !removed) return fail(removed.error());
  }
  if (kept) return true;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return false;
}

Status removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      // Replaced by a link or file since the lstat: remove that entry only.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
      return {};
    }
    return fail(sysError("open", path, errno));
  }
  Status emptied = empty_dir(fd, path);
  ::close(fd);
  if (!emptied) return emptied;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

}  // namespace agent::setup
