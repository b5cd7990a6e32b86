#pragma once
// What a container label naming this process's host should read, worked out
// from the system's own views rather than from the agent's helper.

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "util/fs.h"
#include "util/strings.h"

namespace agent::testing {

// A process's start time as /proc gives it (field 22 of its stat, clock
// ticks after boot); empty when it is gone.
inline std::string startTimeOf(pid_t pid) {
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return {};
  auto fields = strings::fields(std::string_view(*stat).substr(close + 1));
  return fields.size() > 19 ? std::string(fields[19]) : std::string();
}

// The run label of `pid`: "<pid>-<start time>".
inline std::string runLabelOf(pid_t pid) { return std::to_string(pid) + "-" + startTimeOf(pid); }

// "<host name>/<inode of this process's PID namespace>".
inline std::string hostLabelOfThisProcess() {
  char host[256] = {0};
  if (::gethostname(host, sizeof(host) - 1) != 0) return {};
  char link[64] = {0};  // "pid:[4026531836]"
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
  if (n <= 0) return {};
  const std::string text(link, static_cast<size_t>(n));
  const auto open = text.find('['), close = text.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return std::string(host) + "/" + text.substr(open + 1, close - open - 1);
}

}  // namespace agent::testing
