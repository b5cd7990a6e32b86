#pragma once
// What a container label naming this process's host should read, worked out
// from the system's own views rather than from the agent's helper.

#include <unistd.h>

#include <string>

namespace agent::testing {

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
