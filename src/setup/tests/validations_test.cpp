// Pre-flight checks: vendor tools and their parsers, AMD groups, interpreter
// paths, the Python packages of a real venv, the DGX container and token
// checks, and the model check of LLM jobs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "config/settings.h"
#include "setup/install.h"
#include "setup/paths.h"
#include "setup/validations/dgx.h"
#include "setup/validations/gpu.h"
#include "setup/validations/models.h"
#include "setup/validations/python_env.h"
#include "support.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::validations {
namespace {

using testing::gpuFixture;
using testing::Sandbox;
using testing::ScopedEnv;
using testing::StepRecorder;
using testing::errorText;

// ---------------------------------------------------------------- parsers

TEST(NvidiaSmiTable, DriverInfoAndCUDAVersionInBothHeaderForms) {
  struct Case {
    const char* fixture;
    int major, minor;
  } cases[] = {
      {"nvidia-smi/table__L4-550.90.07.txt", 12, 4},
      {"nvidia-smi/table__H100SXMx8-565.57.01.txt", 12, 7},
      {"nvidia-smi/table-idle__h100-80gb-hbm3-590.48.01.txt", 13, 1},
      {"nvidia-smi/table-idle__l40s-595.80.txt", 13, 2},
      // 610 drivers: "KMD Version:" and "CUDA UMD Version:".
      {"nvidia-smi/table__7xB300-610.57.04-kmd-header.txt", 13, 3},
      {"nvidia-smi/table-idle__geforce-rtx-2080-super-610.57.04.txt", 13, 3},
      {"nvidia-smi/table-idle__geforce-rtx-2080-super-610.62-windows.txt", 13, 3},
  };
  for (const auto& c : cases) {
    std::string text = gpuFixture(c.fixture);
    EXPECT_TRUE(hasDriverInfo(text)) << c.fixture;
    auto v = parseCUDAVersion(text);
    ASSERT_TRUE(v) << c.fixture << ": " << v.error().message();
    EXPECT_EQ(v->major, c.major) << c.fixture;
    EXPECT_EQ(v->minor, c.minor) << c.fixture;
  }
  EXPECT_FALSE(hasDriverInfo("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."));
}

TEST(NvidiaSmiTable, BadVersionTextsGiveTheParserErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"No devices were found\n", "CUDA Version not found in nvidia-smi output"},
      {"| Driver Version: 550.90.07   CUDA Version:   \n", "could not parse CUDA version: empty version string"},
      {"| Driver Version: 550.90.07   CUDA Version:     |\n", "could not parse CUDA version: "},
      {"| Driver Version: 550.90.07   CUDA Version: 12|\n", "could not parse CUDA version: 12"},
      {"| Driver Version: 550.90.07   CUDA Version: 12   |\n", "could not parse CUDA version: 12"},
      {"| Driver Version: 550.90.07   CUDA Version: x.4  |\n", "could not parse CUDA major version: x"},
      {"| Driver Version: 550.90.07   CUDA Version: 12.y |\n", "could not parse CUDA minor version: y"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(parseCUDAVersion(c.text)), c.error) << c.text;
  auto trailing_bar = parseCUDAVersion("| CUDA Version: 12.4|\n");
  ASSERT_TRUE(trailing_bar);
  EXPECT_EQ(trailing_bar->minor, 4);
}

TEST(CUDALane, LargestLaneNotAboveTheDriver) {
  struct Case {
    int major, minor;
    const char* want;
  } cases[] = {
      {12, 0, "120"}, {12, 4, "124"}, {12, 9, "129"}, {13, 0, "130"}, {13, 5, "130"}, {14, 2, "130"},
      {11, 8, "CUDA 11.8 is too old; no supported lane found"},
  };
  for (const auto& c : cases) {
    auto lane = cudaLane({c.major, c.minor});
    EXPECT_EQ(lane ? std::to_string(*lane) : lane.error().message(), c.want) << c.major << "." << c.minor;
  }
}

TEST(AMDGroups, MissingGroupsInRequiredOrder) {
  EXPECT_EQ(missingGroups("alice video render\n"), std::vector<std::string>{});
  EXPECT_EQ(missingGroups("alice video\n"), std::vector<std::string>{"render"});
  EXPECT_EQ(missingGroups("alice\n"), (std::vector<std::string>{"render", "video"}));
  // Whole names only: "videos" is not "video".
  EXPECT_EQ(missingGroups("videos renderer"), (std::vector<std::string>{"render", "video"}));
}

TEST(ROCmVersion, HeaderAndRocminfoLines) {
  EXPECT_EQ(rocmVersionFromHeader("#define ROCM_VERSION_MAJOR 6\n#define ROCM_VERSION_STRING \"6.2.1\"\n"), "6.2.1");
  EXPECT_EQ(rocmVersionFromHeader("#define ROCM_VERSION_STRING\n"), "");
  EXPECT_EQ(rocmVersionFromRocminfo("Runtime Version:         1.14\nROCm Version:   6.4.1   \n"), "6.4.1");
  // Real rocminfo prints no ROCm release at all.
  EXPECT_EQ(rocmVersionFromRocminfo(gpuFixture("rocminfo/rocminfo__MI300X_x4.txt")), "");
}

// ------------------------------------------------------------ vendor tools

class ToolChecks : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetSettings("test_setup"); }
  Sandbox box;
  StepRecorder steps;
};

TEST_F(ToolChecks, NvidiaInstallationOnOldAndNewDrivers) {
  box.tool("nvidia-smi");
  for (const char* f : {"nvidia-smi/table__L4-550.90.07.txt", "nvidia-smi/table__7xB300-610.57.04-kmd-header.txt"}) {
    box.answer("nvidia-smi", gpuFixture(f));
    EXPECT_EQ(errorText(ValidateNvidiaInstallation()), "<ok>") << f;
  }
  box.answer("nvidia-smi", "Failed to initialize NVML: Driver/library version mismatch\n", 18);
  EXPECT_EQ(errorText(ValidateNvidiaInstallation()), "NVIDIA-SMI is not available");
  box.answer("nvidia-smi", "No devices were found\n");
  EXPECT_EQ(errorText(ValidateNvidiaInstallation()), "nvidia-smi produced no driver info");
}

TEST_F(ToolChecks, NvidiaInstallationWithoutTheTool) {
  EXPECT_EQ(errorText(ValidateNvidiaInstallation()), "NVIDIA-SMI is not available");
}

TEST_F(ToolChecks, CUDALaneFromTheRunningDriver) {
  box.tool("nvidia-smi");
  box.answer("nvidia-smi", gpuFixture("nvidia-smi/table__7xB300-610.57.04-kmd-header.txt"));
  EXPECT_EQ(DetectCUDALane().value_or("<error>"), "130");
  box.answer("nvidia-smi", gpuFixture("nvidia-smi/table__RTX3090-560.35.03.txt"));
  EXPECT_EQ(DetectCUDALane().value_or("<error>"), "126");
  box.answer("nvidia-smi", "", 9);
  EXPECT_EQ(errorText(DetectCUDALane()), "nvidia-smi failed: exit status 9");
}

TEST_F(ToolChecks, AMDInstallationRetriesThroughSgVideo) {
  box.tool("amd-smi");
  box.tool("sg");
  const std::string list = gpuFixture("amd-smi/list__rocm6.3-changelog-2gpu.txt");
  box.answer("amd-smi", "ERROR: User is missing the following required groups: video\n", 1);
  box.answer("amd-smi@video", list);
  EXPECT_EQ(errorText(ValidateAMDInstallation()), "<ok>");
  auto sg = box.calls("sg");
  ASSERT_EQ(sg.size(), 1u);
  EXPECT_EQ(sg[0]["argv"], Json::parse(R"(["video", "-c", "amd-smi list"])"));
  EXPECT_EQ(box.calls("amd-smi").size(), 2u);
}

TEST_F(ToolChecks, AMDInstallationFailures) {
  box.tool("amd-smi");
  box.tool("sg");
  // Not a group problem: no sg retry.
  box.answer("amd-smi", "amdsmi.AmdSmiLibraryException: Error code:\n\t8 | AMDSMI_STATUS_INIT_ERROR\n", 1);
  EXPECT_EQ(errorText(ValidateAMDInstallation()), "amd-smi is not available, ensure ROCm is installed");
  EXPECT_TRUE(box.calls("sg").empty());
  // A group problem that sg cannot fix either.
  box.answer("amd-smi", "missing group video\n", 1);
  EXPECT_EQ(errorText(ValidateAMDInstallation()), "amd-smi is not available, ensure ROCm is installed");
  EXPECT_EQ(box.calls("sg").size(), 1u);
}

TEST_F(ToolChecks, AMDUserGroups) {
  box.tool("id");
  box.answer("id", "alice adm video render\n");
  EXPECT_EQ(errorText(ValidateAMDUserGroups()), "<ok>");
  EXPECT_EQ(steps.lines(ui::CheckEnvStep()), std::vector<std::string>{"Required groups verified: render, video"});

  box.answer("id", "alice video\n");
  EXPECT_EQ(errorText(ValidateAMDUserGroups()),
            "render - Run: sudo usermod -aG render $USER, then log out and log back in (or restart your session) "
            "for the changes to take effect");
  box.answer("id", "alice\n");
  EXPECT_TRUE(strings::starts_with(errorText(ValidateAMDUserGroups()),
                                   "render, video - Run: sudo usermod -aG render,video $USER"));
  box.answer("id", "", 1, "id: cannot find name for group ID 4242\n");
  EXPECT_EQ(errorText(ValidateAMDUserGroups()), "failed to get user groups: exit status 1");
  EXPECT_EQ(box.calls("id").back()["argv"], Json::parse(R"(["-Gn"])"));
}

TEST_F(ToolChecks, ROCmVersionSourcesInOrder) {
  const std::string root = box.root() + "/fsroot/opt/rocm";
  ASSERT_TRUE(fs::write_file(box.root() + "/x", ""));
  std::filesystem::create_directories(root);
  EXPECT_EQ(errorText(detectROCmVersion(root)),
            "could not detect ROCm version: /opt/rocm/.info/version not found, rocm_version.h not found, rocminfo "
            "not available");

  // rocminfo that names no release (as real ones do) does not help; one that does, does.
  box.tool("rocminfo");
  box.answer("rocminfo", gpuFixture("rocminfo/rocminfo__MI300X_x4.txt"));
  EXPECT_FALSE(detectROCmVersion(root));
  box.answer("rocminfo", "ROCk module is loaded\nROCm Version: 6.1.2\n");
  EXPECT_EQ(detectROCmVersion(root).value_or("<error>"), "6.1.2");

  std::string inc = root + "/include";
  std::filesystem::create_directories(inc);
  ASSERT_TRUE(fs::write_file(inc + "/rocm_version.h", "#define ROCM_VERSION_STRING \"6.3.2\"\n"));
  EXPECT_EQ(detectROCmVersion(root).value_or("<error>"), "6.3.2");

  std::filesystem::create_directories(root + "/.info");
  ASSERT_TRUE(fs::write_file(root + "/.info/version", "6.2.0-66\n"));
  EXPECT_EQ(detectROCmVersion(root).value_or("<error>"), "6.2.0-66");
}

// ------------------------------------------------------- interpreter paths

TEST(ExecutablePath, BadPathsGiveClearErrors) {
  Sandbox box;
  const std::string exe = box.root() + "/python";
  const std::string plain = box.root() + "/notexec";
  ASSERT_TRUE(fs::write_file(exe, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::write_file(plain, "", 0644));
  struct Case {
    std::string path;
    bool strict;
    std::string want;
  } cases[] = {
      {"", true, "python executable path is empty"},
      {" \t ", false, "python executable path is empty"},
      {exe + "\n", false, "python executable path contains invalid control characters"},
      {exe + "\rx", true, "python executable path contains invalid control characters"},
      {"/usr/bin/py\tthon", true, "python executable path contains invalid control characters"},
      {"bin/python", true, "python executable path must be absolute: \"bin/python\""},
      {box.root() + "/bin/../python", true, "python executable path must be normalized: \"" + box.root() + "/bin/../python\""},
      {box.root() + "//python", true, "python executable path must be normalized: \"" + box.root() + "//python\""},
      {box.root() + "/missing", true,
       "python executable path does not exist: stat " + box.root() + "/missing: no such file or directory"},
      {box.root() + "/bin", true, "python executable path points to a directory: \"" + box.root() + "/bin\""},
      {box.root() + "/bin/../notexec", false, "python executable path is not executable: \"" + plain + "\""},
      {exe, true, "<ok>"},
      {box.root() + "/bin/../python", false, "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(validateExecutablePath(c.path, c.strict)), c.want) << c.path;
}

TEST(ExecutablePath, VenvCheckIsNotStrict) {
  Sandbox box;
  std::filesystem::create_directories(box.root() + "/venv/bin");
  ASSERT_TRUE(fs::write_file(box.root() + "/venv/bin/python", "#!/bin/sh\n", 0755));
  EXPECT_EQ(errorText(ValidateVenv(box.root() + "/x/../venv/")), "<ok>");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(box.root().c_str()), 0);
  EXPECT_EQ(errorText(ValidateVenv("venv")), "<ok>");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(errorText(ValidateVenv(box.root() + "/none")), "Norvane environment not found. Run with --setup to install");
}

// ------------------------------------------------- packages of a real venv

// Two venvs made by the carried uv: a bare one (Debian's NumPy only) and one
// with the fake torch and pynvml installed from the local wheel directory.
class PythonPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!setup::carriedUv()) return;
    testing::UvEnvironment uv_env;
    auto dir = fs::TempDir::create("setup-venvs-");
    ASSERT_TRUE(dir);
    dir_ = new fs::TempDir(std::move(*dir));
    setup::SetBaseDir(dir_->path() + "/base");
    testing::resetSettings("test_setup");
    ASSERT_TRUE(setup::extractUv());
    const std::string uv = setup::layout().uv;
    for (const char* name : {"bare", "full"}) {
      auto r = proc::run_checked(setup::uvCmd(uv, {"venv", "--python", "3.12", dir_->path() + "/" + name}));
      ASSERT_TRUE(r) << r.error().message();
    }
    const std::string req = dir_->path() + "/req.txt";
    ASSERT_TRUE(fs::write_file(req, "torch==2.11.0\nnvidia-ml-py==13.595.45\n"));
    auto r = proc::run_checked(setup::uvCmd(
        uv, {"pip", "install", "--quiet", "--python", dir_->path() + "/full/bin/python", "-r", req}));
    ASSERT_TRUE(r) << r.error().message();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "this build carries no uv (AGENT_UV_PATH is empty)";
    testing::resetSettings("test_setup");
    config::settings().GPUEnv = config::GPUEnvType::Nvidia;
    box.tool("nvidia-smi");
    box.answer("nvidia-smi", gpuFixture("nvidia-smi/table__L4-550.90.07.txt"));  // CUDA 12.4
  }
  static std::string python(const char* venv) { return dir_->path() + "/" + venv + "/bin/python"; }

  static fs::TempDir* dir_;
  Sandbox box;
  StepRecorder steps;
};
fs::TempDir* PythonPackages::dir_ = nullptr;

TEST_F(PythonPackages, MissingPackagesAreReportedAsRequirementLines) {
  DependencyCheck check = ValidateDependencies(python("bare"), false);
  EXPECT_EQ(check.missing, (std::vector<std::string>{"torch<=2.12.0", "nvidia-ml-py==13.595.45"}));
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->message(),
            "Missing or incompatible required dependencies: torch<=2.12.0, nvidia-ml-py==13.595.45. Run with "
            "--setup to install them");
  EXPECT_EQ(steps.lines(ui::CheckEnvStep()), std::vector<std::string>{"Checking Dependencies"});

  config::settings().GPUEnv = config::GPUEnvType::AMD;
  check = ValidateDependencies(python("bare"), false);
  EXPECT_EQ(check.missing, (std::vector<std::string>{"torch<=2.12.0", "amdsmi==7.0.2"}));
}

TEST_F(PythonPackages, CompleteVenvPasses) {
  DependencyCheck check = ValidateDependencies(python("full"), true);
  EXPECT_TRUE(check.missing.empty());
  EXPECT_FALSE(check.error) << check.error->message();
}

TEST_F(PythonPackages, TorchForANewerCUDAIsRepairedOnlyWithRepair) {
  ScopedEnv cuda("FAKE_TORCH_CUDA", "13.0");
  EXPECT_EQ(installedTorchCUDALane(python("full")).value_or(-1), 130);
  EXPECT_EQ(errorText(validateTorchCUDACompatibility(python("full"))),
            "installed torch CUDA lane 130 is newer than detected driver CUDA lane 124");

  DependencyCheck without = ValidateDependencies(python("full"), false);
  EXPECT_FALSE(without.error);
  DependencyCheck with = ValidateDependencies(python("full"), true);
  EXPECT_EQ(with.missing, std::vector<std::string>{"torch<=2.12.0"});
  ASSERT_TRUE(with.error);
  EXPECT_EQ(with.error->message(),
            "Missing or incompatible required dependencies: torch<=2.12.0. Run with --setup to install them");

  // An older torch runs on a newer driver.
  ScopedEnv older("FAKE_TORCH_CUDA", "12.1");
  EXPECT_FALSE(ValidateDependencies(python("full"), true).error);

  // On AMD there is no CUDA comparison at all, even without nvidia-smi.
  ScopedEnv newer("FAKE_TORCH_CUDA", "13.0");
  config::settings().GPUEnv = config::GPUEnvType::AMD;
  EXPECT_EQ(errorText(validateTorchCUDACompatibility(python("full"))), "<ok>");
}

TEST_F(PythonPackages, TorchCUDARuntimeErrors) {
  {
    ScopedEnv none("FAKE_TORCH_CUDA", "");
    EXPECT_EQ(errorText(installedTorchCUDALane(python("full"))), "installed torch does not expose a CUDA runtime");
  }
  {
    ScopedEnv odd("FAKE_TORCH_CUDA", "13");
    EXPECT_EQ(errorText(installedTorchCUDALane(python("full"))),
              "failed parsing torch CUDA runtime version \"13\": invalid runtime version format: \"13\"");
  }
  EXPECT_EQ(errorText(installedTorchCUDALane(python("bare"))), "failed to query torch CUDA runtime: exit status 1");
  box.answer("nvidia-smi", gpuFixture("nvidia-smi/table__L4-550.90.07.txt").substr(0, 10));
  EXPECT_EQ(errorText(validateTorchCUDACompatibility(python("full"))),
            "unable to detect CUDA lane: CUDA Version not found in nvidia-smi output");
}

TEST_F(PythonPackages, UnnormalisedInterpreterIsRejectedBeforeAnyImport) {
  const std::string dotted = dir_->path() + "/full/../full/bin/python";
  DependencyCheck check = ValidateDependencies(dotted, false);
  EXPECT_EQ(check.missing, std::vector<std::string>{"python"});
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->message(), "python executable path must be normalized: \"" + dotted + "\"");
}

// ------------------------------------------------------------- DGX checks

class DGXChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetSettings("test_setup");
    for (const char* t : {"sudo", "podman"}) box.tool(t);
    box.scenario("podman.password", "nvapi-GOOD-key-123\n");
  }
  // Entries left in TMPDIR (the auth-check directories must all be gone).
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(box.tmp())) out.push_back(e.path().filename());
    return out;
  }
  Sandbox box;
  StepRecorder steps;
  ScopedEnv hf_{"HF_TOKEN", std::nullopt};
  ScopedEnv ngc_{"NGC_API_KEY", std::nullopt};
};

TEST_F(DGXChecks, LoginSendsThePasswordOnStandardInputOnly) {
  EXPECT_EQ(errorText(ValidateContainerLogin("podman", "nvapi-GOOD-key-123")), "<ok>");
  auto sudo = box.calls("sudo");
  ASSERT_EQ(sudo.size(), 1u);
  const Json& argv = sudo[0]["argv"];
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[0], "-n");
  EXPECT_EQ(argv[1], "podman");
  EXPECT_EQ(argv[2], "login");
  EXPECT_EQ(argv[3], "nvcr.io");
  EXPECT_EQ(argv[4], "--username");
  EXPECT_EQ(argv[5], "$oauthtoken");
  EXPECT_EQ(argv[6], "--password-stdin");
  EXPECT_EQ(argv[7], "--authfile");
  std::string authfile = argv[8];
  EXPECT_TRUE(strings::starts_with(authfile, box.tmp() + "/auth-check-")) << authfile;
  EXPECT_TRUE(strings::ends_with(authfile, "/auth.json"));
  EXPECT_EQ(sudo[0]["stdin"], "nvapi-GOOD-key-123");
  EXPECT_EQ(box.calls("podman")[0]["stdin"], "nvapi-GOOD-key-123");
  EXPECT_EQ(json::dump(argv).find("GOOD"), std::string::npos);
  EXPECT_TRUE(tmpEntries().empty()) << "auth file left behind";
}

TEST_F(DGXChecks, RefusedLoginsAndMissingTools) {
  EXPECT_EQ(errorText(ValidateContainerLogin("podman", "wrong")),
            "podman login failed: Error: logging into \"nvcr.io\": invalid username/password");
  EXPECT_TRUE(tmpEntries().empty());

  // A tool that repeats the password back never gets it into the error.
  box.scenario("podman.echo", "");
  std::string text = errorText(ValidateContainerLogin("podman", "s3cret-VALUE"));
  EXPECT_EQ(text.find("s3cret-VALUE"), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;

  // sudo that wants a password.
  box.answer("sudo", "", 1, "sudo: a password is required\n");
  EXPECT_EQ(errorText(ValidateContainerLogin("podman", "nvapi-GOOD-key-123")),
            "podman login failed: sudo: a password is required");
  EXPECT_EQ(errorText(ValidateNGCApiKey("nvapi-GOOD-key-123")),
            "NGC API Key validation failed: The provided NGC API Key is not valid. Please refer to "
            "https://ngc.nvidia.com/signin to get the right one.");
  EXPECT_TRUE(tmpEntries().empty());

  // No sudo at all: the not-found error passes through unchanged.
  ASSERT_EQ(::unlink((box.bin() + "/sudo").c_str()), 0);
  auto st = ValidateNGCApiKey("nvapi-GOOD-key-123");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "\"podman\" not found, please install it and make sure it's in your PATH");
  EXPECT_TRUE(st.error().is(proc::kNotFound));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(DGXChecks, BenchmarkChecksInOrder) {
  // Without podman the check fails before any token is looked at.
  ASSERT_EQ(::unlink((box.bin() + "/podman").c_str()), 0);
  std::string no_podman = errorText(ValidateDGXBenchmark("llama3_ft_single"));
  EXPECT_TRUE(strings::starts_with(no_podman, "Podman is required to run DGX benchmarks but we couldn't find it in "
                                              "your PATH. Please install Podman and ensure it is available before "
                                              "retrying.\nInstallation guide: https://"))
      << no_podman;
  EXPECT_EQ(errorText(ValidateDGXBenchmark("kestrun")).substr(0, 18), "Podman is required");
  box.tool("podman");
  ASSERT_EQ(::unlink((box.bin() + "/sudo").c_str()), 0);
  EXPECT_EQ(errorText(ValidateDGXBenchmark("llama3_inf_single")),
            "sudo is required to run DGX benchmarks but we couldn't find it in your PATH. Please ensure sudo is "
            "installed and available before retrying.");
  box.tool("sudo");

  EXPECT_EQ(errorText(ValidateDGXBenchmark("llama3_ft_single")),
            "HuggingFace token not found. Please run the following command to set it:\n\nexport "
            "HF_TOKEN=your_token_here\n\nIf you don't have one, you can refer to https://huggingface.co/login and "
            "create a new token.");
  EXPECT_EQ(errorText(ValidateDGXBenchmark("llama3_inf_single")),
            "NGC API Key not found. Please run the following command to set it:\n\nexport "
            "NGC_API_KEY=your_api_key_here\n\nIf you don't have one, you can refer to https://ngc.nvidia.com/signin "
            "and create a new API key.");
  ScopedEnv key("NGC_API_KEY", "nvapi-GOOD-key-123");
  EXPECT_EQ(errorText(ValidateDGXBenchmark("llama3_inf_single")), "<ok>");
  EXPECT_EQ(errorText(ValidateDGXBenchmark("kestrun")), "<ok>");
}

// A fake hub on loopback answering the token check with one status.
class FakeHub {
 public:
  explicit FakeHub(int status, const std::string& dir) : log_(dir + "/hub.log") {
    proc::Options o;
    o.argv = {"/usr/bin/python3", testing::fakesDir() + "/setup/fake_hub.py", std::to_string(status), log_};
    o.on_line = [this](proc::Stream, std::string_view line) {
      std::lock_guard lock(mu_);
      if (strings::starts_with(line, "port ")) port_ = std::string(line.substr(5));
      cv_.notify_all();
    };
    auto child = proc::Child::start(std::move(o));
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !port_.empty(); });
    if (port_.empty()) throw std::runtime_error("fake hub did not start");
    previous_ = addresses().hub_api;
    addresses().hub_api = "http://127.0.0.1:" + port_;
  }
  ~FakeHub() {
    addresses().hub_api = previous_;
    (void)child_->signal_group(SIGKILL);
    child_->wait();
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    auto text = fs::read_file(log_);
    if (!text) return out;
    for (std::string_view line : strings::split(*text, "\n")) {
      if (auto j = json::parse(line)) out.push_back(*j);
    }
    return out;
  }

 private:
  std::string log_, previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string port_;
  std::unique_ptr<proc::Child> child_;
};

TEST(HuggingFaceToken, HubAnswers) {
  testing::resetSettings("test_setup");
  Sandbox box;
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {200, "<ok>"},
      {401, "The provided HuggingFace token is not valid. Please refer to https://huggingface.co/login and create "
            "a new one."},
      {403, "The provided HuggingFace token is not valid. Please refer to https://huggingface.co/login and create "
            "a new one."},
      {500, "We couldn't validate your HuggingFace token due to an error on HuggingFace's side. Please try again "
            "later."},
  };
  for (const auto& c : cases) {
    FakeHub hub(c.status, box.root());
    EXPECT_EQ(errorText(ValidateHuggingFaceToken("hf_SECRET_token")), c.want) << c.status;
    auto reqs = hub.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back()["path"], "/api/whoami-v2");
    EXPECT_EQ(reqs.back()["authorization"], "Bearer hf_SECRET_token");
    ASSERT_EQ(::unlink((box.root() + "/hub.log").c_str()), 0);
  }
}

TEST(HuggingFaceToken, TransportErrorIsReturnedAsIs) {
  testing::resetSettings("test_setup");
  std::string previous = addresses().hub_api;
  addresses().hub_api = "http://127.0.0.1:9";  // discard port: nothing listens
  auto st = ValidateHuggingFaceToken("hf_SECRET_token");
  addresses().hub_api = previous;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(http::kConnect)) << st.error().message();
  EXPECT_EQ(st.error().message().find("hf_SECRET_token"), std::string::npos);
}

// ------------------------------------------------------------ model check

TEST(ModelCheck, DistinctModelsCheckedOnceAndFailuresJoined) {
  EXPECT_TRUE(HasModelCheck("llama3_inf_single"));
  EXPECT_FALSE(HasModelCheck("kestrun"));
  EXPECT_EQ(errorText(ValidateLLMBenchmark("kestrun", ResultMap::object())), "<ok>");

  ModelCheck previous = modelAccessibleCheck();
  std::vector<std::string> asked;
  modelAccessibleCheck() = [&](const std::string& id) -> Status {
    asked.push_back(id);
    if (strings::contains(id, "gated")) return fail("model \"{}\" is not usable for LLM Benchmarks (denied)", id);
    return {};
  };
  RegisterModelExtractor("test_llm", [](const ResultMap& cfg) {
    std::vector<std::string> out;
    for (const auto& c : cfg.at("configs")) out.push_back(c.value("model", ""));
    return out;
  });
  ResultMap cfg = ResultMap::parse(
      R"({"configs": [{"model": "a/gated-1"}, {"model": "b/open"}, {"model": ""}, {"model": "a/gated-1"},
                      {"model": "c/gated-2"}]})");
  EXPECT_EQ(errorText(ValidateLLMBenchmark("test_llm", cfg)),
            "model \"a/gated-1\" is not usable for LLM Benchmarks (denied); model \"c/gated-2\" is not usable for LLM "
            "Benchmarks (denied)");
  EXPECT_EQ(asked, (std::vector<std::string>{"a/gated-1", "b/open", "c/gated-2"}));

  asked.clear();
  EXPECT_EQ(errorText(ValidateLLMBenchmark("llama3_inf_single", ResultMap::object())), "<ok>");
  EXPECT_EQ(asked, std::vector<std::string>{"nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1"});
  modelAccessibleCheck() = previous;

  // Until the model hub client installs its check, models cannot be vouched for.
  EXPECT_EQ(errorText(ValidateLLMBenchmark("llama3_inf_single", ResultMap::object())),
            "model check unavailable for \"nvidia/Llama-3.1-Nemotron-Nano-4B-v1.1\": this build has no model hub "
            "client");
}

}  // namespace
}  // namespace agent::validations
