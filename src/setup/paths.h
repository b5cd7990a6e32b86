#pragma once
// The agent's base directory and the paths below it. Everything the agent
// installs for itself lives there, and clean-up removes exactly that tree,
// all but the results of its runs.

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
  std::string results_dir;  // base/results: the runs' results files and console logs
};

// The folder of results_dir below the base: clean-up keeps it (the runs'
// results are the user's, not part of the agent's environment).
inline constexpr std::string_view kResultsFolder = "results";

Layout LayoutFor(const std::string& base);

// home/.local/norvane; without a home directory tmpdir/norvane ("/tmp" when
// tmpdir is empty).
std::string baseDirFor(std::string_view home, std::string_view tmpdir);

// The process layout, computed from $HOME and $TMPDIR on first use.
Layout layout();
std::string getBaseDir();
// Moves the process layout to another base (tests run against private bases).
void SetBaseDir(const std::string& base);

// For a tree the agent runs code from as root (the Python environment, whose
// site-packages may hold start-up hooks): the path of `root` as for
// fs::check_trusted_path, and every entry below it owned by this user or root and
// not writable by others (a link: its owner only). The first offender is named.
Status checkTreeTrusted(const std::string& root);

}  // namespace agent::setup
