#pragma once
// Joining several failures into one error, one message per line.

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace agent::systeminfo {

// nullopt for no failures; otherwise the messages joined by "\n", the first
// failure kept as the cause.
inline std::optional<Error> joinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += "\n";
    text += errors[i].message();
  }
  return Error(std::move(text), errors.front());
}

inline Status joined(const std::vector<Error>& errors) {
  if (auto e = joinErrors(errors)) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace agent::systeminfo
