#pragma once
// Shared pieces of the inventory tests: the log capture in the inventory's run
// mode, the fake GPU tools on PATH and a builder for file-system trees that
// stand in for /proc and /sys.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/paths.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

namespace agent::systeminfo::testing {

using agent::testing::fixture;
using agent::testing::readFixture;
using agent::testing::sourcePath;

// The inventory runs inside the scripted quick benchmark's mode.
class LogCapture : public agent::testing::LogCapture {
 public:
  LogCapture() : agent::testing::LogCapture(scriptedRun()) {}
};

// The fake vendor tools first on PATH, answering from a scenario directory;
// every call is recorded.
class FakeGPUTools {
 public:
  explicit FakeGPUTools(const std::string& scenario) {
    dir_ = *fs::TempDir::create("gpufake-");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string scen = scenario.find('/') == std::string::npos
                           ? sourcePath("tests/fakes/gputools/scenarios/" + scenario)
                           : scenario;
    ::setenv("PATH", (sourcePath("tests/fakes/gputools/bin") + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_GPU_SCENARIO", scen.c_str(), 1);
    ::setenv("FAKE_GPU_LOG", log_path().c_str(), 1);
    config::settings().PythonPath = "/usr/bin/python3";
  }
  ~FakeGPUTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_GPU_SCENARIO");
    ::unsetenv("FAKE_GPU_LOG");
  }
  std::string log_path() const { return dir_.path() + "/calls.log"; }
  const std::string& dir() const { return dir_.path(); }
  // Each recorded call as "tool arg arg ..." (prefixed "[group] " when run through sg).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto text = fs::read_file(log_path());
    if (!text) return out;
    for (auto line : strings::split(*text, "\n")) {
      auto j = json::parse(line);
      if (!j || !j->is_object()) continue;
      std::string c = (*j)["tool"].get<std::string>();
      for (const auto& a : (*j)["args"]) c += " " + a.get<std::string>();
      std::string g = (*j)["group"].get<std::string>();
      out.push_back(g.empty() ? c : "[" + g + "] " + c);
    }
    return out;
  }

 private:
  fs::TempDir dir_;
  std::string old_path_;
};

// Writes files (and symbolic links) below a fresh root directory.
class Tree {
 public:
  Tree() : dir_(*fs::TempDir::create("systree-")) {}
  const std::string& root() const { return dir_.path(); }
  Tree& file(const std::string& abs, const std::string& content) {
    mkdirs(fs::dir_name(abs));
    EXPECT_TRUE(fs::write_file(root() + abs, content).has_value()) << abs;
    return *this;
  }
  Tree& link(const std::string& abs, const std::string& target) {
    mkdirs(fs::dir_name(abs));
    EXPECT_EQ(::symlink(target.c_str(), (root() + abs).c_str()), 0) << abs;
    return *this;
  }
  Tree& dir(const std::string& abs) {
    mkdirs(abs);
    return *this;
  }

 private:
  void mkdirs(const std::string& abs) {
    std::string p = root();
    for (auto part : strings::split(abs, "/")) {
      if (part.empty()) continue;
      p += "/" + std::string(part);
      ::mkdir(p.c_str(), 0755);
    }
  }
  fs::TempDir dir_;
};

}  // namespace agent::systeminfo::testing
