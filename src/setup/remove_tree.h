#pragma once
// Removal of a directory tree that never leaves it: links are removed, never
// followed, also when the tree changes while it is being removed.

#include <string>

#include "util/error.h"

namespace agent::setup {

// Removes path and everything below it. A link at `path` itself is removed as
// a link. Directories without write permission for their owner are opened up
// first (uv keeps parts of its cache read-only). A missing path is success.
Status removeTree(const std::string& path);

// As removeTree, but the directory path/keep stays with what it holds, and
// path with it, when it is a directory of its own (not a link) that is not
// empty. True when it stayed; false when path is gone.
Result<bool> removeTreeKeeping(const std::string& path, const std::string& keep);

}  // namespace agent::setup
