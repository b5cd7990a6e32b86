// Run configuration, the checks on programs found on disk, the tester's
// command line and the memory-tester provider.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tests/test_support.h"
#include "config/settings.h"
#include "util/fs.h"
#include "benchmark/vettrix/process.h"
#include "benchmark/vettrix/provider.h"
#include "benchmark/vettrix/vettrix.h"

namespace agent::vettrix {
namespace {

using ::testing::HasSubstr;
using agent::testing::ScopedEnv;

TEST(EmbeddedPrograms, CleanupAndChurnAreCarried) {
  // The churn program is filled in by the agent: its placeholders must stand in it.
  EXPECT_THAT(std::string(cudaCleanupScript()), HasSubstr("print(\"cuda_cleanup_done\")"));
  for (const char* placeholder : {"__SEED__", "__OPS__", "__TOTAL_MB__"}) {
    EXPECT_THAT(std::string(allocationChurnScript()), HasSubstr(placeholder)) << placeholder;
  }
  EXPECT_THAT(std::string(allocationChurnScript()), HasSubstr("sys.exit(4 if failures else 0)"));
}

TEST(RunConfig, GpuIndexForms) {
  struct Case {
    std::string kwargs;  // JSON
    std::optional<int> index;
    bool error;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, false},
      {R"({"other": 1})", std::nullopt, false},
      {R"({"gpu_index": 2})", 2, false},
      {R"({"gpu_index": 2.0})", 2, false},
      {R"({"gpu_index": " 3 "})", 3, false},
      {R"({"gpu_index": "0"})", 0, false},
      {R"({"gpu_index": 2.5})", std::nullopt, true},
      {R"({"gpu_index": -1})", std::nullopt, true},
      {R"({"gpu_index": null})", std::nullopt, true},
      {R"({"gpu_index": "abc"})", std::nullopt, true},
      {R"({"gpu_index": "-1"})", std::nullopt, true},
      {R"({"gpu_index": ""})", std::nullopt, true},
      {R"({"gpu_index": true})", std::nullopt, true},
      {R"({"gpu_index": [1]})", std::nullopt, true},
      {R"({"gpu_index": 1e300})", std::nullopt, true},
      {R"({"gpu_index": 99999999999})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ResultMap kwargs = ResultMap::parse(c.kwargs);
    auto cfg = runConfigFromArgs(&kwargs);
    if (c.error) {
      ASSERT_FALSE(cfg) << c.kwargs;
      EXPECT_EQ(cfg.error().message(), "invalid gpu_index: expected non-negative int") << c.kwargs;
      continue;
    }
    ASSERT_TRUE(cfg) << c.kwargs << ": " << cfg.error().message();
    EXPECT_EQ(cfg->gpu_index, c.index) << c.kwargs;
  }
  auto none = runConfigFromArgs(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->gpu_index);
}

TEST(RunConfig, FlagValuesAndTheirOrder) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
    bool error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {"", false, false},          {"0", false, false},
      {"1", true, false},           {" 1   # memtest off", true, false}, {"#1", false, false},
      {"true", false, true},        {"2", false, true},          {"1 1", false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv flag("DEBUG_VETTRIX_DISABLE_MEMTEST", c.value);
    ScopedEnv dcgm("DEBUG_VETTRIX_DISABLE_DCGM", std::nullopt);
    ScopedEnv install("DEBUG_VETTRIX_INSTALL_ONLY", std::nullopt);
    auto cfg = runConfigFromArgs(nullptr);
    if (c.error) {
      ASSERT_FALSE(cfg) << c.value.value_or("<unset>");
      EXPECT_EQ(cfg.error().message(), "invalid DEBUG_VETTRIX_DISABLE_MEMTEST: expected 1 or 0");
      continue;
    }
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->memtest_disabled, c.disabled) << c.value.value_or("<unset>");
  }
  // gpu_index is checked first, then the variables in order.
  ScopedEnv dcgm("DEBUG_VETTRIX_DISABLE_DCGM", "yes");
  ScopedEnv install("DEBUG_VETTRIX_INSTALL_ONLY", "maybe");
  ResultMap bad = ResultMap::parse(R"({"gpu_index": "x"})");
  EXPECT_EQ(runConfigFromArgs(&bad).error().message(), "invalid gpu_index: expected non-negative int");
  EXPECT_EQ(runConfigFromArgs(nullptr).error().message(), "invalid DEBUG_VETTRIX_DISABLE_DCGM: expected 1 or 0");
  ScopedEnv dcgm_ok("DEBUG_VETTRIX_DISABLE_DCGM", "1");
  EXPECT_EQ(runConfigFromArgs(nullptr).error().message(), "invalid DEBUG_VETTRIX_INSTALL_ONLY: expected 1 or 0");
}

class OnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::create("vettrix-disk-");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
  }
  std::string file(const std::string& name, mode_t mode) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(fs::write_file(path, "#!/bin/sh\nexit 0\n", mode));
    return path;
  }
  fs::TempDir dir_;
};

TEST_F(OnDisk, ExecutablePathChecks) {
  const std::string good = file("cuda_memtest", 0755);
  file("cuda_memtest.txt", 0755);
  ::mkdir((dir_.path() + "/sub").c_str(), 0700);
  const std::string noexec = file("sub/cuda_memtest", 0644);
  const std::string link = dir_.path() + "/link/cuda_memtest";
  ::mkdir((dir_.path() + "/link").c_str(), 0700);
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ::mkdir((dir_.path() + "/dir").c_str(), 0700);
  ::mkdir((dir_.path() + "/dir/cuda_memtest").c_str(), 0700);

  const std::string label = "cuda_memtest executable";
  EXPECT_EQ(sanitizeExecutablePath("  " + dir_.path() + "/sub/../cuda_memtest ", "cuda_memtest", label).value(), good);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {link, "cuda_memtest executable path is not a regular file: \"" + link + "\""},
      {noexec, "cuda_memtest executable is not executable: \"" + noexec + "\""},
      {dir_.path() + "/dir/cuda_memtest", "cuda_memtest executable path is not a regular file: \"" + dir_.path() + "/dir/cuda_memtest\""},
      {dir_.path() + "/cuda_memtest.txt", "invalid cuda_memtest executable path: \"" + dir_.path() + "/cuda_memtest.txt\""},
      {dir_.path() + "/missing/cuda_memtest",
       "cuda_memtest executable path is not accessible: lstat " + dir_.path() + "/missing/cuda_memtest: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = sanitizeExecutablePath(c.path, "cuda_memtest", label);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto script = sanitizeExecutablePath(dir_.path() + "/run.sh", "install_cuda_memtest.sh", "installer script");
  EXPECT_EQ(script.error().message(), "invalid installer script path: \"" + dir_.path() + "/run.sh\"");

  // Found on the search path only as a symbolic link: refused when it is run.
  ScopedEnv path("PATH", dir_.path() + "/link");
  auto resolved = resolveCudaMemtestBinaryPath("");
  ASSERT_FALSE(resolved);
  EXPECT_THAT(resolved.error().message(), HasSubstr("path is not a regular file"));
  ScopedEnv empty("PATH", dir_.path() + "/dir/cuda_memtest");
  EXPECT_EQ(resolveCudaMemtestBinaryPath(" ").error().message(), "cuda_memtest binary not found in PATH");
}

// A root run takes a tool from the search path only when nobody but root or
// this user can have put it there: a planted one in a world-writable
// directory is refused, naming it.
TEST_F(OnDisk, PlantedToolsOnThePathAreRefused) {
  const std::string planted = dir_.path() + "/planted";
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_TRUE(fs::write_file(planted + "/dcgmi", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::write_file(planted + "/cuda_memtest", "#!/bin/sh\n", 0755));
  const std::string why = planted + " is writable by others (mode 0777)";

  shellDCGMDependency dcgm;
  dcgm.lookPath = [&](const std::string& name) { return planted + "/" + name; };
  dcgm.checkTool = fs::check_tool_path;  // what checkToolFoundOnPath does as root
  auto d = dcgm.EnsureAvailable(false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "refusing dcgmi " + planted + "/dcgmi found on PATH: " + why);

  shellCudaMemtestDependency memtest;
  memtest.userHomeDir = [&]() -> Result<std::string> { return dir_.path() + "/home"; };
  memtest.lookPath = dcgm.lookPath;
  memtest.checkTool = fs::check_tool_path;
  auto m = memtest.EnsureAvailable(false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "refusing cuda_memtest " + planted + "/cuda_memtest found on PATH: " + why);

  // The real check: the same as root, none otherwise.
  auto real = checkToolFoundOnPath(planted + "/dcgmi");
  EXPECT_EQ(real.has_value(), ::geteuid() != 0);
  const std::string own = file("dcgmi", 0755);
  EXPECT_TRUE(checkToolFoundOnPath(own).has_value());
}

TEST(TesterArgs, EveryFlagChecked) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {{"--device", "0", "--max_num_blocks", "78000", "--verbose", "1", "--exit_on_error", "--num_passes", "1",
        "--num_iterations", "1"},
       ""},
      {{"--version"}, ""},
      {{"--device"}, "missing value for --device"},
      {{"--device", "x"}, "invalid numeric value \"x\" for --device"},
      {{"--device", "1;rm -rf /"}, "invalid numeric value \"1;rm -rf /\" for --device"},
      {{"--device", "1\0"s}, "invalid value for --device"},
      {{"--stress"}, "unsupported cuda_memtest arg: --stress"},
      {{"--version", "x\0y"s}, "invalid cuda_memtest arg at index 1"},
  };
  for (const auto& c : cases) {
    auto r = validateCudaMemtestArgs(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The provider with every operating-system operation under the test's control.
struct FakeOS {
  std::map<std::string, mode_t> files;
  std::string on_path;
  std::string home = "/home/op";
  std::vector<std::string> calls;
  Status install_result;
  std::string path_env;
  std::string untrusted;  // a path checkTrusted refuses
  std::map<std::string, std::string> texts;  // what readFile finds

  std::shared_ptr<shellCudaMemtestDependency> provider() {
    auto p = std::make_shared<shellCudaMemtestDependency>();
    p->revision = std::string(40, 'c');
    p->readFile = [this](const std::string& path) -> Result<std::string> {
      auto it = texts.find(path);
      if (it == texts.end()) return fail("open {}: no such file or directory", path);
      return it->second;
    };
    p->lookPath = [this](const std::string& n) {
      calls.push_back("lookPath " + n);
      return on_path;
    };
    p->userHomeDir = [this]() -> Result<std::string> { return home; };
    p->checkTrusted = [this](const std::string& path) -> Status {
      if (path == untrusted) return fail("{} is owned by uid 1001, not by this user or root", fs::dir_name(path));
      return {};
    };
    p->stat = [this](const std::string& path) -> Result<FileInfo> {
      auto it = files.find(path);
      if (it == files.end()) return fail("stat {}: no such file or directory", path);
      return FileInfo{it->second};
    };
    p->setenv = [this](const std::string& name, const std::string& value) -> Status {
      calls.push_back("setenv " + name);
      path_env = value;
      return {};
    };
    p->mkdirTemp = [this](const std::string&, const std::string& pattern) -> Result<std::string> {
      calls.push_back("mkdirTemp " + pattern);
      return std::string("/tmp/accelerator-memtest-install-1");
    };
    p->removeAll = [this](const std::string& path) -> Status {
      calls.push_back("removeAll " + path);
      return {};
    };
    p->writeFile = [this](const std::string& path, const std::string&, mode_t mode) -> Status {
      calls.push_back(fmt::format("writeFile {} {:o}", path, mode));
      return {};
    };
    p->runInstallerScript = [this](const std::string& script, const std::string& base) -> Result<std::string> {
      calls.push_back("run " + script + " " + base);
      if (!install_result) return std::unexpected(install_result.error());
      files["/home/op/.local/norvane/bin/cuda_memtest"] = 0100755;
      return std::string("built\n");
    };
    return p;
  }
};

TEST(MemtestProvider, FindsTheDedicatedBuildThenThePath) {
  FakeOS os;
  auto p = os.provider();
  EXPECT_EQ(p->dedicatedCudaMemtestPath(), "/home/op/.local/norvane/bin/cuda_memtest");
  auto missing = p->EnsureAvailable(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cuda_memtest binary not found in PATH. Re-run with --setup to auto-install it for VettrixBenchmark");

  os.on_path = "/usr/local/bin/cuda_memtest";
  EXPECT_EQ(p->EnsureAvailable(false).value(), "/usr/local/bin/cuda_memtest");

  os.files["/home/op/.local/norvane/bin/cuda_memtest"] = 0100644;  // not executable: not usable
  EXPECT_EQ(p->EnsureAvailable(false).value(), "/usr/local/bin/cuda_memtest");
  os.files["/home/op/.local/norvane/bin/cuda_memtest"] = 0100700;
  EXPECT_EQ(p->EnsureAvailable(false).value(), "/home/op/.local/norvane/bin/cuda_memtest");
  EXPECT_TRUE(os.path_env.starts_with("/home/op/.local/norvane/bin:"));

  os.home = "  ";
  ScopedEnv tmp("TMPDIR", "/scratch");
  EXPECT_EQ(p->dedicatedCudaMemtestPath(), "/scratch/norvane/bin/cuda_memtest");

  // A tester planted in a shared base directory is refused, not run.
  os.files["/scratch/norvane/bin/cuda_memtest"] = 0100755;
  os.untrusted = "/scratch/norvane/bin/cuda_memtest";
  os.path_env.clear();
  auto planted = p->EnsureAvailable(false);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().message(),
            "refusing cuda_memtest executable /scratch/norvane/bin/cuda_memtest: /scratch/norvane/bin is owned by uid "
            "1001, not by this user or root");
  EXPECT_EQ(os.path_env, "");
}

TEST(MemtestProvider, SetupBuildsOnceAndKeepsABuiltTesterOffline) {
  const std::vector<std::string> install = {
      "mkdirTemp accelerator-memtest-install-*",
      "writeFile /tmp/accelerator-memtest-install-1/install_cuda_memtest.sh 755",
      "writeFile /tmp/accelerator-memtest-install-1/vettrix_install_helpers.sh 644",
      "run /tmp/accelerator-memtest-install-1/install_cuda_memtest.sh /home/op/.local/norvane",
      "removeAll /tmp/accelerator-memtest-install-1"};
  const std::string tester = "/home/op/.local/norvane/bin/cuda_memtest";
  struct Case {
    std::string name;
    bool built;          // a tester in the base directory
    std::string stamp;   // its revision stamp; empty: none
    bool install_fails;  // offline, say
    bool installs;
    std::string error;   // empty: the tester is found
  };
  const std::string ours(40, 'c');
  const std::vector<Case> cases = {
      {"nothing built: built", false, "", false, true, ""},
      {"built from this revision: kept, no network needed", true, ours + "\n", true, false, ""},
      {"built from another revision: built again", true, std::string(40, 'd'), false, true, ""},
      {"no stamp: built again", true, "", false, true, ""},
      {"offline with another build: that build serves", true, std::string(40, 'd'), true, true, ""},
      {"offline with nothing built", false, "", true, true,
       "failed to install cuda_memtest in setup mode: installer command failed: exit status 1"},
  };
  for (const auto& c : cases) {
    FakeOS os;
    auto p = os.provider();
    p->installerScript = "#!/bin/bash\necho build\n";
    p->helperScript = "log_info() { :; }\n";
    if (c.built) os.files[tester] = 0100755;
    if (!c.stamp.empty()) os.texts[tester + ".revision"] = c.stamp;
    if (c.install_fails) os.install_result = std::unexpected(Error("exit status 1"));
    auto found = p->EnsureAvailable(true);
    std::vector<std::string> ran;
    for (const auto& call : os.calls) {
      if (!call.starts_with("setenv") && !call.starts_with("lookPath")) ran.push_back(call);
    }
    EXPECT_EQ(ran, c.installs ? install : std::vector<std::string>{}) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message();
      EXPECT_EQ(*found, tester) << c.name;
      EXPECT_TRUE(os.path_env.starts_with("/home/op/.local/norvane/bin:")) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message(), c.error) << c.name;
    }
  }

  auto bare = std::make_shared<shellCudaMemtestDependency>();
  bare->installerScript = " \n";
  EXPECT_EQ(bare->Install().error().message(), "embedded cuda_memtest installer script is empty");
  bare->installerScript = "#!/bin/bash\n";
  bare->helperScript.clear();
  EXPECT_EQ(bare->Install().error().message(), "embedded installer helper script is empty");
}

TEST(SetupPrivileges, RootOrPasswordlessSudo) {
  struct Case {
    uid_t euid;
    std::string sudo;  // where sudo is found; empty: not on the search path
    bool sudo_true;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0, "", false, true},
      {1000, "", false, false},
      {1000, "/usr/bin/sudo", false, false},  // sudo wants a password
      {1000, "/usr/bin/sudo", true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    PrivilegeProbe probe;
    probe.euid = [&] { return c.euid; };
    probe.lookPath = [&](const std::string& name) { return name == "sudo" ? c.sudo : std::string(); };
    probe.sudoTrue = [&](const std::string& sudo) {
      ran.push_back(sudo);
      return c.sudo_true;
    };
    auto st = ensureSetupPrivileges(probe);
    EXPECT_EQ(bool(st), c.ok) << c.euid << " " << c.sudo;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "setup mode for Vettrix requires root or passwordless sudo");
    }
    EXPECT_EQ(ran.size(), c.euid != 0 && !c.sudo.empty() ? 1u : 0u) << c.euid << " " << c.sudo;
  }
}

class OneGPU : public gpu::Accelerator {
 public:
  std::string BenchmarkScriptName() const override { return {}; }
  Result<gpu::GPUInfo> Detect() const override {
    gpu::GPUInfo g;
    g.GPUName = "NVIDIA H100 80GB HBM3";
    g.TotalMemoryMiB = 81559;
    g.GPUCount = 1;
    return g;
  }
  Result<std::string> VLLMImage(const gpu::GPUInfo&) const override { return std::string(); }
};

TEST(SetupPrivileges, ValidationStopsBeforeAnyInstaller) {
  FakeOS os;
  auto memtest = os.provider();
  VettrixOptions options;
  options.setup_privileges = [] {
    PrivilegeProbe probe;
    probe.euid = [] { return uid_t(1000); };
    probe.lookPath = [](const std::string&) { return std::string(); };
    probe.sudoTrue = [](const std::string&) { return true; };
    return ensureSetupPrivileges(probe);
  };
  VettrixBenchmark b(std::make_shared<OneGPU>(), memtest, std::make_shared<pendingDCGMDependency>(), options);
  const bool saved = config::settings().SetupRequested;
  config::settings().SetupRequested = true;
  auto st = b.Validate(ResultMap::object());
  config::settings().SetupRequested = saved;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "setup mode for Vettrix requires root or passwordless sudo");
  EXPECT_THAT(os.calls, ::testing::IsEmpty());
}

// The DCGM provider with its operations under the test's control.
TEST(DCGMProvider, FindsOrInstalls) {
  std::string on_path;
  std::vector<std::string> calls;
  Result<std::string> install_result = std::string("[dcgm-install] [INFO] done\n");
  bool installs_dcgmi = true;
  shellDCGMDependency p;
  p.lookPath = [&](const std::string& name) {
    calls.push_back("lookPath " + name);
    return on_path;
  };
  p.mkdirTemp = [&](const std::string&, const std::string& pattern) -> Result<std::string> {
    calls.push_back("mkdirTemp " + pattern);
    return std::string("/tmp/accelerator-dcgm-install-7");
  };
  p.removeAll = [&](const std::string& path) -> Status {
    calls.push_back("removeAll " + path);
    return {};
  };
  p.writeFile = [&](const std::string& path, const std::string&, mode_t mode) -> Status {
    calls.push_back(fmt::format("writeFile {} {:o}", path, mode));
    return {};
  };
  p.runInstallerScript = [&](const std::string& script) -> Result<std::string> {
    calls.push_back("run " + script);
    if (install_result && installs_dcgmi) on_path = "/usr/bin/dcgmi";
    return install_result;
  };
  EXPECT_EQ(p.EnsureAvailable(false).error().message(), "dcgmi not found in PATH");

  EXPECT_EQ(p.EnsureAvailable(true).value(), "/usr/bin/dcgmi");
  EXPECT_THAT(calls, ::testing::ElementsAre("lookPath dcgmi", "lookPath dcgmi", "mkdirTemp accelerator-dcgm-install-*",
                                            "writeFile /tmp/accelerator-dcgm-install-7/install_dcgm.sh 755",
                                            "writeFile /tmp/accelerator-dcgm-install-7/vettrix_install_helpers.sh 644",
                                            "run /tmp/accelerator-dcgm-install-7/install_dcgm.sh",
                                            "removeAll /tmp/accelerator-dcgm-install-7", "lookPath dcgmi"));
  calls.clear();
  EXPECT_EQ(p.EnsureAvailable(true).value(), "/usr/bin/dcgmi");  // found: nothing installed
  EXPECT_THAT(calls, ::testing::ElementsAre("lookPath dcgmi"));

  on_path.clear();
  installs_dcgmi = false;
  EXPECT_EQ(p.EnsureAvailable(true).error().message(),
            "dcgmi installation attempted but binary is still not discoverable in PATH");
  install_result = std::unexpected(Error("exit status 1: [dcgm-install] [ERROR] Unable to install DCGM package"));
  EXPECT_EQ(p.EnsureAvailable(true).error().message(),
            "failed to install DCGM dependencies: DCGM install command failed: exit status 1: [dcgm-install] [ERROR] "
            "Unable to install DCGM package");
  EXPECT_EQ(calls.back(), "removeAll /tmp/accelerator-dcgm-install-7");

  p.writeFile = [&](const std::string& path, const std::string&, mode_t) -> Status {
    if (path.ends_with("helpers.sh")) return fail("open {}: no space left on device", path);
    return {};
  };
  EXPECT_EQ(p.Install().error().message(),
            "failed to write DCGM installer helper script: open "
            "/tmp/accelerator-dcgm-install-7/vettrix_install_helpers.sh: no space left on device");
  p.mkdirTemp = [](const std::string&, const std::string&) -> Result<std::string> { return fail("mkdir: read-only"); };
  EXPECT_EQ(p.Install().error().message(), "failed to create temp install directory: mkdir: read-only");
  p.helperScript = "\n";
  EXPECT_EQ(p.Install().error().message(), "embedded DCGM installer helper script is empty");
  p.installerScript.clear();
  EXPECT_EQ(p.Install().error().message(), "embedded DCGM installer script is empty");
}

// The carried texts: the build's source settings filled into the memory
// tester's installer, both installers loading the library beside them.
TEST(InstallerTexts, CarriedAndFilledIn) {
  const std::string text = cudaMemtestInstallerText("https://git.example/cuda_memtest.git", std::string(40, 'a'));
  EXPECT_THAT(text, HasSubstr("CUDA_MEMTEST_REPO_URL=\"https://git.example/cuda_memtest.git\"\n"));
  EXPECT_THAT(text, HasSubstr("CUDA_MEMTEST_REVISION=\"" + std::string(40, 'a') + "\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("@CUDA_MEMTEST")));
  EXPECT_TRUE(text.starts_with("#!/usr/bin/env bash\n"));
  EXPECT_TRUE(std::string(dcgmInstallerText()).starts_with("#!/usr/bin/env bash\n"));
  for (std::string_view t : {std::string_view(text), dcgmInstallerText()}) {
    EXPECT_THAT(std::string(t), HasSubstr("source \"${SCRIPT_DIR}/vettrix_install_helpers.sh\""));
  }
  EXPECT_THAT(std::string(installerHelpersText()), HasSubstr("install_first_available()"));
  // The default provider carries the build's settings.
  shellCudaMemtestDependency p;
  EXPECT_THAT(p.installerScript, ::testing::Not(HasSubstr("@CUDA_MEMTEST")));
  EXPECT_EQ(p.helperScript, installerHelpersText());
}

TEST_F(OnDisk, InstallerScriptPathChecks) {
  const std::string good = file("install_cuda_memtest.sh", 0755);
  ::mkdir((dir_.path() + "/l").c_str(), 0700);
  const std::string link = dir_.path() + "/l/install_cuda_memtest.sh";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ::mkdir((dir_.path() + "/n").c_str(), 0700);
  const std::string noexec = file("n/install_cuda_memtest.sh", 0644);
  const std::string renamed = file("install_dcgm.sh", 0755);
  EXPECT_EQ(sanitizeInstallerScriptPath(dir_.path() + "/./install_cuda_memtest.sh").value(), good);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {link, "installer script path is not a regular file: \"" + link + "\""},
      {noexec, "installer script is not executable: \"" + noexec + "\""},
      {renamed, "invalid installer script path: \"" + renamed + "\""},
      {dir_.path() + "/install_cuda_memtest.sh.bak", "invalid installer script path: \"" + dir_.path() + "/install_cuda_memtest.sh.bak\""},
      {"", "invalid installer script path: \"\""},
  };
  for (const auto& c : cases) {
    auto r = sanitizeInstallerScriptPath(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace agent::vettrix
