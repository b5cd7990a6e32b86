#pragma once
// The scripted audit modes always run set-up, so the agent's installers run
// on every simulated host. Their package managers, sudo and id are the
// recording stand-ins of tests/fakes/pkgmgr, and the installers see a user
// without passwordless sudo: nothing on the machine running the tests is ever
// installed or changed, and a missing tool fails at once.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::testing {

class InstallGuard {
 public:
  // Creates the stand-ins below the host's directory.
  explicit InstallGuard(const SimHost& host) : host_bin_(host.bin()) {
    root_ = host.dir() + "/install-guard";
    for (const std::string sub : {"", "/stubs", "/state", "/state/bin"}) ::mkdir((root_ + sub).c_str(), 0755);
    const std::string fake = fakesDir() + "/pkgmgr/fake_pkg";
    for (const char* name : {"apt-get", "dnf", "yum", "zypper", "pacman", "dpkg", "sudo", "id"}) {
      const int rc = ::symlink(fake.c_str(), (root_ + "/stubs/" + name).c_str());
      EXPECT_TRUE(rc == 0 || errno == EEXIST) << name;
    }
    EXPECT_TRUE(fs::write_file(state() + "/uid", "1000\n"));
    EXPECT_TRUE(fs::write_file(state() + "/sudo_denied", ""));
  }

  std::string state() const { return root_ + "/state"; }

  // The agent's environment on the host with the stand-ins first on its path.
  std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> agent_env,
                                                        const std::string& extra_path = "") const {
    for (auto& [name, value] : agent_env) {
      if (name == "PATH") {
        value = state() + "/bin:" + root_ + "/stubs:" + (extra_path.empty() ? "" : extra_path + ":") + value;
      }
    }
    agent_env.emplace_back("FAKE_PKG_DIR", state());
    agent_env.emplace_back("FAKE_ID_FALLBACK", host_bin_ + "/id");
    return agent_env;
  }

  // What the installers asked the package managers for.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = fs::read_file(state() + "/calls.log").value_or("");
    for (auto line : strings::split(text, "\n")) {
      if (!line.empty() && !line.starts_with("id ")) out.emplace_back(line);
    }
    return out;
  }

  // Processes still alive that carry this guard in their environment: every
  // child the agent started does.
  std::vector<std::string> survivors() const { return processesCarrying("FAKE_PKG_DIR=" + state()); }

 private:
  std::string host_bin_;
  std::string root_;
};

}  // namespace agent::testing
