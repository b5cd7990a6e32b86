#include "gpu/extract.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "embedded/kestrun.h"
#include "util/format.h"
#include "util/fs.h"

namespace agent::gpu {
namespace {

constexpr std::string_view kDirPrefix = "kestrun-scripts-";

bool isBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<ExtractedScripts> ExtractScripts(std::span<const embedded::EmbeddedFile> files, std::string_view entry) {
  if (!isBareName(entry)) return fail("invalid entry script name {}", fmtx::quote(entry));

  auto owner = fs::TempDir::create(kDirPrefix);
  if (!owner) return std::unexpected(wrap("failed to create temp script dir", owner.error()));
  const std::string& created = owner->path();

  if (files.empty()) {
    return std::unexpected(wrap("failed to read embedded scripts", Error("no scripts embedded")));
  }
  for (const auto& file : files) {
    if (!isBareName(file.name)) {
      return std::unexpected(wrapf(Error("invalid embedded file name"), "failed to read embedded script {}: {}",
                                   file.name, "invalid embedded file name"));
    }
    auto written = fs::write_file(fs::join(created, file.name), file.data, 0600);
    if (!written) {
      return std::unexpected(wrapf(written.error(), "failed to write script {}: {}", file.name,
                                   written.error().message()));
    }
  }

  std::string entry_path = fs::join(created, entry);
  struct stat st {};
  if (::stat(entry_path.c_str(), &st) != 0) {
    Error cause(fmt::format("stat {}: {}", entry_path, std::strerror(errno)));
    return std::unexpected(
        wrapf(cause, "entry script {} not found after extraction: {}", entry, cause.message()));
  }
  return ExtractedScripts{created, std::move(entry_path), std::move(*owner)};
}

Result<ExtractedScripts> ExtractKestrun(std::string_view entry) {
  return ExtractScripts(embedded::kestrun::files(), entry);
}

}  // namespace agent::gpu
