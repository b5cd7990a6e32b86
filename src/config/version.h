#pragma once
// What the executable is: its version, the commit it was built from, and
// whether it carries uv. Shown by `agent --version` and in the help's notes.

#include <string>
#include <string_view>

namespace agent::config {

struct VersionInfo {
  std::string_view version;    // the project's version
  bool uv_embedded;            // the executable carries a uv for its Python set-up
  std::string_view uv_sha256;  // digest of the file the build took uv from (archive or executable)
};
const VersionInfo& versionInfo();

// The commit the executable was built from (12 hex digits, "-modified" when
// the checkout had uncommitted changes), or "unknown" outside a checkout.
std::string_view gitRevision();

// The text of `agent --version`, one "name: value" line each after the first.
std::string VersionText(std::string_view run_mode, std::string_view build_date);

// The help's closing note of a build without uv; empty when uv is carried.
std::string BuildNotes();

}  // namespace agent::config
