#include "util/fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <span>
#include <vector>

#include "util/cleanup.h"

namespace agent::fs {

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::string> make_temp_dir(std::string_view prefix_pattern, std::string_view parent) {
  std::string base = parent.empty() ? temp_dir() : std::string(parent);
  const std::string_view pattern = prefix_pattern;
  if (pattern.find('/') != std::string_view::npos) return fail("mkdtemp {}: pattern contains path separator", pattern);
  // As a name pattern: the random part goes where the last '*' stands, or at
  // the end when there is none.
  const size_t star = pattern.rfind('*');
  const std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  const std::string_view suffix = star == std::string_view::npos ? std::string_view{} : pattern.substr(star + 1);
  // Created and tracked in one step: an interruption removes it (or refuses it).
  cleanup::Registration reg;
  const std::string shown = join(base, std::string(pattern));
  if (auto st = reg.check(); !st) return fail(wrapf(st.error(), "mkdtemp {}: {}", shown, st.error().message()));
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      return fail("mkdtemp {}: {}", shown, std::strerror(errno));
    }
    std::string name(prefix);
    for (unsigned char b : bytes) name.push_back(kLetters[b % kLetters.size()]);
    name.append(suffix);
    std::string path = join(base, name);
    if (::mkdir(path.c_str(), 0700) == 0) {
      reg.dir(path);
      return path;
    }
    if (errno != EEXIST) return fail("mkdtemp {}: {}", shown, std::strerror(errno));
  }
  return fail("mkdtemp {}: no free name after 100 tries", shown);
}

Status remove_all(const std::string& path) {
  std::error_code ec;
  // std::filesystem::remove_all does not follow symbolic links.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail("remove {}: {}", path, ec.message());
  cleanup::ForgetDir(path);
  return {};
}

Result<TempDir> TempDir::create(std::string_view prefix, std::string_view parent) {
  auto p = make_temp_dir(prefix, parent);
  if (!p) return fail(p.error());
  TempDir d;
  d.path_ = *p;
  return d;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_all(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)remove_all(path_);
}

std::string TempDir::release() {
  std::string p = std::move(path_);
  path_.clear();
  cleanup::ForgetDir(p);
  return p;
}

Status TempDir::remove() {
  if (path_.empty()) return {};
  std::string p = std::exchange(path_, {});
  return remove_all(p);
}

Result<std::string> TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  if (path_.empty()) return fail("write {}: no directory", name);
  std::string path = join(path_, name);
  if (auto st = write_file(path, content, mode); !st) return fail(st.error());
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod {}: {}", path, std::strerror(errno));
  return path;
}

namespace {

// Creates the missing directories of `path` with `mode` (whatever the umask);
// directories that already exist keep their permissions.
Status makeDirectories(const std::string& path, mode_t mode) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    std::string prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.ends_with('/')) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) return fail("chmod {}: {}", prefix, std::strerror(errno));
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return fail("mkdir {}: not a directory", prefix);
    return fail("mkdir {}: {}", prefix, std::strerror(err));
  }
  return {};
}

}  // namespace

Result<ResultsDir> ResultsDir::create(std::string_view pattern, const std::string& persistent_base,
                                      bool shared_memory) {
  ResultsDir out;
  std::string parent;
  if (!persistent_base.empty()) {
    if (auto st = makeDirectories(persistent_base, 0755); !st) {
      return fail(wrapf(st.error(), "failed to create persistent base directory {}: {}", persistent_base,
                        st.error().message()));
    }
    parent = persistent_base;
    out.place_ = ResultsPlace::Persistent;
  } else if (shared_memory && is_dir("/dev/shm")) {
    parent = "/dev/shm";
    out.place_ = ResultsPlace::SharedMemory;
  } else {
    parent = temp_dir();
    out.place_ = ResultsPlace::Temporary;
  }
  auto dir = TempDir::create(pattern, parent);
  if (!dir) return fail(wrap("failed to create temp directory", dir.error()));
  out.dir_ = std::move(*dir);
  return out;
}

int64_t FreeSpace::available_gib() const {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  return static_cast<int64_t>(available_bytes / kGiB + (available_bytes % kGiB != 0 ? 1 : 0));
}

Result<FreeSpace> free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail("{}", std::strerror(errno));
  FreeSpace out;
  out.available_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  out.read_only = (st.f_flag & ST_RDONLY) != 0;
  return out;
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string base_name(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string dir_name(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return clean_path(path.substr(0, pos + 1));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return clean_path(b);
  if (b.empty()) return clean_path(a);
  return clean_path(std::string(a) + "/" + std::string(b));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Reads `fd` to its end through `buf`, giving each piece to `each`; closes it.
Status read_to_end(int fd, const std::string& path, std::span<char> buf,
                   const std::function<Status(std::string_view)>& each) {
  Status result;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail("read {}: {}", path, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (result = each(std::string_view(buf.data(), static_cast<size_t>(n))); !result) break;
  }
  ::close(fd);
  return result;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[65536];
  // A large regular file is read into a result sized once; kernel views
  // (/proc, /sys) report 0 or a page whatever they hold.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(sizeof buf)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  auto st_read = read_to_end(fd, path, buf, [&](std::string_view piece) {
    out.append(piece);
    return Status();
  });
  if (!st_read) return fail(st_read.error());
  return out;
}

Status read_pieces(const std::string& path, const std::function<Status(std::string_view)>& each, size_t piece) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read {}: not a regular file", path);
  }
  std::vector<char> buf(std::max<size_t>(piece, 1));
  return read_to_end(fd, path, buf, each);
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("map {}: not a regular file", path);
  }
  if (st.st_size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  auto size = static_cast<size_t>(st.st_size);
  // Populated up front: one call instead of a fault on every page.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  int e = errno;
  ::close(fd);
  if (data == MAP_FAILED) return fail("map {}: {}", path, std::strerror(e));
  return MappedFile(data, size);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Status write_file(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close {}: {}", path, std::strerror(errno));
  return {};
}

// Every existing component from "/" down to `path` owned by this user or root
// and writable by none of `forbidden` (mode bits).
Status check_owned_path(const std::string& path, mode_t forbidden) {
  if (path.empty()) return fail("empty path");
  std::string start = path;
  if (start[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail("getcwd: {}", std::strerror(errno));
    start = join(buf, start);
  }
  auto split = [](std::string_view p) {
    std::deque<std::string> out;
    size_t at = 0;
    while (at <= p.size()) {
      size_t end = p.find('/', at);
      if (end == std::string_view::npos) end = p.size();
      if (end > at) out.emplace_back(p.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const uid_t me = ::geteuid();
  auto owner_ok = [me](const struct stat& st) { return st.st_uid == me || st.st_uid == 0; };

  struct stat st {};
  if (::lstat("/", &st) != 0) return fail("lstat /: {}", std::strerror(errno));
  std::deque<std::string> rest = split(start);
  std::string cur = "/";
  // The root directory itself: owned by root, writable by no one else.
  auto check = [&](const std::string& where, const struct stat& s, bool last) -> Status {
    if (!owner_ok(s)) return fail("{} is owned by uid {}, not by this user or root", where, s.st_uid);
    if ((s.st_mode & forbidden) != 0) {
      const bool shared_sticky = S_ISDIR(s.st_mode) && (s.st_mode & S_ISVTX) != 0 && s.st_uid == 0;
      if (!shared_sticky || last) {
        return fail("{} is writable by {} (mode {:04o})", where,
                    (forbidden & S_IWGRP) != 0 ? "group or others" : "others", s.st_mode & 07777);
      }
    }
    return {};
  };
  if (auto ok = check("/", st, rest.empty()); !ok) return ok;

  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      cur = dir_name(cur);
      continue;
    }
    std::string next = join(cur, name);
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // nothing there yet, nothing planted
      return fail("lstat {}: {}", next, std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!owner_ok(st)) return fail("{} is a symbolic link owned by uid {}, not by this user or root", next, st.st_uid);
      if (++links > 40) return fail("{}: too many levels of symbolic links", path);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return fail("readlink {}: {}", next, std::strerror(errno));
      if (static_cast<size_t>(n) >= target.size()) return fail("readlink {}: target changed while read", next);
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return fail("{} is an empty symbolic link", next);
      std::deque<std::string> parts = split(target);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (target[0] == '/') cur.assign(1, '/');
      continue;
    }
    if (auto ok = check(next, st, rest.empty()); !ok) return ok;
    if (!rest.empty() && !S_ISDIR(st.st_mode)) return fail("{}: not a directory", next);
    cur = std::move(next);
  }
  return {};
}

Status check_trusted_path(const std::string& path) { return check_owned_path(path, S_IWGRP | S_IWOTH); }

Status check_tool_path(const std::string& path) { return check_owned_path(path, S_IWOTH); }


}  // namespace agent::fs
