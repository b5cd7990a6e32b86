// The carried installer scripts, run for real: the memory tester cloned from a
// local git repository and compiled with the real nvcc, missing build tools
// installed through stand-in package managers (tests/fakes/pkgmgr) that record
// what they were asked for, and DCGM's packages with NVIDIA's apt repository
// bootstrapped from a keyring served from a local file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "gpu/tests/test_support.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "benchmark/vettrix/process.h"
#include "benchmark/vettrix/provider.h"

namespace agent::vettrix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agent::testing::dirEntries;
using agent::testing::ScopedEnv;

constexpr const char* kCudaBin = "/usr/local/cuda/bin";
const std::vector<std::string> kManagers = {"apt-get", "dnf", "yum", "zypper", "pacman", "dpkg"};

std::string sha256Of(const std::string& path) {
  auto out = proc::output({"sha256sum", path});
  if (!out) return {};
  return std::string(out->substr(0, 64));
}

// Replaces the script's setting line NAME="..." with NAME="value".
std::string withSetting(std::string text, const std::string& name, const std::string& value) {
  const std::string key = "\n" + name + "=\"";
  size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, name + "=\"" + value + "\"");
  return text;
}

// A machine of its own for one installer run: a search path made of links to
// the system's programs minus the hidden ones and every package manager, the
// stand-in managers the case names, and home, base and temporary directories.
class Sandbox {
 public:
  struct Options {
    std::set<std::string> hidden;           // system programs left off the path
    std::vector<std::string> managers;      // stand-in package managers on the path
    bool cuda = true;                       // /usr/local/cuda/bin on the path
  };

  explicit Sandbox(Options o) : options_(std::move(o)) {
    auto d = fs::TempDir::create("vettrix-installer-");
    if (!d) {
      ADD_FAILURE() << d.error().message();
      return;
    }
    root_ = std::move(*d);
    for (const char* sub : {"tools", "stubs", "pkg", "pkg/bin", "home", "tmp", "srcs"}) {
      ::mkdir((root_.path() + "/" + sub).c_str(), 0755);
    }
    std::set<std::string> skip = options_.hidden;
    skip.insert(kManagers.begin(), kManagers.end());
    skip.insert({"sudo", "id", "apt", "nvcc"});
    for (const auto& name : dirEntries("/usr/bin")) {
      if (skip.contains(name)) continue;
      (void)::symlink(("/usr/bin/" + name).c_str(), (root_.path() + "/tools/" + name).c_str());
    }
    const std::string stub = agent::testing::fakesDir() + "/pkgmgr/fake_pkg";
    std::vector<std::string> stubs = options_.managers;
    stubs.push_back("sudo");
    stubs.push_back("id");
    for (const auto& name : stubs) (void)::symlink(stub.c_str(), (root_.path() + "/stubs/" + name).c_str());
  }

  std::string root() const { return root_.path(); }
  std::string pkg() const { return root_.path() + "/pkg"; }
  std::string home() const { return root_.path() + "/home"; }
  std::string tmp() const { return root_.path() + "/tmp"; }
  std::string binDir() const { return home() + "/.local/norvane/bin"; }
  std::string target() const { return binDir() + "/cuda_memtest"; }
  std::string path() const {
    std::string p = pkg() + "/bin:" + root_.path() + "/stubs:" + root_.path() + "/tools";
    if (options_.cuda) p += std::string(":") + kCudaBin;
    return p;
  }

  // The stand-in managers' package table (see fake_pkg).
  void packages(const std::string& table) { (void)fs::write_file(pkg() + "/packages", table); }
  void flag(const std::string& name, const std::string& text = "") { (void)fs::write_file(pkg() + "/" + name, text); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = fs::read_file(pkg() + "/calls.log").value_or("");
    for (auto line : strings::split(text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  // A repository holding `files` (path -> content; a trailing "*" on the
  // path makes the file executable) in one commit; its commit identifier.
  std::string repo(const std::string& name, const std::map<std::string, std::string>& files,
                   std::string* commit) {
    const std::string src = root_.path() + "/srcs/" + name;
    for (const auto& [path, content] : files) {
      std::string rel = path;
      mode_t mode = 0644;
      if (rel.ends_with("*")) {
        rel.pop_back();
        mode = 0755;
      }
      const std::string full = src + "/" + rel;
      (void)proc::output({"mkdir", "-p", fs::dir_name(full)});
      EXPECT_TRUE(fs::write_file(full, content, mode));
    }
    return makeRepo(name, src, commit);
  }
  // The repository of the project's own small CUDA program (tests/fakes/memtest_repo).
  std::string cudaRepo(std::string* commit) { return makeRepo("cuda", "", commit); }

  // Runs the memory tester's installer as set-up does; `output` gets what it printed.
  Status installMemtest(const std::string& repo, const std::string& revision, std::string* output = nullptr) {
    return installMemtestText(cudaMemtestInstallerText(repo, revision), output, 10min);
  }
  Status installMemtestText(std::string text, std::string* output, std::chrono::milliseconds limit) {
    shellCudaMemtestDependency p;
    p.installerScript = std::move(text);
    p.runInstallerScript = [output, limit](const std::string& script, const std::string& base) {
      return runChecked(sanitizeInstallerScriptPath(script), {{"NORVANE_BASE_DIR", base}}, output, limit);
    };
    Scoped env(*this);
    return p.Install();
  }
  // Runs the DCGM installer with its settings pointed into the sandbox.
  Status installDCGM(std::string text, std::string* output = nullptr) {
    shellDCGMDependency p;
    p.installerScript = std::move(text);
    p.runInstallerScript = [output](const std::string& script) {
      return runChecked(sanitizeExecutablePath(script, "install_dcgm.sh", "dcgm installer script"), {}, output);
    };
    Scoped env(*this);
    return p.Install();
  }
  std::string lookPath(const std::string& name) {
    Scoped env(*this);
    return proc::look_path(name);
  }

  // Nothing of a run left in the temporary directory.
  void expectNoLeftovers() const {
    EXPECT_THAT(dirEntries(tmp()), ::testing::IsEmpty()) << "temporary files left behind";
    for (const auto& name : dirEntries(binDir())) {
      EXPECT_TRUE(name == "cuda_memtest" || name == "cuda_memtest.revision") << name << " left in the base directory";
    }
  }

 private:
  struct Scoped {
    explicit Scoped(const Sandbox& s)
        : path("PATH", s.path()), home("HOME", s.home()), tmp("TMPDIR", s.tmp()), pkg("FAKE_PKG_DIR", s.pkg()) {}
    ScopedEnv path, home, tmp, pkg;
  };

  static Result<std::string> runChecked(Result<std::string> script, std::vector<std::pair<std::string, std::string>> env,
                                        std::string* output, std::chrono::milliseconds limit = 10min) {
    if (!script) return std::unexpected(script.error());
    auto r = runInstaller(*script, std::move(env), limit);
    if (output != nullptr) {
      if (r) {
        *output = *r;
      } else if (auto* d = r.error().find<InstallerOutput>()) {
        *output = d->output;
      }
    }
    return r;
  }

  std::string makeRepo(const std::string& name, const std::string& src, std::string* commit) {
    const std::string dest = root_.path() + "/repo-" + name;
    std::vector<std::string> argv = {"/bin/bash", agent::testing::fakesDir() + "/memtest_repo/make_repo.sh", dest};
    if (!src.empty()) argv.push_back(src);
    auto out = proc::output(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (commit != nullptr) *commit = out ? std::string(strings::trim(*out)) : "";
    return dest;
  }

  Options options_;
  fs::TempDir root_;
};

// A Makefile build in the cuda_memtest sub-directory: no compiler run, a
// shell script as the product.
const std::map<std::string, std::string> kMakeLayout = {
    {"cuda_memtest/Makefile",
     "cuda_memtest:\n\tprintf '%s\\n' '#!/bin/sh' 'echo cuda_memtest version 0.9.2-make' > cuda_memtest\n"
     "\tchmod 755 cuda_memtest\n"},
    {"README", "make layout\n"}};

std::string versionOf(const std::string& binary) {
  auto out = proc::output({binary, "--version"}, 30s);
  return out ? std::string(strings::trim(*out)) : "error: " + out.error().message();
}

TEST(MemtestInstaller, ClonesAndCompilesTheCudaProgramWithNvcc) {
  Sandbox sb({});
  std::string commit;
  const std::string repo = sb.cudaRepo(&commit);
  ASSERT_EQ(commit.size(), 40u);
  // An older build is replaced; so is a stray file of an earlier, broken run.
  ASSERT_EQ(::system(("mkdir -p " + sb.binDir()).c_str()), 0);
  ASSERT_TRUE(fs::write_file(sb.target(), "#!/bin/sh\necho cuda_memtest version 0.0.1-old\n", 0755));
  std::string output;
  auto st = sb.installMemtest(repo, commit, &output);
  ASSERT_TRUE(st) << st.error().message() << "\n" << output;
  EXPECT_THAT(output, HasSubstr("[cuda_memtest-install] [INFO] Existing cuda_memtest at " + sb.target() + " will be rebuilt"));
  EXPECT_THAT(output, HasSubstr("[cuda_memtest-install] [INFO] cuda_memtest downloaded and installed successfully"));
  EXPECT_THAT(output, HasSubstr(kCudaBin));  // cmake was given the real nvcc
  EXPECT_THAT(sb.calls(), ::testing::IsEmpty()) << "nothing to install";

  // What the build produced: an ELF executable carrying CUDA device code,
  // answering --version itself (the rest needs a GPU).
  struct stat st_target {};
  ASSERT_EQ(::lstat(sb.target().c_str(), &st_target), 0);
  EXPECT_TRUE(S_ISREG(st_target.st_mode));
  EXPECT_EQ(st_target.st_mode & 07777, 0755u);
  const std::string bytes = fs::read_file(sb.target()).value_or("");
  EXPECT_TRUE(bytes.starts_with("\x7f" "ELF"));
  EXPECT_THAT(bytes, HasSubstr(".nv_fatbin"));
  EXPECT_EQ(versionOf(sb.target()), "cuda_memtest version 0.9.1-fixture");
  // The revision it was built from, for set-up to keep it next time.
  EXPECT_EQ(fs::read_file(sb.target() + ".revision").value_or(""), commit + "\n");
  sb.expectNoLeftovers();
}

TEST(MemtestInstaller, MissingToolsComeFromThePackageManager) {
  struct Case {
    std::string name;
    Sandbox::Options sandbox;
    std::string packages;                // the managers' table
    std::vector<std::string> flags;      // fake_pkg switches (uid:1000, sudo_denied)
    std::vector<std::string> calls;      // expected among the recorded calls, in order
    std::string error;                   // empty: the install succeeds
    std::string output;                  // expected in the installer's output
  };
  const std::string tools = "git=/usr/bin/git cmake=/usr/bin/cmake make=/usr/bin/make gcc=/usr/bin/gcc g++=/usr/bin/g++";
  const std::string all5 = "git cmake make gcc g++";
  const std::vector<Case> cases = {
      {"git and cmake from apt",
       {{"git", "cmake"}, {"apt-get", "dnf"}},
       "git " + tools + "\ncmake\nmake\ngcc\ng++\n",
       {},
       {"apt-get update", "apt-get install -y --no-install-recommends " + all5},
       "",
       "cmake downloaded and installed successfully"},
      {"non-root with passwordless sudo",
       {{"git"}, {"apt-get"}},
       "git " + tools + "\ncmake\nmake\ngcc\ng++\n",
       {"uid:1000"},
       {"sudo -n true", "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends " + all5},
       "",
       "Setting up git (1.0-1)"},
      {"dnf names g++ gcc-c++ and does not know git",
       {{"git"}, {"dnf"}},
       "cmake\nmake\ngcc\ngcc-c++\n",
       {},
       {"dnf install -y git cmake make gcc gcc-c++"},
       "installer command failed: exit status 1: [cuda_memtest-install] [ERROR] Failed to install required packages "
       "via dnf: git cmake make gcc gcc-c++ (dnf: Error: Unable to find a match: git)",
       ""},
      {"a broken mirror: the manager's own words",
       {{"git"}, {"apt-get"}},
       "cmake\nmake\ngcc\ng++\n",
       {"update_fails:E: The repository 'http://mirror.example bookworm Release' does not have a Release file."},
       {"apt-get update", "apt-get install -y --no-install-recommends " + all5},
       "installer command failed: exit status 1: [cuda_memtest-install] [ERROR] Failed to install required packages "
       "via apt-get: git cmake make gcc g++ (apt-get: E: Unable to locate package git)",
       "[cuda_memtest-install] [WARN] Package index refresh via apt-get failed: E: The repository "
       "'http://mirror.example bookworm Release' does not have a Release file."},
      {"no package manager",
       {{"cmake"}, {}},
       "",
       {},
       {},
       "installer command failed: exit status 1: [cuda_memtest-install] [ERROR] No supported package manager found. "
       "Install required packages manually: git cmake make gcc g++",
       ""},
      {"non-root without passwordless sudo",
       {{"git"}, {"apt-get"}},
       "git " + tools + "\n",
       {"uid:1000", "sudo_denied"},
       {},
       "installer command failed: exit status 1: [cuda_memtest-install] [ERROR] Package manager 'apt-get' is available "
       "but root or passwordless sudo is required to install: git cmake make gcc g++",
       ""},
      {"nvcc from the second toolkit candidate",
       {{}, {"apt-get"}, false},
       "cuda-toolkit nvcc=/bin/true\n",
       {},
       {"apt-get install -y --no-install-recommends nvidia-cuda-toolkit",
        "apt-get install -y --no-install-recommends cuda-toolkit"},
       "",
       "Package install candidate failed: nvidia-cuda-toolkit (apt-get: E: Unable to locate package nvidia-cuda-toolkit)"},
      {"no toolkit package",
       {{}, {"apt-get"}, false},
       "",
       {},
       {"apt-get install -y --no-install-recommends cuda"},
       "installer command failed: exit status 1: [cuda_memtest-install] [ERROR] Failed to install CUDA toolkit "
       "package needed for nvcc",
       "[cuda_memtest-install] [WARN] nvcc not found; attempting CUDA toolkit install"},
      {"a toolkit without nvcc",
       {{}, {"pacman"}, false},
       "nvidia-cuda-toolkit\n",
       {},
       {"pacman -Sy --noconfirm", "pacman -Sy --noconfirm nvidia-cuda-toolkit"},
       "CUDA toolkit installation attempted but nvcc is still missing",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb(c.sandbox);
    sb.packages(c.packages);
    for (const auto& f : c.flags) {
      if (f.starts_with("uid:")) {
        sb.flag("uid", f.substr(4) + "\n");
      } else if (f.starts_with("update_fails:")) {
        sb.flag("update_fails", f.substr(13) + "\n");
      } else {
        sb.flag(f);
      }
    }
    std::string commit;
    const std::string repo = sb.repo("make", kMakeLayout, &commit);
    std::string output;
    auto st = sb.installMemtest(repo, commit, &output);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message() << "\n" << output;
      EXPECT_EQ(versionOf(sb.target()), "cuda_memtest version 0.9.2-make");
    } else {
      ASSERT_FALSE(st) << output;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      EXPECT_FALSE(fs::exists(sb.target()));
    }
    if (!c.output.empty()) {
      EXPECT_THAT(output, HasSubstr(c.output));
    }
    auto calls = sb.calls();
    size_t at = 0;
    for (const auto& want : c.calls) {
      auto it = std::find(calls.begin() + at, calls.end(), want);
      ASSERT_NE(it, calls.end()) << want << "\nrecorded:\n" << strings::join(calls, "\n");
      at = it - calls.begin() + 1;
    }
    if (c.sandbox.managers.empty()) {
      for (const auto& call : calls) EXPECT_TRUE(call.starts_with("id ") || call.starts_with("sudo ")) << call;
    }
    sb.expectNoLeftovers();
  }
}

TEST(MemtestInstaller, BrokenSourcesLeaveTheInstalledTesterAlone) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // empty: no repository at all
    std::string revision;                      // empty: the commit made
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a repository that does not exist", {}, "", "[ERROR] Failed to clone cuda_memtest source from "},
      {"a revision the repository lacks", kMakeLayout, std::string(40, 'e'),
       "[ERROR] cuda_memtest revision eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee is not available in "},
      {"a revision that is not a commit", kMakeLayout, "main",
       "[ERROR] cuda_memtest revision 'main' is not a commit identifier"},
      {"nothing to build", {{"README", "docs only\n"}}, "",
       "[ERROR] Could not find CMakeLists.txt or Makefile in cuda_memtest source tree"},
      {"a build without the tester", {{"Makefile", "all:\n\t@echo nothing to see\n"}}, "",
       "[ERROR] Build completed but cuda_memtest binary was not produced"},
      {"a build that fails", {{"Makefile", "all:\n\t@echo 'tests.cu(12): error: identifier undefined'; exit 3\n"}}, "",
       "[ERROR] Build of cuda_memtest failed (make): tests.cu(12): error: identifier undefined make: *** "
       "[Makefile:2: all] Error 3"},
      {"a CMake project that does not configure",
       {{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.18)\nmessage(FATAL_ERROR \"needs CUDA 99\")\n"}}, "",
       "[ERROR] Build of cuda_memtest failed (cmake): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb({});
    ASSERT_EQ(::system(("mkdir -p " + sb.binDir()).c_str()), 0);
    const std::string old = "#!/bin/sh\necho cuda_memtest version 0.0.1-old\n";
    ASSERT_TRUE(fs::write_file(sb.target(), old, 0755));
    std::string commit;
    const std::string repo = c.files.empty() ? sb.root() + "/no-such-repo" : sb.repo("r", c.files, &commit);
    std::string output;
    auto st = sb.installMemtest(repo, c.revision.empty() ? (commit.empty() ? std::string(40, 'a') : commit) : c.revision,
                                &output);
    ASSERT_FALSE(st) << output;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("installer command failed: exit status 1: "));
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_EQ(fs::read_file(sb.target()).value_or(""), old);
    sb.expectNoLeftovers();
  }
}

TEST(MemtestInstaller, AKilledInstallerLeavesNothingBehind) {
  Sandbox sb({});
  ASSERT_EQ(::system(("mkdir -p " + sb.binDir()).c_str()), 0);
  // A stray staged copy of an earlier run that was killed.
  ASSERT_TRUE(fs::write_file(sb.binDir() + "/.cuda_memtest.Xa81kQ2z", "partial", 0600));
  // The real installer makes its work directory, then hangs in the build
  // until the time limit kills it: its own clean-up never runs. (However far
  // a busy machine let it get, nothing may be left.)
  const std::string pidfile = sb.root() + "/build.pid";
  std::string commit;
  const std::string repo = sb.repo("hang", {{"Makefile", "all:\n\t@echo $$$$ > " + pidfile + "; sleep 600\n"}}, &commit);
  std::string output;
  auto st = sb.installMemtestText(cudaMemtestInstallerText(repo, commit), &output, 15s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "installer command failed: time limit of 15s exceeded, process group killed");
  if (const pid_t build = std::stoi(fs::read_file(pidfile).value_or("0")); build > 0) {
    bool gone = false;
    for (int i = 0; i < 250 && !(gone = agent::testing::processGone(build)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone) << "the build outlived the installer";
  }
  EXPECT_FALSE(fs::exists(sb.target()));
  sb.expectNoLeftovers();
}

TEST(InstallerRun, EndlessOutputAndHangsAreBounded) {
  auto dir = fs::TempDir::create("vettrix-installer-run-");
  ASSERT_TRUE(dir);
  // 24 MiB of output, then a failure: the error names the installer's own
  // error lines, and only the tail of the output is kept.
  const std::string loud = agent::testing::writeScript(
      dir->path(), "install_cuda_memtest.sh",
      "#!/bin/bash\nhead -c 25165824 /dev/zero | tr '\\0' 'y' | fold -w 4096\n"
      "echo '[x] [ERROR] package mirror answered garbage' >&2\nexit 1\n");
  auto r = runInstaller(loud, {}, 5min);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1: [x] [ERROR] package mirror answered garbage");
  auto* d = r.error().find<InstallerOutput>();
  ASSERT_NE(d, nullptr);
  // (Checked without printing: a failure would show megabytes.)
  EXPECT_LE(d->output.size(), 300u * 1024);
  EXPECT_TRUE(d->output.starts_with("[")) << d->output.substr(0, 100);
  EXPECT_NE(d->output.find("bytes of earlier output omitted]\n"), std::string::npos);
  EXPECT_NE(d->output.find("[x] [ERROR] package mirror answered garbage\n"), std::string::npos);

  // A hung installer and the child it started are killed at the limit.
  const std::string pidfile = dir->path() + "/pid";
  const std::string hung = agent::testing::writeScript(
      dir->path(), "install_dcgm.sh", "#!/bin/bash\nsleep 600 &\necho $! > " + pidfile + "\nwait\n");
  auto h = runInstaller(hung, {}, 2s);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), proc::kTimeout);
  EXPECT_EQ(h.error().message(), "time limit of 2s exceeded, process group killed");
  const pid_t child = std::stoi(fs::read_file(pidfile).value_or("0"));
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 250 && !(gone = agent::testing::processGone(child)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone) << "the installer's child outlived it";
}

// ---- DCGM ----

class DCGMInstaller : public ::testing::Test {
 protected:
  // The installer pointed into the sandbox: os-release, apt sources, plugin
  // directory and a file:// package repository.
  std::string script(const Sandbox& sb, const std::string& os_release) {
    const std::string etc = sb.root() + "/etc";
    (void)proc::output({"mkdir", "-p", etc + "/sources.list.d", sb.root() + "/plugins", sb.root() + "/repos"});
    (void)fs::write_file(etc + "/os-release", os_release);
    std::string text(dcgmInstallerText());
    text = withSetting(text, "CUDA_APT_REPO_BASE", "file://" + sb.root() + "/repos");
    text = withSetting(text, "OS_RELEASE_FILE", etc + "/os-release");
    text = withSetting(text, "APT_SOURCES_DIR", etc + "/sources.list.d");
    text = withSetting(text, "DCGM_PLUGIN_DIR", sb.root() + "/plugins");
    return text;
  }
  // Serves a keyring package for the lane; its SHA-256.
  std::string serveKeyring(const Sandbox& sb, const std::string& lane, const std::string& content) {
    const std::string dir = sb.root() + "/repos/" + lane + "/x86_64";
    (void)proc::output({"mkdir", "-p", dir});
    (void)fs::write_file(dir + "/cuda-keyring_1.1-1_all.deb", content);
    return sha256Of(dir + "/cuda-keyring_1.1-1_all.deb");
  }
  static std::string fakeDcgmi() { return "/bin/true"; }
};

const std::string kUbuntu2204 = "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n";

TEST_F(DCGMInstaller, PackagesAndPlugin) {
  struct Case {
    std::string name;
    std::vector<std::string> managers;
    std::string packages;
    std::vector<std::string> calls;
    std::string error;
    std::string output;
    bool plugin = false;  // the plugin is there at the end
  };
  const std::string plugin = "/plugins/libPulseTest.so.4";
  const std::vector<Case> cases = {
      {"apt, the cuda12 package and its plugin",
       {"apt-get"},
       "datacenter-gpu-manager-4-cuda12 dcgmi=/bin/true\ndatacenter-gpu-manager-4-proprietary-cuda12 @PLUGIN@=x\n",
       {"apt-get update", "apt-get install -y --no-install-recommends datacenter-gpu-manager-4-cuda13",
        "apt-get install -y --no-install-recommends datacenter-gpu-manager-4-cuda12",
        "apt-get install -y --no-install-recommends datacenter-gpu-manager-4-proprietary-cuda13",
        "apt-get install -y --no-install-recommends datacenter-gpu-manager-4-proprietary-cuda12"},
       "",
       "[dcgm-install] [INFO] Installed package set: datacenter-gpu-manager-4-proprietary-cuda12",
       true},
      {"dnf without a plugin package",
       {"dnf"},
       "datacenter-gpu-manager dcgmi=/bin/true\n",
       {"dnf install -y nvidia-dcgm", "dnf install -y datacenter-gpu-manager"},
       "",
       "DCGM proprietary diagnostics plugin package was not installed; pulse_test may be unavailable"},
      {"zypper knows no DCGM",
       {"zypper"},
       "",
       {"zypper --non-interactive install nvidia-dcgm"},
       "DCGM install command failed: exit status 1: [dcgm-install] [ERROR] Unable to install DCGM package (zypper: "
       "No provider of 'datacenter-gpu-manager' found.)",
       "[dcgm-install] [WARN] Package install candidate failed: nvidia-dcgm (zypper: No provider of 'nvidia-dcgm' "
       "found.)"},
      {"a package that brings no dcgmi",
       {"yum"},
       "nvidia-dcgm\n",
       {"yum install -y nvidia-dcgm"},
       "[dcgm-install] [ERROR] DCGM installation attempted but dcgmi is still missing",
       ""},
      {"no package manager", {}, "", {}, "[dcgm-install] [ERROR] Unable to detect package manager for DCGM installation", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb({{}, c.managers});
    std::string packages = c.packages;
    for (size_t at; (at = packages.find("@PLUGIN@")) != std::string::npos;) packages.replace(at, 8, sb.root() + plugin);
    sb.packages(packages);
    std::string output;
    auto st = sb.installDCGM(script(sb, kUbuntu2204), &output);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message() << "\n" << output;
      EXPECT_THAT(output, HasSubstr("[dcgm-install] [INFO] DCGM dependency setup completed"));
      EXPECT_EQ(sb.lookPath("dcgmi"), sb.pkg() + "/bin/dcgmi");
    } else {
      ASSERT_FALSE(st) << output;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
    if (!c.output.empty()) {
      EXPECT_THAT(output, HasSubstr(c.output));
    }
    EXPECT_EQ(fs::exists(sb.root() + plugin), c.plugin);
    auto calls = sb.calls();
    size_t at = 0;
    for (const auto& want : c.calls) {
      auto it = std::find(calls.begin() + at, calls.end(), want);
      ASSERT_NE(it, calls.end()) << want << "\nrecorded:\n" << strings::join(calls, "\n");
      at = it - calls.begin() + 1;
    }
    sb.expectNoLeftovers();
  }
}

TEST_F(DCGMInstaller, PackagesForTheDriversCUDAMajor) {
  // nvidia-smi's table names the driver's CUDA version (captures of 550 and
  // of 610's "CUDA UMD Version"): a DCGM build for a newer CUDA major would
  // not run on it, so none is tried.
  struct Case {
    std::string table;
    std::vector<std::string> tried;
  };
  const std::string apt = "apt-get install -y --no-install-recommends ";
  const std::vector<Case> cases = {
      {"table__H100NVLx2-550.54.14.txt",
       {apt + "datacenter-gpu-manager-4-cuda12", apt + "datacenter-gpu-manager-4-cuda11",
        apt + "datacenter-gpu-manager", apt + "nvidia-dcgm"}},
      {"table__7xB300-610.57.04-kmd-header.txt",
       {apt + "datacenter-gpu-manager-4-cuda13", apt + "datacenter-gpu-manager-4-cuda12",
        apt + "datacenter-gpu-manager-4-cuda11", apt + "datacenter-gpu-manager", apt + "nvidia-dcgm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Sandbox sb({{"nvidia-smi"}, {"apt-get"}});
    ASSERT_TRUE(fs::write_file(sb.pkg() + "/bin/nvidia-smi",
                               "#!/bin/sh\ncat '" + agent::testing::fixture("gpu-tools/nvidia-smi/" + c.table) + "'\n",
                               0755));
    sb.packages("");  // no DCGM package anywhere: every candidate is tried, twice around the bootstrap
    std::string output;
    auto st = sb.installDCGM(script(sb, "NAME=\"Debian\"\nID=debian\nVERSION_ID=\"12\"\n"), &output);
    ASSERT_FALSE(st) << output;
    std::vector<std::string> tried;
    for (const auto& call : sb.calls()) {
      if (call.starts_with(apt)) tried.push_back(call);
    }
    EXPECT_EQ(tried, c.tried) << output;
  }
}

TEST_F(DCGMInstaller, AptRepositoryBootstrap) {
  struct Case {
    std::string name;
    std::string os_release;
    std::string lane;            // where the keyring is served ("": nowhere)
    std::string pin = "served";  // the lane's digest in the script: "served" (the file's), "kept", "none"
    bool list_exists = false;    // the lane's list file is already there
    std::string error;           // empty: DCGM installs from the new repository
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"ubuntu 22.04", kUbuntu2204, "ubuntu2204", "served", false, "",
       {"[dcgm-install] [WARN] DCGM package not found in current apt repos; attempting NVIDIA CUDA repo bootstrap",
        "[dcgm-install] [INFO] Bootstrapping NVIDIA CUDA apt lane: ubuntu2204"}},
      {"ubuntu 24.04.1", "ID=ubuntu\nVERSION_ID=\"24.04.1\"\n", "ubuntu2404", "served", false, "", {}},
      {"a keyring whose digest does not match", kUbuntu2204, "ubuntu2204", "kept", false,
       "[dcgm-install] [ERROR] CUDA keyring checksum mismatch for lane 'ubuntu2204': expected "
       "d93190d50b98ad4699ff40f4f7af50f16a76dac3bb8da1eaaf366d47898ff8df, got ",
       {"[dcgm-install] [ERROR] Unable to bootstrap NVIDIA CUDA apt repository for lane 'ubuntu2204'",
        "[dcgm-install] [ERROR] Unable to configure NVIDIA CUDA apt repository for DCGM installation"}},
      {"a lane without a pinned digest", "ID=ubuntu\nVERSION_ID=24.04\n", "ubuntu2404", "none", false,
       "[dcgm-install] [ERROR] No pinned checksum for CUDA keyring lane 'ubuntu2404'", {}},
      {"a keyring that cannot be downloaded", kUbuntu2204, "", "served", false,
       "[dcgm-install] [ERROR] Unable to bootstrap NVIDIA CUDA apt repository for lane 'ubuntu2204'", {}},
      {"ubuntu 20.04", "ID=ubuntu\nVERSION_ID=\"20.04\"\n", "", "served", false,
       "[dcgm-install] [ERROR] Unsupported Ubuntu VERSION_ID='20.04' for CUDA apt bootstrap. Supported lanes: 22.04, "
       "24.04; [dcgm-install] [ERROR] Unable to configure NVIDIA CUDA apt repository for DCGM installation",
       {}},
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", "", "served", false,
       "[dcgm-install] [ERROR] Unsupported OS for CUDA apt bootstrap: ID='debian' VERSION_ID='12'. Supported Ubuntu "
       "lanes: 22.04, 24.04",
       {}},
      {"no os-release", "", "", "served", false,
       "Unsupported OS for CUDA apt bootstrap: ID='unknown' VERSION_ID='unknown'", {}},
      {"a lane already configured without DCGM", kUbuntu2204, "", "served", true,
       "[dcgm-install] [ERROR] Unable to install DCGM package via apt after repo bootstrap (apt-get: E: Unable to "
       "locate package nvidia-dcgm)",
       {"[dcgm-install] [INFO] Using existing NVIDIA CUDA apt lane: ubuntu2204"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb({{}, {"apt-get", "dpkg"}});
    std::string text = script(sb, c.os_release);
    if (c.os_release.empty()) ::unlink((sb.root() + "/etc/os-release").c_str());
    const std::string lane = c.lane.empty() ? "ubuntu2204" : c.lane;
    const std::string list = sb.root() + "/etc/sources.list.d/cuda-" + lane + "-x86_64.list";
    if (c.list_exists) (void)fs::write_file(list, "deb [signed-by=/x] https://elsewhere/ /\n");
    // DCGM is in NVIDIA's repository only: available once the lane's list exists.
    sb.packages("datacenter-gpu-manager-4-cuda13 dcgmi=/bin/true if_exists=" +
                (c.list_exists ? sb.root() + "/nowhere" : list) + "\n");
    if (!c.lane.empty()) {
      const std::string digest = serveKeyring(sb, c.lane, "!<arch>\ncuda-keyring stand-in for " + c.lane + "\n");
      ASSERT_EQ(digest.size(), 64u);
      if (c.pin == "served") text = withSetting(text, "CUDA_KEYRING_SHA256_" + c.lane, digest);
      if (c.pin == "none") text = withSetting(text, "CUDA_KEYRING_SHA256_" + c.lane, "");
    }
    std::string output;
    auto st = sb.installDCGM(text, &output);
    for (const auto& want : c.output) EXPECT_THAT(output, HasSubstr(want));
    const auto calls = sb.calls();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message() << "\n" << output;
      const std::string repo = "file://" + sb.root() + "/repos/" + c.lane + "/x86_64";
      EXPECT_EQ(fs::read_file(list).value_or(""),
                "deb [signed-by=/usr/share/keyrings/cuda-archive-keyring.gpg] " + repo + "/ /\n");
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "apt-get update"), 2) << "refreshed again after the bootstrap";
      EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("dpkg -i "); }),
                1);
      EXPECT_THAT(output, HasSubstr("Installed package set: datacenter-gpu-manager-4-cuda13"));
    } else {
      ASSERT_FALSE(st) << output;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("dpkg "); }),
                0)
          << "nothing unchecked installed";
      if (!c.list_exists) {
        EXPECT_FALSE(fs::exists(list));
      }
    }
    sb.expectNoLeftovers();
  }
}

}  // namespace
}  // namespace agent::vettrix
