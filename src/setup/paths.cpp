#include "setup/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "util/fs.h"

namespace agent::setup {
namespace {

std::mutex g_mu;
std::optional<Layout> g_layout;

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string baseDirFor(std::string_view home, std::string_view tmpdir) {
  if (!home.empty()) return fs::join(home, ".local/norvane");
  return fs::join(tmpdir.empty() ? std::string_view("/tmp") : tmpdir, "norvane");
}

Layout LayoutFor(const std::string& base) {
  Layout l;
  l.base = fs::clean_path(base);
  l.venv = fs::join(l.base, ".venv");
  l.venv_python = fs::join(l.venv, "bin/python");
  l.uv_dir = fs::join(l.base, "uv");
  l.uv = fs::join(l.uv_dir, "uv");
  l.python_dir = fs::join(l.base, "python");
  l.cache_dir = fs::join(l.base, "cache");
  l.lanes_dir = fs::join(l.base, "requirements/lanes");
  return l;
}

Layout layout() {
  std::lock_guard lock(g_mu);
  if (!g_layout) g_layout = LayoutFor(baseDirFor(envText("HOME"), envText("TMPDIR")));
  return *g_layout;
}

std::string getBaseDir() { return layout().base; }

void SetBaseDir(const std::string& base) {
  std::lock_guard lock(g_mu);
  g_layout = LayoutFor(base);
}

namespace {

// Every existing component from "/" down to `path` owned by this user or root
// and writable by none of `forbidden` (mode bits).
Status checkComponents(const std::string& path, mode_t forbidden) {
  if (path.empty()) return fail("empty path");
  std::string start = path;
  if (start[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail("getcwd: {}", std::strerror(errno));
    start = fs::join(buf, start);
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
      cur = fs::dir_name(cur);
      continue;
    }
    std::string next = fs::join(cur, name);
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

}  // namespace

Status checkTrustedPath(const std::string& path) { return checkComponents(path, S_IWGRP | S_IWOTH); }

Status checkToolPath(const std::string& path) { return checkComponents(path, S_IWOTH); }

Status checkTreeTrusted(const std::string& root) {
  if (auto st = checkTrustedPath(root); !st) return st;
  const uid_t me = ::geteuid();
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec);
  if (ec) return fail("cannot read {}: {}", root, ec.message());
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read {}: {}", root, ec.message());
    const std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // gone meanwhile
    if (st.st_uid != me && st.st_uid != 0) return fail("{} is owned by uid {}, not by this user or root", p, st.st_uid);
    // A link's own mode means nothing; where it points is checked where it lies.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWOTH) != 0) {
      return fail("{} is writable by others (mode {:04o})", p, st.st_mode & 07777);
    }
  }
  return {};
}

}  // namespace agent::setup
