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

// Empties the directory open at dirfd; `shown` names it in errors.
Status empty_dir(int dirfd, const std::string& shown) {
  struct stat self {};
  if (::fstat(dirfd, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(dirfd, (self.st_mode & 07777) | S_IRWXU);
  }
  auto names = list(dirfd, shown);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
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
      continue;
    }
    if (errno == ENOENT) continue;
    // Not a directory (a file, a link, a socket, ...): unlink the entry itself.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(sysError("remove", child_shown, errno));
    }
  }
  return {};
}

}  // namespace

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
