#pragma once
// The agent's base directory and the paths below it. Everything the agent
// installs for itself lives there, and clean-up removes exactly that tree.

#include <string>
#include <string_view>

#include "util/error.h"

namespace agent::setup {

struct Layout {
  std::string base;         // home/.local/norvane
  std::string venv;         // base/.venv
  std::string venv_python;  // base/.venv/bin/python
  std::string uv_dir;       // base/uv
  std::string uv;           // base/uv/uv
  std::string python_dir;   // base/python: interpreters uv manages
  std::string cache_dir;    // base/cache: uv's cache
  std::string lanes_dir;    // base/requirements/lanes
};

Layout LayoutFor(const std::string& base);

// home/.local/norvane; without a home directory tmpdir/norvane ("/tmp" when
// tmpdir is empty).
std::string baseDirFor(std::string_view home, std::string_view tmpdir);

// The process layout, computed from $HOME and $TMPDIR on first use.
Layout layout();
std::string getBaseDir();
// Moves the process layout to another base (tests run against private bases).
void SetBaseDir(const std::string& base);

// Whether what the agent runs or reads from `path` can only have been put
// there by this user or root: every existing component from "/" down to the
// path itself must be owned by the effective user or root and writable by no
// one else. A directory owned by root with the sticky bit (such as /tmp) may
// be writable by all, as long as it is not the path itself. Components are
// looked at without following links; a symbolic link counts only when this
// user or root owns it, and its target is then checked the same way. A path
// whose tail does not exist yet passes as far as it exists.
Status checkTrustedPath(const std::string& path);

// The same for a tool found on the search path, for runs as root: group
// write is allowed (a root-owned group directory such as /usr/local on some
// systems), write by others is not.
Status checkToolPath(const std::string& path);

// For a tree the agent runs code from as root (the Python environment, whose
// site-packages may hold start-up hooks): the path of `root` as for
// checkTrustedPath, and every entry below it owned by this user or root and
// not writable by others (a link: its owner only). The first offender is named.
Status checkTreeTrusted(const std::string& root);

}  // namespace agent::setup
