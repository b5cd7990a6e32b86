#pragma once
// Report helpers for the inventory: lines that go only to the console, only
// to the error tracker, or to both at different levels.

#include <string>

#include "log/log.h"

namespace agent::systeminfo::report {

inline void consoleDebug(const std::string& msg) {
  if (auto* l = log::logger()) l->CLI(log::DebugLvl, msg);
}
inline void consoleError(const std::string& msg) {
  if (auto* l = log::logger()) l->CLI(log::ErrorLvl, msg);
}
inline void trackerError(const std::string& msg) {
  if (auto* l = log::logger()) l->Sentry(log::ErrorLvl, msg);
}
// Debug on the console, error in the tracker.
inline void debugTrackError(const std::string& msg) {
  if (auto* l = log::logger()) l->CombinedDiffSev(log::DebugLvl, log::ErrorLvl, msg);
}

}  // namespace agent::systeminfo::report
