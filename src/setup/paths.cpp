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
#include "util/process.h"

namespace agent::setup {
namespace {

std::mutex g_mu;
std::optional<Layout> g_layout;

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
  l.results_dir = fs::join(l.base, kResultsFolder);
  return l;
}

Layout layout() {
  std::lock_guard lock(g_mu);
  if (!g_layout) g_layout = LayoutFor(baseDirFor(proc::getenv_or_empty("HOME"), proc::getenv_or_empty("TMPDIR")));
  return *g_layout;
}

std::string getBaseDir() { return layout().base; }

void SetBaseDir(const std::string& base) {
  std::lock_guard lock(g_mu);
  g_layout = LayoutFor(base);
}


Status checkTreeTrusted(const std::string& root) {
  if (auto st = fs::check_trusted_path(root); !st) return st;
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
