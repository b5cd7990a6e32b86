#include "config/version.h"

#include <fmt/format.h>

namespace agent::config {

std::string VersionText(std::string_view run_mode, std::string_view build_date) {
  const VersionInfo& v = versionInfo();
  std::string uv = v.uv_embedded ? fmt::format("embedded (from a file with sha256 {})", v.uv_sha256)
                                 : std::string("not embedded: -setup cannot create the Python environment");
  return fmt::format(
      "agent {}\n"
      "build date:   {}\n"
      "git revision: {}\n"
      "run mode:     {}\n"
      "uv:           {}\n",
      v.version, build_date, gitRevision(), run_mode, uv);
}

std::string BuildNotes() {
  if (versionInfo().uv_embedded) return {};
  return "\n"
         "Build:\n"
         "  This agent was built without a uv executable: -setup cannot create its Python environment.\n"
         "  Rebuild it with -DAGENT_UV_PATH=<uv release archive> -DAGENT_UV_SHA256=<its published digest>.\n";
}

}  // namespace agent::config
