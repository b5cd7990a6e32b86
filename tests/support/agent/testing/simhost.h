#pragma once
// A simulated GPU host for tests: assembled by tests/fakes/simhost/make_host.py
// from a host description, removed with the test.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::testing {

// The names in a directory ("." and ".." left out); none when it cannot be read.
inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// The action results a scripted-mode run printed, in order; a block that is
// not JSON fails the test.
inline std::vector<ResultMap> printedResults(const std::string& out) {
  std::vector<ResultMap> results;
  const std::string open = "Results:\n";
  const std::string close = "\n========================\n";
  size_t at = 0;
  while ((at = out.find(open, at)) != std::string::npos) {
    size_t begin = at + open.size();
    size_t end = out.find(close, begin);
    if (end == std::string::npos) break;
    auto j = json::parse_map(std::string_view(out).substr(begin, end - begin));
    EXPECT_TRUE(j) << out.substr(begin, 200);
    if (j) results.push_back(*j);
    at = end;
  }
  return results;
}

// Processes alive (zombies left out) whose environment holds `entry`
// ("NAME=value"), each as "<pid> <command line>": a variable unique to a test
// that every child of the agent inherits finds what outlived it.
inline std::vector<std::string> processesCarrying(const std::string& entry) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto environ = fs::read_file("/proc/" + pid + "/environ");
    if (!environ) continue;
    for (auto var : strings::split(*environ, std::string_view("\0", 1))) {
      if (var != entry) continue;
      auto stat = fs::read_file("/proc/" + pid + "/stat");
      auto close = stat ? stat->rfind(')') : std::string::npos;
      const bool zombie = close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
      if (stat && !zombie) out.push_back(pid + " " + fs::read_file("/proc/" + pid + "/cmdline").value_or(""));
      break;
    }
  }
  ::closedir(d);
  return out;
}

class SimHost {
 public:
  // Builds the host under a fresh temporary directory; fails the test on error.
  static std::optional<SimHost> make(const Json& description) {
    auto dir = fs::TempDir::create("simhost-test-");
    if (!dir) {
      ADD_FAILURE() << dir.error().message();
      return std::nullopt;
    }
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    ::unsetenv("LD_PRELOAD");
    SimHost host;
    host.root_ = std::move(*dir);
    host.dir_ = host.root_.path() + "/host";
    proc::Options o;
    o.argv = {"/usr/bin/python3", fakesDir() + "/simhost/make_host.py", "-", host.dir_};
    o.stdin_data = description.dump();
    o.timeout = std::chrono::minutes(2);
    auto r = proc::run(o);
    if (!r || !r->success()) {
      ADD_FAILURE() << "make_host.py failed: " << (r ? r->describe() + "\n" + r->err : r.error().message());
      return std::nullopt;
    }
    auto env = json::parse(fs::read_file(host.dir_ + "/env.json").value_or(""));
    if (!env) {
      ADD_FAILURE() << "no env.json";
      return std::nullopt;
    }
    host.env_ = *env;
    host.tmp_ = host.root_.path() + "/tmp";
    ::mkdir(host.tmp_.c_str(), 0700);
    return host;
  }

  const std::string& dir() const { return dir_; }
  // TMPDIR for the agent: script directories land here and can be counted.
  const std::string& tmp() const { return tmp_; }
  std::string python() const { return env_.at("PYTHON").get<std::string>(); }
  std::string bin() const { return env_.at("PATH_PREPEND").get<std::string>(); }
  std::string home() const { return env_.at("HOME").get<std::string>(); }
  std::string libdir() const { return env_.at("LD_LIBRARY_PATH").get<std::string>(); }

  // The environment a child agent gets on this host (added to the inherited one;
  // make() removed CUDA_VISIBLE_DEVICES and LD_PRELOAD from the test process,
  // since an empty visible-device list hides every GPU).
  std::vector<std::pair<std::string, std::string>> agentEnv() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"HOME", home()},
            {"LD_LIBRARY_PATH", libdir()},
            {"TMPDIR", tmp_}};
  }

  // Every measurement-script run so far, as recorded by the venv interpreter.
  std::vector<Json> runs() const {
    std::vector<Json> out;
    const std::string text = fs::read_file(dir_ + "/runs.log").value_or("");
    for (auto line : strings::split(text, "\n")) {
      if (line.empty()) continue;
      if (auto j = json::parse(line)) out.push_back(*j);
    }
    return out;
  }
  std::vector<Json> runs(const std::string& role) const {
    std::vector<Json> out;
    for (auto& r : runs()) {
      if (r["role"].is_string() && r["role"] == role) out.push_back(r);
    }
    return out;
  }

  // Fails the test if a process started on this host is still alive, or a
  // script directory was left behind. A process the run's last clean-up ended
  // may still be on its way out: each is given a few seconds to end.
  void expectCleanedUp() const {
    for (const auto& r : runs()) {
      bool gone = false;
      for (int i = 0; i < 150 && !(gone = runGone(r)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string pid = std::to_string(r["pid"].get<pid_t>());
      std::string now = fs::read_file("/proc/" + pid + "/cmdline").value_or("");
      std::replace(now.begin(), now.end(), '\0', ' ');
      EXPECT_TRUE(gone) << "process " << pid << " (" << r.dump() << ") outlived the run; its command line now: " << now;
    }
    EXPECT_TRUE(scriptDirs().empty()) << "left behind: " << strings::join(scriptDirs(), ", ");
  }

  // Whether the process of a runs.log record has ended. Its pid alone does not
  // name it: once it has ended and been reaped, the kernel gives the pid to a
  // later process (pids wrap at pid_max, within a minute on a busy machine).
  // The record's start time tells the two apart; a record without one is
  // judged by its pid.
  static bool runGone(const Json& run) {
    std::optional<unsigned long long> start;
    if (auto it = run.find("start"); it != run.end() && it->is_number_unsigned()) {
      start = it->get<unsigned long long>();
    }
    return processGone(run["pid"].get<pid_t>(), start);
  }

  std::vector<std::string> scriptDirs() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(tmp_.c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("kestrun-scripts-", 0) == 0) out.push_back(name);
      }
      ::closedir(d);
    }
    return out;
  }

  // Whether `pid` has ended (a zombie has); given `start` (its start time in
  // clock ticks after boot, field 22 of /proc/PID/stat), also when the pid now
  // names a process that started at another time.
  static bool processGone(pid_t pid, std::optional<unsigned long long> start = std::nullopt) {
    if (::kill(pid, 0) != 0) return true;
    auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return false;
    // The fields after the command's name, from the state (field 3) on.
    auto fields = strings::fields(std::string_view(*stat).substr(close + 1));
    if (!fields.empty() && fields[0] == "Z") return true;
    return start && fields.size() > 19 && fields[19] != std::to_string(*start);
  }

 private:
  fs::TempDir root_;
  std::string dir_;
  std::string tmp_;
  Json env_;
};

}  // namespace agent::testing
