#include "setup/paths.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "util/fs.h"

namespace agent::setup {
namespace {

std::mutex g_mu;
std::optional<Layout> g_layout;

std::string env(const char* name) {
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
  if (!g_layout) g_layout = LayoutFor(baseDirFor(env("HOME"), env("TMPDIR")));
  return *g_layout;
}

std::string getBaseDir() { return layout().base; }

void SetBaseDir(const std::string& base) {
  std::lock_guard lock(g_mu);
  g_layout = LayoutFor(base);
}

}  // namespace agent::setup
