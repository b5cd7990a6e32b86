#include "systeminfo/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/fs.h"
#include "util/strings.h"

namespace agent::systeminfo::sysfs {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

namespace {

// "/sys/block" -> "sys/block" (relative to the root's descriptor); "/" -> ".".
std::string relative(std::string_view abs) {
  while (!abs.empty() && abs.front() == '/') abs.remove_prefix(1);
  return abs.empty() ? std::string(".") : std::string(abs);
}

bool below_sys(std::string_view abs) { return abs == "/sys" || strings::starts_with(abs, "/sys/"); }

// The descriptor to resolve `rel` against: the directory's own, or the current
// directory (with the full path) when it could not be opened.
struct At {
  int fd;
  std::string name;
};

At resolveAt(const std::shared_ptr<const Fd>& dir, const std::string& shown, std::string_view rel_or_abs) {
  if (dir && dir->get() >= 0) return {dir->get(), relative(rel_or_abs)};
  return {AT_FDCWD, shown};
}

// Reads a whole file. Below /sys one read of a page-sized buffer takes a whole
// attribute: the kernel renders a text attribute at once (at most a page) and
// hands out binary ones a page at a time, so a shorter answer is the end.
// Everything else is read to its end in larger pieces.
std::optional<std::string> read_at(const At& a, bool kernel_attribute) {
  int fd = ::openat(a.fd, a.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  constexpr size_t kFirst = 4096;
  char first[kFirst];
  ssize_t n;
  do {
    n = ::read(fd, first, kFirst);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(first, static_cast<size_t>(n));
  if (n > 0 && !(kernel_attribute && static_cast<size_t>(n) < kFirst)) {
    constexpr size_t kPiece = 65536;
    for (;;) {
      size_t have = out.size();
      out.resize(have + kPiece);
      ssize_t m = ::read(fd, out.data() + have, kPiece);
      if (m < 0 && errno == EINTR) {
        out.resize(have);
        continue;
      }
      if (m <= 0) {
        out.resize(have);
        if (m < 0) {
          ::close(fd);
          return std::nullopt;
        }
        break;
      }
      out.resize(have + static_cast<size_t>(m));
    }
  }
  ::close(fd);
  return out;
}

std::optional<int64_t> to_number(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string t(strings::trim(*raw));
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno != 0 || end == t.c_str() || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

Result<std::vector<std::string>> list_at(const At& a, const std::string& shown, bool dirs_only = false) {
  int fd = ::openat(a.fd, a.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", shown, std::strerror(errno));
  // The entries straight from the kernel (readdir's stream would first stat
  // and flag the descriptor).
  std::vector<std::string> out;
  alignas(struct dirent64) char buf[16384];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read {}: {}", shown, std::strerror(err));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (dirs_only && e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      out.emplace_back(name);
    }
  }
  ::close(fd);
  std::sort(out.begin(), out.end(), natural_less);
  return out;
}

std::optional<std::string> link_at(const At& a) {
  char buf[4096];
  ssize_t n = ::readlinkat(a.fd, a.name.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::shared_ptr<const Fd> open_dir_at(const At& a) {
  int fd = ::openat(a.fd, a.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const Fd>(fd);
}

// The path the kernel gives an open descriptor; nullopt without /proc.
std::optional<std::string> fd_path(int fd) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(name, buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string join_shown(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  return base + "/" + std::string(rel);
}

}  // namespace

bool Dir::ok() const { return fd_ != nullptr; }

std::optional<std::string> Dir::read(std::string_view rel) const {
  if (!fd_) return std::nullopt;
  return read_at({fd_->get(), std::string(rel)}, kernel_);
}

std::optional<std::string> Dir::text(std::string_view rel) const {
  auto r = read(rel);
  if (!r) return std::nullopt;
  return std::string(strings::trim(*r));
}

std::optional<int64_t> Dir::number(std::string_view rel) const { return to_number(read(rel)); }

Result<std::vector<std::string>> Dir::list(std::string_view rel) const {
  const std::string shown = join_shown(shown_, rel);
  if (!fd_) return fail("open {}: {}", shown, std::strerror(ENOENT));
  return list_at({fd_->get(), rel.empty() ? std::string(".") : std::string(rel)}, shown);
}

std::optional<std::string> Dir::link(std::string_view rel) const {
  if (!fd_) return std::nullopt;
  return link_at({fd_->get(), std::string(rel)});
}

Dir Dir::dir(std::string_view rel) const {
  Dir d;
  d.abs_ = join_shown(abs_, rel);
  d.shown_ = join_shown(shown_, rel);
  d.kernel_ = kernel_;
  if (fd_) d.fd_ = open_dir_at({fd_->get(), std::string(rel)});
  return d;
}

View::View(std::string root) : root_(fs::clean_path(root.empty() ? "/" : root)) {
  int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) root_fd_ = std::make_shared<const Fd>(fd);
}

std::string View::path(std::string_view abs) const {
  if (root_ == "/") return std::string(abs);
  return root_ + std::string(abs);
}

std::optional<std::string> View::read(std::string_view abs) const {
  return read_at(resolveAt(root_fd_, path(abs), abs), below_sys(abs));
}

std::optional<std::string> View::text(std::string_view abs) const {
  auto r = read(abs);
  if (!r) return std::nullopt;
  return std::string(strings::trim(*r));
}

std::optional<int64_t> View::number(std::string_view abs) const { return to_number(read(abs)); }

Result<std::vector<std::string>> View::list(std::string_view abs) const {
  const std::string shown = path(abs);
  return list_at(resolveAt(root_fd_, shown, abs), shown);
}

Result<std::vector<std::string>> View::list_dirs(std::string_view abs) const {
  const std::string shown = path(abs);
  return list_at(resolveAt(root_fd_, shown, abs), shown, true);
}

std::optional<std::string> View::link(std::string_view abs) const { return link_at(resolveAt(root_fd_, path(abs), abs)); }

std::optional<std::string> View::strip_root(std::string real) const {
  if (root_ == "/") return real;
  if (real == root_) return std::string("/");
  if (strings::starts_with(real, root_ + "/")) return real.substr(root_.size());
  return std::nullopt;  // outside the tree
}

std::optional<std::string> View::resolved_link(std::string_view abs) const {
  if (!link(abs)) return std::nullopt;
  // Components above the link may be links themselves (/sys/class/net/eth0/device),
  // so let the kernel resolve the whole path; strip the root again afterwards.
  char buf[PATH_MAX];
  if (::realpath(path(abs).c_str(), buf) != nullptr) return strip_root(buf);
  auto target = link(abs);
  if (!target->empty() && target->front() == '/') return fs::clean_path(*target);
  return fs::clean_path(fs::join(fs::dir_name(abs), *target));
}

std::optional<std::string> View::real_path(const Dir& d) const {
  if (!d.fd_) return std::nullopt;
  if (auto real = fd_path(d.fd_->get())) return strip_root(*real);
  char buf[PATH_MAX];
  if (::realpath(path(d.abs_).c_str(), buf) != nullptr) return strip_root(buf);
  return std::nullopt;
}

bool View::exists(std::string_view abs) const {
  struct stat st {};
  At a = resolveAt(root_fd_, path(abs), abs);
  return ::fstatat(a.fd, a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool View::is_dir(std::string_view abs) const {
  struct stat st {};
  At a = resolveAt(root_fd_, path(abs), abs);
  return ::fstatat(a.fd, a.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Dir View::dir(std::string_view abs) const {
  Dir d;
  d.abs_ = std::string(abs);
  d.shown_ = path(abs);
  d.kernel_ = below_sys(abs);
  d.fd_ = open_dir_at(resolveAt(root_fd_, d.shown_, abs));
  return d;
}

std::vector<int64_t> parse_cpu_list(std::string_view text) {
  constexpr int64_t kMaxCPU = 1 << 16;
  std::vector<int64_t> out;
  for (std::string_view piece : strings::split(strings::trim(text), ",")) {
    piece = strings::trim(piece);
    if (piece.empty()) continue;
    auto dash = piece.find('-');
    auto num = [](std::string_view s) -> std::optional<int64_t> {
      if (s.empty() || s.size() > 9) return std::nullopt;
      int64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    if (dash == std::string_view::npos) {
      if (auto v = num(piece); v && *v < kMaxCPU) out.push_back(*v);
      continue;
    }
    auto lo = num(piece.substr(0, dash));
    auto hi = num(piece.substr(dash + 1));
    if (!lo || !hi || *lo > *hi || *hi >= kMaxCPU) continue;
    for (int64_t i = *lo; i <= *hi; ++i) out.push_back(i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace agent::systeminfo::sysfs
