#include "systeminfo/sysfs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "util/fs.h"
#include "util/strings.h"

namespace agent::systeminfo::sysfs {

View::View(std::string root) : root_(fs::clean_path(root.empty() ? "/" : root)) {}

std::string View::path(std::string_view abs) const {
  if (root_ == "/") return std::string(abs);
  return root_ + std::string(abs);
}

std::optional<std::string> View::read(std::string_view abs) const {
  auto r = fs::read_file(path(abs));
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> View::text(std::string_view abs) const {
  auto r = read(abs);
  if (!r) return std::nullopt;
  return std::string(strings::trim(*r));
}

std::optional<int64_t> View::number(std::string_view abs) const {
  auto t = text(abs);
  if (!t || t->empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t->c_str(), &end, 0);
  if (errno != 0 || end == t->c_str() || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

Result<std::vector<std::string>> View::list(std::string_view abs) const {
  std::string p = path(abs);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return fail("open {}: {}", p, std::strerror(errno));
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), natural_less);
  return out;
}

std::optional<std::string> View::link(std::string_view abs) const {
  std::string p = path(abs);
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> View::resolved_link(std::string_view abs) const {
  if (!link(abs)) return std::nullopt;
  // Components above the link may be links themselves (/sys/class/net/eth0/device),
  // so let the kernel resolve the whole path; strip the root again afterwards.
  char buf[PATH_MAX];
  if (::realpath(path(abs).c_str(), buf) != nullptr) {
    std::string real = buf;
    if (root_ == "/") return real;
    if (strings::starts_with(real, root_ + "/")) return real.substr(root_.size());
    return std::nullopt;  // resolves outside the tree
  }
  auto target = link(abs);
  if (!target->empty() && target->front() == '/') return fs::clean_path(*target);
  return fs::clean_path(fs::join(fs::dir_name(abs), *target));
}

bool View::exists(std::string_view abs) const {
  struct stat st {};
  return ::lstat(path(abs).c_str(), &st) == 0;
}

bool View::is_dir(std::string_view abs) const { return fs::is_dir(path(abs)); }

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
