#pragma once
// Shortcuts to the logger's outlets that have no free function of their own.

#include <string>
#include <vector>

#include "log/log.h"

namespace agent::gpumonitor {

// An error-tracker entry only.
inline void sentry(int level, const std::string& message, const std::vector<Error>& errors = {}) {
  if (auto* l = log::logger()) l->Sentry(level, message, errors);
}

// A console line at one level and an error-tracker entry at another.
inline void combinedDiffSev(int cli_level, int sentry_level, const std::string& message,
                            const std::vector<Error>& errors = {}) {
  if (auto* l = log::logger()) l->CombinedDiffSev(cli_level, sentry_level, message, errors);
}

}  // namespace agent::gpumonitor
