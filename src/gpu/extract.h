#pragma once
// Writing the Kestrun measurement scripts out of the executable.

#include <span>
#include <string>
#include <string_view>

#include "embedded/embedded_file.h"
#include "util/error.h"
#include "util/fs.h"

namespace agent::gpu {

// A fresh script directory and the entry script inside it. The directory is
// removed with this value, on every way out of its owner.
struct ExtractedScripts {
  std::string dir;
  std::string entry;
  fs::TempDir owner;
};

// Writes all four embedded scripts ("accelerator_handle.py",
// "accelerator_monitoring.py", "benchmark.py", "thermal_benchmark.py") with mode
// 0600 into a new "kestrun-scripts-*" directory under the system temporary
// directory; every entry script imports its siblings. `entry` must be a bare
// file name. On failure nothing is left behind.
Result<ExtractedScripts> ExtractKestrun(std::string_view entry);

// The same over any set of files (the embedded set in production).
Result<ExtractedScripts> ExtractScripts(std::span<const embedded::EmbeddedFile> files, std::string_view entry);

}  // namespace agent::gpu
