// The set-up side: base directory, compiled-in lanes and their resolution,
// carrying uv, venv creation and lane installs with the uv stand-in, the whole
// environment check on fake hosts, and clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "controller/backend_comm.h"
#include "config/settings.h"
#include "setup/install.h"
#include "setup/lanes/lanes.h"
#include "setup/paths.h"
#include "setup/setup.h"
#include "setup/setup_internal.h"
#include "setup/validations/gpu.h"
#include "setup/validations/python_env.h"
#include "support.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::setup {
namespace {

using testing::gpuFixture;
using testing::Sandbox;
using testing::ScopedEnv;
using testing::StepRecorder;
using testing::errorText;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs the body with the working directory changed, and changes it back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// ---------------------------------------------------------- base directory

TEST(BaseDir, HomeThenTmpdirThenTmp) {
  EXPECT_EQ(baseDirFor("/home/alice", "/scratch"), "/home/alice/.local/norvane");
  EXPECT_EQ(baseDirFor("/home/alice/", ""), "/home/alice/.local/norvane");
  EXPECT_EQ(baseDirFor("", "/scratch/t"), "/scratch/t/norvane");
  EXPECT_EQ(baseDirFor("", ""), "/tmp/norvane");
  Layout l = LayoutFor("/b");
  EXPECT_EQ(l.venv_python, "/b/.venv/bin/python");
  EXPECT_EQ(l.uv, "/b/uv/uv");
  EXPECT_EQ(l.python_dir, "/b/python");
  EXPECT_EQ(l.cache_dir, "/b/cache");
}

// ------------------------------------------------------ compiled-in lanes

TEST(Lanes, EveryLaneIsCarriedWithItsPins) {
  std::vector<std::string> names = lanes::LaneFileNames();
  std::set<std::string> have(names.begin(), names.end());
  for (int lane = 120; lane <= 130; ++lane) {
    EXPECT_TRUE(have.contains("cuda/requirements.cuda" + std::to_string(lane) + ".txt")) << lane;
  }
  for (int lane : {620, 631, 641, 700, 712, 713}) {
    EXPECT_TRUE(have.contains("amd/requirements.amd" + std::to_string(lane) + ".txt")) << lane;
  }
  EXPECT_EQ(names.size(), 17u);

  auto read = [](const std::string& kind, int lane) {
    auto text = lanes::ReadLaneFile(kind, "requirements." + kind + std::to_string(lane) + ".txt");
    EXPECT_TRUE(text) << lane;
    return std::string(text.value_or(""));
  };
  const std::string marker = "; python_version == \"3.12\" and platform_system == \"Linux\" and platform_machine == \"x86_64\"";
  for (int lane = 120; lane <= 130; ++lane) {
    std::string t = read("cuda", lane);
    bool direct = lane == 126 || lane == 128 || lane == 129 || lane == 130;
    std::string tag = "cu" + std::to_string(lane);
    for (const char* pin : {"vllm==0.22.0\n", "triton==3.6.0\n", "numpy==2.4.5\n", "psutil==7.2.2\n",
                            "nvidia-ml-py==13.595.45\n"}) {
      EXPECT_TRUE(strings::contains(t, pin)) << lane << " " << pin;
    }
    EXPECT_TRUE(strings::contains(t, lane == 129 ? "cupy-cuda13x==" : "cupy-cuda12x==")) << lane;
    if (direct) {
      for (std::string w : {"torch-2.11.0%2B", "torchaudio-2.11.0%2B", "torchvision-0.26.0%2B"}) {
        std::string ref = "https://download.pytorch.org/whl/" + tag + "/" + w + tag +
                          "-cp312-cp312-manylinux_2_28_x86_64.whl " + marker + "\n";
        EXPECT_TRUE(strings::contains(t, ref)) << lane << " " << w;
      }
    } else {
      for (const char* pin : {"torch==2.11.0\n", "torchaudio==2.11.0\n", "torchvision==0.26.0\n"}) {
        EXPECT_TRUE(strings::contains(t, pin)) << lane << " " << pin;
      }
    }
    EXPECT_EQ(strings::starts_with(t, "--index-url https://pypi.org/simple\n"), lane == 129) << lane;
    EXPECT_FALSE(strings::starts_with(t, "#")) << lane;
  }
  for (int lane = 121; lane <= 124; ++lane) EXPECT_EQ(read("cuda", lane), read("cuda", 120)) << lane;

  // Each ROCm lane installs PyTorch built for its ROCm release, from that
  // release's wheel index, never the CUDA builds of the public index.
  struct AMDLane {
    int lane;
    std::string target, index, torch, vision, audio, triton;
  };
  const std::vector<AMDLane> amd = {
      {620, "6.2", "rocm6.2", "2.5.1", "0.20.1", "2.5.1", "rocm6.2/pytorch_triton_rocm-3.1.0-"},
      {631, "6.3.1", "rocm6.3", "2.7.1", "0.22.1", "2.7.1", "pytorch_triton_rocm-3.3.1-"},
      {641, "6.4.1", "rocm6.4", "2.9.1", "0.24.1", "2.9.1", "pytorch_triton_rocm-3.5.1-"},
      {700, "7.0", "rocm7.0", "2.10.0", "0.25.0", "2.10.0", "triton_rocm-3.6.0-"},
      {712, "7.1.2", "rocm7.1", "2.10.0", "0.25.0", "2.10.0", "triton_rocm-3.6.0-"},
      {713, "7.1.3", "rocm7.1", "2.10.0", "0.25.0", "2.10.0", "triton_rocm-3.6.0-"},
  };
  for (const auto& l : amd) {
    std::string t = read("amd", l.lane);
    std::string header = "# amd_lane=" + std::to_string(l.lane) + "\n# rocm_target=" + l.target + "\n";
    ASSERT_TRUE(strings::starts_with(t, header)) << l.lane;
    const std::string whl = "https://download.pytorch.org/whl/";
    for (const std::string& ref :
         {"torch @ " + whl + l.index + "/torch-" + l.torch + "%2B" + l.index + "-cp312-cp312-",
          "torchvision @ " + whl + l.index + "/torchvision-" + l.vision + "%2B" + l.index + "-cp312-cp312-",
          "torchaudio @ " + whl + l.index + "/torchaudio-" + l.audio + "%2B" + l.index + "-cp312-cp312-",
          " @ " + whl + l.triton + "cp312-cp312-linux_x86_64.whl " + marker + "\n"}) {
      EXPECT_TRUE(strings::contains(t, ref)) << l.lane << " " << ref;
    }
    for (const char* pin : {"amdsmi==7.0.2\n", "numpy==2.4.5\n", "psutil==7.2.2\n"}) {
      EXPECT_TRUE(strings::contains(t, pin)) << l.lane << " " << pin;
    }
    // The public index's torch, torchvision, torchaudio and triton are CUDA builds; vLLM's wheels require them.
    for (const char* cuda : {"\ntorch==", "\ntorchvision==", "\ntorchaudio==", "\ntriton==", "vllm", "cu12", "cu13"}) {
      EXPECT_FALSE(strings::contains(t, cuda)) << l.lane << " " << cuda;
    }
  }
  EXPECT_EQ(errorText(lanes::ReadLaneFile("amd", "requirements.amd630.txt")),
            "open amd/requirements.amd630.txt: file does not exist");
  EXPECT_FALSE(lanes::ReadLaneFile("cuda", "../amd/requirements.amd620.txt"));
}

TEST(Lanes, AMDFileNames) {
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {
      {"6.2", "requirements.amd620.txt"},
      {"6.3.0", "requirements.amd630.txt"},
      {"7.1.3", "requirements.amd713.txt"},
      {" 6.4.1\n", "requirements.amd641.txt"},
      // /opt/rocm/.info/version carries the build number: the release is 6.2.0.
      {"6.2.0-66", "requirements.amd620.txt"},
      {"6.4.4-129\n", "requirements.amd644.txt"},
      {"6.2.x-66", "invalid patch version in \"6.2.x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"12", "invalid runtime version format: \"12\""},
      {"", "invalid runtime version format: \"\""},
  };
  for (const auto& c : cases) {
    auto name = amdRequirementsFilename(c.version);
    EXPECT_EQ(name ? *name : name.error().message(), c.want) << c.version;
  }
}

// --------------------------------------------------- resolving lane files

class LaneResolution : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetSettings("test_setup"); }
  Sandbox box;
  StepRecorder steps;
  ScopedEnv cuda_dir_{"QUELLIX_CUDA_REQUIREMENTS_DIR", std::nullopt};
  ScopedEnv amd_dir_{"QUELLIX_AMD_REQUIREMENTS_DIR", std::nullopt};
  ScopedEnv amd_file_{"QUELLIX_AMD_REQUIREMENTS_FILE", std::nullopt};
};

TEST_F(LaneResolution, CompiledInCopyIsWrittenUnderTheBase) {
  ScopedCwd cwd(box.root());
  auto path = resolveCudaRequirementsPath("124");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, box.base() + "/requirements/lanes/cuda/requirements.cuda124.txt");
  EXPECT_EQ(fs::read_file(*path).value_or(""), std::string(*lanes::ReadLaneFile("cuda", "requirements.cuda124.txt")));
  EXPECT_EQ(modeOf(*path), 0644u);
  // Rewritten every time it is needed.
  ASSERT_TRUE(fs::write_file(*path, "stale\n"));
  ASSERT_TRUE(resolveCudaRequirementsPath("124"));
  EXPECT_NE(fs::read_file(*path).value_or(""), "stale\n");
}

TEST_F(LaneResolution, WorkingTreeCopyWinsOverTheCompiledIn) {
  const std::string w = box.root() + "/work/checkout";
  std::filesystem::create_directories(w + "/requirements/lanes/cuda");
  ASSERT_TRUE(fs::write_file(w + "/requirements/lanes/cuda/requirements.cuda124.txt", "local-only==1.0\n"));
  ScopedCwd cwd(w);
  EXPECT_EQ(resolveCudaRequirementsPath("124").value_or("<error>"), w + "/requirements/lanes/cuda/requirements.cuda124.txt");
  EXPECT_FALSE(fs::exists(box.base() + "/requirements"));

  // ../requirements from a sub-directory of a checkout.
  std::filesystem::create_directories(w + "/sub");
  ScopedCwd sub(w + "/sub");
  EXPECT_EQ(resolveCudaRequirementsPath("124").value_or("<error>"), w + "/requirements/lanes/cuda/requirements.cuda124.txt");
}

TEST_F(LaneResolution, UnknownLaneListsEveryTriedPathOnce) {
  ScopedCwd cwd("/");  // W/.., W/../.. and W are the same directory here
  auto path = resolveAMDRequirementsPath("6.5.0");  // no lane of the 6.5 series
  ASSERT_FALSE(path);
  const std::string text = path.error().message();
  const std::string prefix = "could not find requirements.amd650.txt in known locations: ";
  ASSERT_TRUE(strings::starts_with(text, prefix)) << text;
  const std::string suffix =
      " (embedded fallback failed: embedded lane file not found for amd/requirements.amd650.txt: open "
      "amd/requirements.amd650.txt: file does not exist)";
  ASSERT_TRUE(strings::ends_with(text, suffix)) << text;
  std::vector<std::string> tried;
  const std::string listed = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  for (auto p : strings::split(listed, ", ")) {
    tried.emplace_back(p);
  }
  std::set<std::string> unique(tried.begin(), tried.end());
  EXPECT_EQ(unique.size(), tried.size()) << text;
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried[0], "/requirements/lanes/amd/requirements.amd650.txt");
  EXPECT_EQ(tried[1], "/dorvek/agent/requirements/lanes/amd/requirements.amd650.txt");
  const std::string exe_dir = fs::dir_name(std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(unique.contains(exe_dir + "/requirements/lanes/amd/requirements.amd650.txt")) << text;

  EXPECT_EQ(resolveAMDRequirementsPath("6.2.0-66").value_or("<error>"),
            box.base() + "/requirements/lanes/amd/requirements.amd620.txt");
}

TEST_F(LaneResolution, APatchReleaseWithoutItsLaneTakesALaneOfItsSeries) {
  ScopedCwd cwd("/");
  struct Case {
    std::string version;
    std::string lane;  // empty: no lane
    std::string note;  // what set-up says of the choice; empty: nothing
  };
  const std::string older = "the nearest older lane of its minor series";
  const std::vector<Case> cases = {
      {"6.4.4-129", "641", older},  // a standard ROCm install's version file
      {"6.2.4", "620", older},
      {"6.3.3", "631", older},
      {"7.1.9", "713", older},
      {"6.4.1", "641", ""},  // its own lane
      {"7.1.2", "712", ""},
      // Older than every lane of its series: the nearest newer one, said so.
      {"6.4.0", "641",
       "ROCm 6.4.0 has no requirement lane of its own (requirements.amd640.txt) and none older in its minor series; "
       "using requirements.amd641.txt, made for ROCm 6.4.1: it installs the PyTorch build published for the whole "
       "ROCm 6.4 series"},
      {"6.3.0-15", "631", "using requirements.amd631.txt, made for ROCm 6.3.1"},
      {"7.1.0", "712", "using requirements.amd712.txt, made for ROCm 7.1.2"},  // the nearest, not the newest
      {"7.1.1", "712", "made for ROCm 7.1.2"},
      {"6.5.2", "", ""},  // no lane of the 6.5 series
      {"5.7.1", "", ""},
      {"6.4.x", "", ""},
  };
  for (const auto& c : cases) {
    const size_t before = steps.lines(ui::SetupEnvStep()).size();
    auto path = resolveAMDRequirementsPath(c.version);
    const auto lines = steps.lines(ui::SetupEnvStep());
    const std::vector<std::string> said(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    if (c.lane.empty()) {
      EXPECT_FALSE(path) << c.version;
      EXPECT_TRUE(said.empty()) << c.version << ": " << steps.everything();
      continue;
    }
    ASSERT_TRUE(path) << c.version << ": " << path.error().message();
    EXPECT_EQ(*path, box.base() + "/requirements/lanes/amd/requirements.amd" + c.lane + ".txt") << c.version;
    if (c.note.empty()) {
      EXPECT_TRUE(said.empty()) << c.version << ": " << steps.everything();
    } else {
      ASSERT_EQ(said.size(), 1u) << c.version << ": " << steps.everything();
      EXPECT_TRUE(strings::contains(said[0], c.note)) << c.version << ": " << said[0];
    }
  }

  // A standard ROCm 6.4.4 install, its version file as ROCm writes it.
  const std::string root = box.root() + "/rocm-root/opt/rocm";
  std::filesystem::create_directories(root + "/.info");
  ASSERT_TRUE(fs::write_file(root + "/.info/version", "6.4.4-129\n"));
  auto detected = validations::detectROCmVersion(root);
  ASSERT_TRUE(detected);
  EXPECT_EQ(resolveAMDRequirementsPath(*detected).value_or("<error>"),
            box.base() + "/requirements/lanes/amd/requirements.amd641.txt");
}

TEST_F(LaneResolution, OverridesOutsideProdOnly) {
  const std::string dir = box.root() + "/override";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(fs::write_file(dir + "/requirements.amd620.txt", "override==1\n"));
  ASSERT_TRUE(fs::write_file(dir + "/custom.txt", "custom==1\n"));
  ScopedCwd cwd(box.root());
  {
    ScopedEnv d("QUELLIX_AMD_REQUIREMENTS_DIR", dir);
    EXPECT_EQ(resolveAMDRequirementsPath("6.2").value_or("<error>"), dir + "/requirements.amd620.txt");
    EXPECT_EQ(errorText(resolveAMDRequirementsPath("6.5")),
              "could not find requirements.amd650.txt in override dir " + dir +
                  " (embedded fallback failed: embedded lane file not found for amd/requirements.amd650.txt: open "
                  "amd/requirements.amd650.txt: file does not exist)");
    ScopedEnv f("QUELLIX_AMD_REQUIREMENTS_FILE", dir + "/custom.txt");
    EXPECT_EQ(resolveAMDRequirementsPath("6.2").value_or("<error>"), dir + "/custom.txt");
    ScopedEnv missing("QUELLIX_AMD_REQUIREMENTS_FILE", dir + "/nope.txt");
    EXPECT_EQ(errorText(resolveAMDRequirementsPath("6.2")), "override requirements file not found: " + dir + "/nope.txt");

    config::settings().Mode = "prod";
    EXPECT_EQ(resolveAMDRequirementsPath("6.2").value_or("<error>"),
              box.base() + "/requirements/lanes/amd/requirements.amd620.txt");
  }
  ScopedEnv c("QUELLIX_CUDA_REQUIREMENTS_DIR", dir);
  EXPECT_EQ(resolveCudaRequirementsPath("128").value_or("<error>"),
            box.base() + "/requirements/lanes/cuda/requirements.cuda128.txt");
}

// ------------------------------------------------------------- carried uv

TEST(CarriedUv, ExtractedOnceAndNeverOverwritten) {
  testing::resetSettings("test_setup");
  Sandbox box;
  StepRecorder steps;
  ASSERT_EQ(errorText(extractUvFrom(std::string_view("#!/bin/sh\necho uv 0.0.0\n"))), "<ok>");
  const std::string uv = box.base() + "/uv/uv";
  EXPECT_EQ(fs::read_file(uv).value_or(""), "#!/bin/sh\necho uv 0.0.0\n");
  EXPECT_EQ(modeOf(uv), 0755u);
  EXPECT_EQ(modeOf(box.base() + "/uv") & 0755, 0755u);
  EXPECT_EQ(steps.lines(ui::SetupEnvStep()), std::vector<std::string>{"Extracting Binaries"});

  ASSERT_TRUE(fs::write_file(uv, "user's own uv\n", 0700));
  EXPECT_EQ(errorText(extractUvFrom(std::string_view("new content"))), "<ok>");
  EXPECT_EQ(fs::read_file(uv).value_or(""), "user's own uv\n");
  // Not even a dangling link is written through.
  ASSERT_EQ(::unlink(uv.c_str()), 0);
  ASSERT_EQ(::symlink((box.root() + "/elsewhere").c_str(), uv.c_str()), 0);
  EXPECT_EQ(errorText(extractUvFrom(std::string_view("new content"))), "<ok>");
  EXPECT_FALSE(fs::exists(box.root() + "/elsewhere"));
  // No stray partial files beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.base() + "/uv"), {}), 1);
}

// ------------------------------------------------------ planted files

TEST(TrustedPaths, OwnerModeAndLinksOfEveryComponent) {
  Sandbox box;
  const std::string r = box.root();
  std::filesystem::create_directories(r + "/own/sub");
  ASSERT_TRUE(fs::write_file(r + "/own/sub/tool", "x", 0755));
  std::filesystem::create_directories(r + "/shared");
  ASSERT_EQ(::chmod((r + "/shared").c_str(), 0775), 0);
  ASSERT_TRUE(fs::write_file(r + "/shared/tool", "x", 0755));
  ASSERT_TRUE(fs::write_file(r + "/own/open", "x", 0757));
  ASSERT_EQ(::chmod((r + "/own/open").c_str(), 0757), 0);
  ASSERT_EQ(::symlink((r + "/own/sub").c_str(), (r + "/link-to-own").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/shared").c_str(), (r + "/link-to-shared").c_str()), 0);
  ASSERT_EQ(::symlink("sub/tool", (r + "/own/relative-link").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    std::filesystem::create_directories(r + "/foreign/sub");
    ASSERT_TRUE(fs::write_file(r + "/foreign/sub/tool", "x", 0755));
    ASSERT_EQ(::chown((r + "/foreign").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink((r + "/own/sub/tool").c_str(), (r + "/own/foreign-link").c_str()), 0);
    ASSERT_EQ(::lchown((r + "/own/foreign-link").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    std::string error;  // empty: trusted
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {r + "/own/sub/tool", ""},
      {r + "/own/sub/not-there-yet/tool", ""},
      {r + "/link-to-own/tool", ""},
      {r + "/own/relative-link", ""},
      {r + "/shared/tool", r + "/shared is writable by group or others (mode 0775)"},
      {r + "/link-to-shared/tool", r + "/shared is writable by group or others (mode 0775)"},
      {r + "/own/open", r + "/own/open is writable by group or others (mode 0757)"},
      {"/tmp", "/tmp is writable by group or others (mode 1777)"},  // fine above a path, not as the path
      {r + "/foreign/sub/tool", r + "/foreign is owned by uid 65534, not by this user or root", true},
      {r + "/own/foreign-link", r + "/own/foreign-link is a symbolic link owned by uid 65534, not by this user or root",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_root && !root) continue;
    auto st = fs::check_trusted_path(c.path);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }
}

// Run as root, a tool found on the search path and the Python environment's
// whole tree are used only when nobody but root or this user can have put
// them there.
TEST(TrustedPaths, ToolsOnThePathAndTheWholeEnvironmentTree) {
  Sandbox box;
  const std::string r = box.root();
  std::filesystem::create_directories(r + "/bin");
  ASSERT_TRUE(fs::write_file(r + "/bin/dcgmi", "x", 0755));
  std::filesystem::create_directories(r + "/group");
  ASSERT_EQ(::chmod((r + "/group").c_str(), 0775), 0);
  ASSERT_TRUE(fs::write_file(r + "/group/dcgmi", "x", 0755));
  std::filesystem::create_directories(r + "/planted");
  ASSERT_EQ(::chmod((r + "/planted").c_str(), 0777), 0);
  ASSERT_TRUE(fs::write_file(r + "/planted/cuda_memtest", "x", 0755));
  ASSERT_TRUE(fs::write_file(r + "/bin/open", "x", 0757));
  ASSERT_EQ(::chmod((r + "/bin/open").c_str(), 0757), 0);
  struct ToolCase {
    std::string path;
    std::string error;  // empty: may run
  };
  const std::vector<ToolCase> tools = {
      {r + "/bin/dcgmi", ""},
      {r + "/group/dcgmi", ""},  // a group directory of root's, as /usr/local on some systems
      {r + "/planted/cuda_memtest", r + "/planted is writable by others (mode 0777)"},
      {r + "/bin/open", r + "/bin/open is writable by others (mode 0757)"},
  };
  for (const auto& c : tools) {
    SCOPED_TRACE(c.path);
    auto st = fs::check_tool_path(c.path);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }

  // An environment whose site-packages another user could write to: a .pth
  // file there runs at every interpreter start.
  const std::string venv = r + "/venv";
  const std::string site = venv + "/lib/python3.12/site-packages";
  std::filesystem::create_directories(site + "/pkg");
  ASSERT_TRUE(fs::write_file(site + "/pkg/__init__.py", "", 0644));
  ASSERT_EQ(::symlink("/usr/bin/python3", (venv + "/python").c_str()), 0);
  EXPECT_EQ(errorText(checkTreeTrusted(venv)), "<ok>");
  ASSERT_EQ(::chmod(site.c_str(), 0777), 0);
  EXPECT_EQ(errorText(checkTreeTrusted(venv)), site + " is writable by others (mode 0777)");
  ASSERT_EQ(::chmod(site.c_str(), 0755), 0);
  ASSERT_TRUE(fs::write_file(site + "/hook.pth", "import os\n", 0666));
  ASSERT_EQ(::chmod((site + "/hook.pth").c_str(), 0666), 0);
  EXPECT_EQ(errorText(checkTreeTrusted(venv)), site + "/hook.pth is writable by others (mode 0666)");
  ASSERT_EQ(::chmod((site + "/hook.pth").c_str(), 0644), 0);
  EXPECT_EQ(errorText(checkTreeTrusted(venv)), "<ok>");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((site + "/hook.pth").c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorText(checkTreeTrusted(venv)), site + "/hook.pth is owned by uid 65534, not by this user or root");
  }
}

TEST(TrustedPaths, PlantedUvIsRefusedAndNeverRun) {
  testing::resetSettings("test_setup");
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> spoil;
    std::string error;  // after the base directory's path
  };
  const std::vector<Case> cases = {
      {"group-writable base", [](const std::string& b) { ::chmod(b.c_str(), 0775); },
       " is writable by group or others (mode 0775)"},
      {"foreign-owned base", [](const std::string& b) { (void)::chown(b.c_str(), 65534, 65534); },
       " is owned by uid 65534, not by this user or root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "foreign-owned base" && ::geteuid() != 0) continue;
    Sandbox box;
    StepRecorder steps;
    const std::string marker = box.root() + "/planted-uv-ran";
    std::filesystem::create_directories(box.base() + "/uv");
    ASSERT_TRUE(fs::write_file(box.base() + "/uv/uv", "#!/bin/sh\ntouch " + marker + "\n", 0755));
    c.spoil(box.base());

    std::string extract = errorText(extractUvFrom(std::string_view("#!/bin/sh\n")));
    EXPECT_EQ(extract, "refusing base directory " + box.base() + ": " + box.base() + c.error);
    std::string venv = errorText(installVenv());
    EXPECT_EQ(venv, "Failed to create Norvane environment: refusing uv executable " + box.base() + "/uv/uv: " +
                        box.base() + c.error);
    EXPECT_NE(errorText(installRequirementsFromPath(box.root() + "/req.txt")), "<ok>");
    EXPECT_FALSE(fs::exists(marker)) << "the planted uv ran";
  }
}

TEST(TrustedPaths, ProductionLooksForNoLaneFilesBesideTheWorkingDirectory) {
  testing::resetSettings("prod");
  Sandbox box;
  const std::string w = box.root() + "/work";
  std::filesystem::create_directories(w + "/requirements/lanes/cuda");
  ASSERT_TRUE(fs::write_file(w + "/requirements/lanes/cuda/requirements.cuda124.txt", "planted==6.6.6\n"));
  ScopedCwd cwd(w);
  auto path = resolveCudaRequirementsPath("124");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, box.base() + "/requirements/lanes/cuda/requirements.cuda124.txt");
  EXPECT_EQ(fs::read_file(*path).value_or(""), std::string(*lanes::ReadLaneFile("cuda", "requirements.cuda124.txt")));

  // In test builds they are looked up, but only where no one else could have put them.
  config::settings().Mode = "test_setup";
  EXPECT_EQ(resolveCudaRequirementsPath("124").value_or("<error>"), w + "/requirements/lanes/cuda/requirements.cuda124.txt");
  ASSERT_EQ(::chmod((w + "/requirements").c_str(), 0777), 0);
  EXPECT_EQ(errorText(resolveCudaRequirementsPath("124")),
            "refusing requirement file " + w + "/requirements/lanes/cuda/requirements.cuda124.txt: " + w +
                "/requirements is writable by group or others (mode 0777)");
}

TEST(CarriedUv, BuildWithoutUvSaysHowToGetOne) {
  testing::resetSettings("test_setup");
  Sandbox box;
  std::string text = errorText(extractUvFrom(std::nullopt));
  EXPECT_TRUE(strings::starts_with(text, "failed to extract uv binary: ")) << text;
  EXPECT_TRUE(strings::contains(text, "-DAGENT_UV_PATH=")) << text;
  EXPECT_TRUE(strings::contains(text, "-DAGENT_UV_SHA256=")) << text;
  EXPECT_FALSE(fs::exists(box.base()));
}

TEST(CarriedUv, CommandsCarryTheInstallAndCacheDirs) {
  testing::resetSettings("test_setup");
  Sandbox box;
  proc::Options o = uvCmd("/x/uv", {"venv", "--python", "3.12", "/v"});
  EXPECT_EQ(o.argv, (std::vector<std::string>{"/x/uv", "venv", "--python", "3.12", "/v"}));
  ASSERT_EQ(o.env.size(), 2u);
  EXPECT_EQ(o.env[0], std::make_pair(std::string("UV_PYTHON_INSTALL_DIR"), box.base() + "/python"));
  EXPECT_EQ(o.env[1], std::make_pair(std::string("UV_CACHE_DIR"), box.base() + "/cache"));
  EXPECT_FALSE(o.clear_env);
}

// ------------------------------------- the environment check on fake hosts

class EnvironmentCheck : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetSettings("test_setup"); }
  void nvidiaHost(const char* table = "nvidia-smi/table__L4-550.90.07.txt") {
    box.tool("nvidia-smi");
    box.answer("nvidia-smi", gpuFixture(table));
  }
  bool haveUv() const { return carriedUv().has_value(); }
  // Lines the uv stand-in logged: one JSON object per call.
  std::vector<Json> uvCalls() const {
    std::vector<Json> out;
    const std::string text = fs::read_file(uv_log_).value_or("");
    for (std::string_view line : strings::split(text, "\n")) {
      if (auto j = json::parse(line)) out.push_back(*j);
    }
    return out;
  }

  Sandbox box;
  StepRecorder steps;
  controller::Controller controller{[] { return controller::NewControllerClient(config::settings().Mode); }};
  std::string uv_log_ = box.root() + "/uv-calls.log";
  ScopedEnv log_env_{"UV_STANDIN_LOG", uv_log_};
};

TEST_F(EnvironmentCheck, NoGPUToolWorks) {
  box.tool("amd-smi");
  box.answer("amd-smi", "bash: amd-smi: command not found\n", 127);
  EXPECT_EQ(ValidateEnvironment(controller), 1);
  EXPECT_EQ(steps.errors(ui::CheckEnvStep()), std::vector<std::string>{"No GPU detected (CPU-Only)"});
  EXPECT_TRUE(steps.failed(ui::SetupEnvStep()));
  EXPECT_FALSE(steps.added(ui::SetupEnvStep()));
  EXPECT_EQ(config::settings().GPUEnv, config::GPUEnvType::NoGPU);
  EXPECT_EQ(config::settings().PythonPath, "python3");
}

TEST_F(EnvironmentCheck, AuditTestModeNeverTriesAMD) {
  config::settings().Mode = "test_vettrix_install_only";
  box.tool("amd-smi");
  box.answer("amd-smi", gpuFixture("amd-smi/list__rocm6.3-changelog-2gpu.txt"));
  EXPECT_EQ(ValidateEnvironment(controller), 1);
  auto errors = steps.errors(ui::CheckEnvStep());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "NVIDIA GPU check failed: NVIDIA-SMI is not available");
  EXPECT_TRUE(box.calls("amd-smi").empty());

  // Outside the audit modes the same host is an AMD host.
  testing::resetSettings("test_setup");
  EXPECT_EQ(errorText(setGpuEnvironment()), "<ok>");
  EXPECT_EQ(config::settings().GPUEnv, config::GPUEnvType::AMD);
  EXPECT_EQ(box.calls("amd-smi").size(), 1u);
}

TEST_F(EnvironmentCheck, WithoutSetupAndWithoutVenv) {
  nvidiaHost();
  EXPECT_EQ(ValidateEnvironment(controller), 1);
  EXPECT_EQ(steps.errors(ui::CheckEnvStep()),
            std::vector<std::string>{"Norvane environment not found. Run with --setup to install"});
  EXPECT_TRUE(steps.done(ui::CheckEnvStep()));
  // The venv interpreter is set although the venv check failed.
  EXPECT_EQ(config::settings().PythonPath, box.base() + "/.venv/bin/python");
  EXPECT_EQ(config::settings().GPUEnv, config::GPUEnvType::Nvidia);
  // Without an API key no controller was involved and no machine id made.
  EXPECT_FALSE(controller.client());
  EXPECT_TRUE(config::settings().MachineID.empty());
  EXPECT_FALSE(fs::exists(box.base()));
}

TEST_F(EnvironmentCheck, ApiKeyComputesMachineIdAndAsksTheController) {
  // A mode outside the controller modes gets the scripted test controller.
  config::settings().Mode = "test_kestrun";
  config::settings().APIKey = "key-123";
  box.tool("nvidia-smi");
  box.answer("nvidia-smi", gpuFixture("nvidia-smi/table__L4-550.90.07.txt"));
  EXPECT_EQ(ValidateEnvironment(controller), 1);  // no venv here
  EXPECT_FALSE(config::settings().MachineID.empty());
  EXPECT_TRUE(controller.client());
  auto lines = steps.lines(ui::ValidateStep());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Checking if a job can be created."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Job validated, waiting environment check to finish before continuing."),
            lines.end());
}

TEST_F(EnvironmentCheck, SetupCreatesVenvAndInstallsTheLane) {
  if (!haveUv()) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
  testing::UvEnvironment uv_env;
  nvidiaHost("nvidia-smi/table__L4-550.90.07.txt");  // CUDA 12.4 -> lane 124
  config::settings().SetupRequested = true;
  ScopedCwd cwd(box.root());
  ASSERT_EQ(BenchmarkSetup(controller), 0) << steps.everything();

  const std::string py = box.base() + "/.venv/bin/python";
  EXPECT_EQ(config::settings().PythonPath, py);
  EXPECT_TRUE(fs::is_executable(box.base() + "/uv/uv"));
  auto calls = uvCalls();
  ASSERT_EQ(calls.size(), 2u) << fs::read_file(uv_log_).value_or("<no log>");
  EXPECT_EQ(calls[0]["argv"], (Json{"venv", "--python", "3.12", box.base() + "/.venv"}));
  const std::string lane = box.base() + "/requirements/lanes/cuda/requirements.cuda124.txt";
  EXPECT_EQ(calls[1]["argv"], (Json{"pip", "install", "--quiet", "--python", py, "-r", lane}));
  for (const auto& c : calls) {
    EXPECT_EQ(c["UV_CACHE_DIR"], box.base() + "/cache");
    EXPECT_EQ(c["UV_PYTHON_INSTALL_DIR"], box.base() + "/python");
  }
  auto setup_lines = steps.lines(ui::SetupEnvStep());
  EXPECT_EQ(setup_lines, (std::vector<std::string>{"Extracting Binaries", "Creating a virtual environment.",
                                                   "Installing missing dependencies",
                                                   "Installing CUDA 124 pinned environment", "Environment ready"}));
  auto check_lines = steps.lines(ui::CheckEnvStep());
  EXPECT_NE(std::find(check_lines.begin(), check_lines.end(), "Torch install detail: torch_version=2.11.0"),
            check_lines.end())
      << steps.everything();
  EXPECT_EQ(check_lines.back(), "Environment check completed");
  EXPECT_TRUE(steps.done(ui::SetupEnvStep()));

  // The installed packages import; a second run finds nothing to repair.
  EXPECT_FALSE(validations::ValidateDependencies(py, true).error);
  ASSERT_EQ(ValidateEnvironment(controller), 0) << steps.everything();
  EXPECT_EQ(uvCalls().size(), 2u);
}

TEST_F(EnvironmentCheck, TestModeRepairsMissingPackagesWithoutSetup) {
  if (!haveUv()) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
  testing::UvEnvironment uv_env;
  nvidiaHost("nvidia-smi/table__H100SXMx8-565.57.01.txt");  // CUDA 12.7
  ASSERT_TRUE(extractUv());
  auto made = proc::run_checked(uvCmd(layout().uv, {"venv", "--python", "3.12", layout().venv}));
  ASSERT_TRUE(made) << made.error().message();
  config::settings().Mode = "test_api";
  ASSERT_EQ(ValidateEnvironment(controller), 0) << steps.everything();
  auto calls = uvCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["argv"][6], box.base() + "/requirements/lanes/cuda/requirements.cuda127.txt");

  // The same venv in prod without -setup: a broken package is only reported.
  ASSERT_TRUE(fs::remove_all(box.base() + "/.venv/lib"));
  testing::resetSettings("prod");
  EXPECT_EQ(ValidateEnvironment(controller), 1);
  auto errors = steps.errors(ui::CheckEnvStep());
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(strings::starts_with(errors.back(), "Missing or incompatible required dependencies: ")) << errors.back();
}

TEST_F(EnvironmentCheck, InstallFailuresAreShownWithUvOutput) {
  if (!haveUv()) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
  testing::UvEnvironment uv_env;
  ScopedEnv empty_links("UV_FIND_LINKS", box.tmp());  // no packages at all
  nvidiaHost();
  config::settings().SetupRequested = true;
  ScopedCwd cwd(box.root());
  EXPECT_EQ(ValidateEnvironment(controller), 1);
  auto errors = steps.errors(ui::SetupEnvStep());
  ASSERT_EQ(errors.size(), 1u) << steps.everything();
  const std::string lane = box.base() + "/requirements/lanes/cuda/requirements.cuda124.txt";
  EXPECT_TRUE(strings::starts_with(errors[0], "failed to install requirements from " + lane + ": exit status 1\n"))
      << errors[0];
  EXPECT_TRUE(strings::contains(errors[0], "No matching distribution found")) << errors[0];
}

TEST_F(EnvironmentCheck, TooOldDriverStopsTheInstall) {
  if (!haveUv()) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
  testing::UvEnvironment uv_env;
  box.tool("nvidia-smi");
  std::string table = gpuFixture("nvidia-smi/table__L4-550.90.07.txt");
  table.replace(table.find("CUDA Version: 12.4"), 18, "CUDA Version: 11.8");
  box.answer("nvidia-smi", table);
  config::settings().SetupRequested = true;
  EXPECT_EQ(ValidateEnvironment(controller), 1);
  EXPECT_EQ(steps.errors(ui::SetupEnvStep()),
            std::vector<std::string>{
                "unable to detect CUDA lane for requirements install: CUDA 11.8 is too old; no supported lane found"});
}

TEST_F(EnvironmentCheck, AMDGroupsAreCheckedLast) {
  box.tool("amd-smi");
  box.tool("id");
  box.answer("amd-smi", gpuFixture("amd-smi/list__rocm6.3-changelog-2gpu.txt"));
  box.answer("id", "alice video\n");
  EXPECT_EQ(errorText(setGpuEnvironment()), "<ok>");
  EXPECT_EQ(errorText(validateGPUEnvironment()),
            "User is missing required groups: render - Run: sudo usermod -aG render $USER, then log out and log back "
            "in (or restart your session) for the changes to take effect");
  config::settings().GPUEnv = static_cast<config::GPUEnvType>(7);
  EXPECT_EQ(errorText(validateGPUEnvironment()), "unknown GPU environment: unknown");
  config::settings().GPUEnv = config::GPUEnvType::NoGPU;
  EXPECT_EQ(errorText(validateGPUEnvironment()), "unknown GPU environment: NoGPU");
}

TEST_F(EnvironmentCheck, TorchDetailsNeedAStrictInterpreterPath) {
  EXPECT_EQ(errorText(logInstalledTorchDetails("python3")), "python executable path must be absolute: \"python3\"");
  ASSERT_TRUE(fs::write_file(box.root() + "/py", "#!/bin/sh\necho 'no torch here' >&2\nexit 3\n", 0755));
  EXPECT_EQ(errorText(logInstalledTorchDetails(box.root() + "/py")),
            "failed querying torch installation details: exit status 3 (no torch here)");
}

// ------------------------------------------------------------- clean-up

TEST(CleanSetup, NothingToClean) {
  testing::resetSettings("test_setup");
  Sandbox box;
  StepRecorder steps;
  EXPECT_EQ(errorText(CleanSetup()), "<ok>");
  EXPECT_EQ(steps.lines(ui::CleanStep()), std::vector<std::string>{"Nothing to clean."});
  EXPECT_TRUE(steps.done(ui::CleanStep()));
}

TEST(CleanSetup, RemovesTheBaseButNothingLinksPointAt) {
  testing::resetSettings("test_setup");
  Sandbox box;
  StepRecorder steps;
  const std::string outside = box.root() + "/outside";
  std::filesystem::create_directories(outside + "/keep");
  ASSERT_TRUE(fs::write_file(outside + "/keep/file", "precious"));
  const std::string b = box.base();
  std::filesystem::create_directories(b + "/.venv/lib/site");
  std::filesystem::create_directories(b + "/cache/locked/inner");
  ASSERT_TRUE(fs::write_file(b + "/cache/locked/inner/f", "x"));
  std::filesystem::create_directories(b + "/uv");
  ASSERT_TRUE(fs::write_file(b + "/uv/uv", "uv", 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (b + "/.venv/lib/site/outside-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep/file").c_str(), (b + "/cache/file-link").c_str()), 0);
  ASSERT_EQ(::chmod((b + "/cache/locked/inner").c_str(), 0500), 0);  // read-only, as parts of uv's cache
  ASSERT_EQ(::chmod((b + "/cache/locked").c_str(), 0100), 0);        // not even readable

  EXPECT_EQ(errorText(CleanSetup()), "<ok>");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(fs::read_file(outside + "/keep/file").value_or(""), "precious");
  EXPECT_EQ(steps.lines(ui::CleanStep()), std::vector<std::string>{"Environment cleaned successfully"});
  EXPECT_TRUE(fs::exists(box.root() + "/home/.local"));
}

// The results files and console logs of earlier runs (their paths were
// printed to the user) stay; the rest of the environment goes.
TEST(CleanSetup, KeepsTheResultsOfEarlierRunsAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void(const std::string& base, const std::string& outside)> make;
    bool kept;  // base/results stays with its files
  };
  const std::vector<Case> cases = {
      {"results with files",
       [](const std::string& b, const std::string&) {
         std::filesystem::create_directories(b + "/results");
         ASSERT_TRUE(fs::write_file(b + "/results/agent-results-20270103T101500Z-task7.json", "{}\n", 0600));
         ASSERT_TRUE(fs::write_file(b + "/results/agent-console-20270103T101500Z-4242.log", "{}\n", 0600));
       },
       true},
      {"empty results folder",
       [](const std::string& b, const std::string&) { std::filesystem::create_directories(b + "/results"); }, false},
      {"results a link to a full folder elsewhere",
       [](const std::string& b, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), (b + "/results").c_str()), 0);
       },
       false},
      {"results a file", [](const std::string& b, const std::string&) { ASSERT_TRUE(fs::write_file(b + "/results", "x")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::resetSettings("test_setup");
    Sandbox box;
    StepRecorder steps;
    const std::string b = box.base();
    const std::string outside = box.root() + "/outside";
    std::filesystem::create_directories(outside);
    ASSERT_TRUE(fs::write_file(outside + "/file", "precious"));
    std::filesystem::create_directories(b + "/.venv/bin");
    ASSERT_TRUE(fs::write_file(b + "/.venv/bin/python", "py", 0755));
    std::filesystem::create_directories(b + "/uv");
    ASSERT_TRUE(fs::write_file(b + "/uv/uv", "uv", 0755));
    std::filesystem::create_directories(b + "/huggingface/hub");
    c.make(b, outside);

    EXPECT_EQ(errorText(CleanSetup()), "<ok>");
    EXPECT_TRUE(steps.done(ui::CleanStep()));
    EXPECT_EQ(fs::read_file(outside + "/file").value_or(""), "precious");
    if (c.kept) {
      std::set<std::string> left, results;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(b, ec)) left.insert(e.path().filename());
      for (const auto& e : std::filesystem::directory_iterator(b + "/results", ec)) results.insert(e.path().filename());
      EXPECT_EQ(left, std::set<std::string>{"results"});
      EXPECT_EQ(results, (std::set<std::string>{"agent-console-20270103T101500Z-4242.log",
                                                "agent-results-20270103T101500Z-task7.json"}));
      EXPECT_EQ(steps.lines(ui::CleanStep()),
                (std::vector<std::string>{"Environment cleaned successfully",
                                          "Results of earlier runs kept in " + b + "/results"}));
    } else {
      EXPECT_FALSE(fs::exists(b));
      EXPECT_EQ(modeOf(b), 0u);  // not even a dangling link
      EXPECT_EQ(steps.lines(ui::CleanStep()), std::vector<std::string>{"Environment cleaned successfully"});
    }
  }
}

TEST(CleanSetup, BaseThatIsALinkIsRemovedAsALink) {
  testing::resetSettings("test_setup");
  Sandbox box;
  StepRecorder steps;
  const std::string outside = box.root() + "/outside";
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(fs::write_file(outside + "/file", "precious"));
  std::filesystem::create_directories(box.root() + "/home/.local");
  ASSERT_EQ(::symlink(outside.c_str(), box.base().c_str()), 0);
  EXPECT_EQ(errorText(CleanSetup()), "<ok>");
  EXPECT_EQ(modeOf(box.base()), 0u);
  EXPECT_EQ(fs::read_file(outside + "/file").value_or(""), "precious");
}

TEST(CleanSetup, FailureIsShownAndReturned) {
  testing::resetSettings("test_setup");
  Sandbox box;
  StepRecorder steps;
  ASSERT_TRUE(fs::write_file(box.root() + "/plainfile", ""));
  SetBaseDir(box.root() + "/plainfile/norvane");
  std::string text = errorText(CleanSetup());
  EXPECT_TRUE(strings::starts_with(text, "failed to remove Quellix environment: ")) << text;
  EXPECT_EQ(steps.errors(ui::CleanStep()), std::vector<std::string>{text});
  EXPECT_FALSE(steps.done(ui::CleanStep()));
}

}  // namespace
}  // namespace agent::setup
