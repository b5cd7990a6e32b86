// The vendor-tool runners against small stand-ins of amd-smi and sg, the
// probe runner against the real interpreter, and the library-file readers.
#include "vendortools/vendortools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "config/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::vendortools {
namespace {

// A directory put first on PATH holding shell stand-ins; every call appends
// "<tool> <args>" to calls.log.
class FakeTools {
 public:
  FakeTools() : dir_(*fs::TempDir::create("vendortools-")) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_path_.c_str(), 1); }
  // A tool whose body is shell code; "$log" names the call log.
  void tool(const std::string& name, const std::string& body) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nlog='" << dir_.path() << "/calls.log'\necho \"" << name
                        << " $*\" >> \"$log\"\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> calls() const {
    auto text = fs::read_file(dir_.path() + "/calls.log");
    std::vector<std::string> out;
    if (!text) return out;
    for (auto l : strings::split(strings::trim(*text), "\n")) out.emplace_back(l);
    return out;
  }

 private:
  fs::TempDir dir_;
  std::string old_path_;
};

// sg as the real one behaves for these calls: `sg <group> -c <command>` runs
// the command through the shell with the group active.
constexpr const char* kSg = R"(export FAKE_GROUP="$1"; exec /bin/sh -c "$3")";

TEST(RunAMDSMI, RetriesThroughSgOnlyForTheVideoGroup) {
  struct Case {
    const char* name;
    std::string amd_smi;  // the stand-in's body
    bool ok;
    std::string output;  // the result, or the failed run's output
    std::vector<std::string> calls;
    bool retried;
  };
  const Case cases[] = {
      {"answers at once", R"(echo '[{"gpu": 0}]')", true, "[{\"gpu\": 0}]\n", {"amd-smi list --json"}, false},
      {"wants the video group",
       R"(if [ "$FAKE_GROUP" = video ]; then echo '[{"gpu": 0}]'; exit 0; fi
echo "WARNING: User is missing the following required groups: video" >&2; exit 1)",
       true,
       "[{\"gpu\": 0}]\n",
       {"amd-smi list --json", "sg video -c amd-smi list --json", "amd-smi list --json"},
       true},
      {"fails for another reason", R"(echo "no device" >&2; exit 2)", false, "no device\n", {"amd-smi list --json"},
       false},
      {"still fails in the group", R"(echo "video: permission denied"; exit 1)", false,
       "video: permission denied\n",
       {"amd-smi list --json", "sg video -c amd-smi list --json", "amd-smi list --json"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools fake;
    fake.tool("amd-smi", c.amd_smi);
    fake.tool("sg", kSg);
    bool retried = false;
    auto r = runAMDSMI({"list", "--json"}, std::chrono::seconds(60), [&] { retried = true; });
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    EXPECT_EQ(r ? *r : failedOutput(r.error()), c.output);
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(retried, c.retried);
  }
}

TEST(RunAMDSMI, MissingToolIsNotRetried) {
  FakeTools fake;
  fake.tool("sg", kSg);
  ::setenv("PATH", fs::temp_dir().c_str(), 1);  // nothing named amd-smi there
  bool retried = false;
  auto r = runAMDSMI({"version"}, std::chrono::seconds(60), [&] { retried = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(proc::kNotFound)) << r.error().message();
  EXPECT_EQ(failedOutput(r.error()), "");
  EXPECT_FALSE(retried);
}

TEST(RunNvidiaSMI, KeepsTheStreamsAsAsked) {
  FakeTools fake;
  fake.tool("nvidia-smi", R"(echo "out $*"; echo "err" >&2; [ "$1" != fail ])");
  auto separate = runNvidiaSMI({"-L"});
  ASSERT_TRUE(separate.has_value()) << separate.error().message();
  EXPECT_EQ(*separate, "out -L\n");
  auto combined = runNvidiaSMI({"-L"}, kToolTimeout, proc::Capture::Combined);
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(*combined, "out -L\nerr\n");
  auto failed = runNvidiaSMI({"fail"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 1");
  EXPECT_EQ(failedOutput(failed.error()), "out fail\n");
  EXPECT_EQ(failedStderr(failed.error()), "err\n");
}

// What a failed tool printed goes into error texts, logs and reports: a tool
// that printed megabytes gives its start and its end, and says how much was cut.
TEST(RunNvidiaSMI, WhatAFailedFloodPrintedIsAnExcerpt) {
  FakeTools fake;
  fake.tool("nvidia-smi", R"(echo first; yes 'GPU-0 line' | head -c 8000000; echo; echo last >&2; echo last; exit 3)");
  auto failed = runNvidiaSMI({"-L"});
  ASSERT_FALSE(failed.has_value());
  const std::string out = failedOutput(failed.error());
  EXPECT_LE(out.size(), kFailedOutputExcerpt + 64) << out.size();  // and the note of what was cut
  EXPECT_TRUE(out.starts_with("first\nGPU-0 line\n")) << out.substr(0, 100);
  EXPECT_TRUE(out.ends_with("\nlast\n")) << out.substr(out.size() > 100 ? out.size() - 100 : 0);
  EXPECT_NE(out.find(" bytes cut) ... "), std::string::npos);
  EXPECT_EQ(failedStderr(failed.error()), "last\n");
}

TEST(RunNvidiaSMI, AsRootItselfForRootElseThroughSudoWithoutPrompt) {
  FakeTools fake;
  fake.tool("nvidia-smi", R"(echo "set $*")");
  fake.tool("sudo", R"([ "$1" = -n ] && shift; exec "$@")");
  auto r = runNvidiaSMIAsRoot({"-pm", "1"}, kToolTimeout, proc::Capture::Combined);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "set -pm 1\n");
  if (::geteuid() == 0) {
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"nvidia-smi -pm 1"}));
  } else {
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"sudo -n nvidia-smi -pm 1", "nvidia-smi -pm 1"}));
  }
}

TEST(PythonProbes, EveryProbeNamedInTheCodeIsEmbedded) {
  for (const char* f : {"cuda_version.py", "sm_count.py", "lib_probe.py", "cuda_runtime.py", "cudnn_version.py",
                        "nccl_version.py", "cublas_version.py", "cutlass_version.py", "torch_info.py",
                        "torch_info_amd.py", "miopen_version.py", "rccl_version.py"}) {
    EXPECT_FALSE(probeSource(f).empty()) << f;
  }
  EXPECT_TRUE(probeSource("no_such_probe.py").empty());
}

TEST(PythonProbes, RunnerJoinsTheProgramsAndTrimsOrGivesNothing) {
  // An interpreter stand-in that keeps the program it was given and answers
  // with blanks around its text.
  FakeTools fake;
  auto dir = *fs::TempDir::create("probe-");
  const std::string kept = dir.path() + "/program.py";
  fake.tool("python3", "[ \"$1\" = -c ] || exit 3\nprintf '%s' \"$2\" > '" + kept +
                           "'\nprintf '  12.4 \\n\\n'");
  config::settings().PythonPath = "python3";
  EXPECT_EQ(runPythonProbe("collectCUDARuntimeVersion", {"lib_probe.py", "cuda_runtime.py"}), "12.4");
  EXPECT_EQ(*fs::read_file(kept), std::string(probeSource("lib_probe.py")) + std::string(probeSource("cuda_runtime.py")));

  fake.tool("python3", "echo boom >&2; exit 1");
  EXPECT_EQ(runPythonProbe("collectTorchInfo", {"torch_info.py"}), "");
  config::settings().PythonPath = "/nonexistent/python3";
  EXPECT_EQ(runPythonProbe("collectTorchInfo", {"torch_info.py"}), "");
  config::settings().PythonPath = "python3";
}

TEST(PythonProbes, ProbeLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(probeLines("", 3), (V{"", "", ""}));
  EXPECT_EQ(probeLines("2.5.1\n 12.4 \nPyTorch built with: | x", 3), (V{"2.5.1", "12.4", "PyTorch built with: | x"}));
  EXPECT_EQ(probeLines("a\nb\nc\nd", 3), (V{"a", "b", "c"}));
  EXPECT_EQ(probeLines("only", 3), (V{"only", "", ""}));
}

TEST(LibraryVersions, FileNamesAndTheBestVersionInADirectory) {
  struct NameCase {
    const char* name;
    const char* version;
  };
  for (const auto& c : std::initializer_list<NameCase>{{"libcudart.so.12.4.127", "12.4.127"},
                                                       {"libcuda.so", ""},
                                                       {"libnccl.so.2", "2"},
                                                       {"libamdhip64.so.6.3.60303", "6.3.60303"}}) {
    EXPECT_EQ(libFileVersion(c.name), c.version) << c.name;
  }
  EXPECT_TRUE(preferVersion("", "1"));
  EXPECT_FALSE(preferVersion("1", ""));
  EXPECT_FALSE(preferVersion("12.4.1", "13.0.0"));  // same number of dots: the first stays
  EXPECT_TRUE(preferVersion("12", "12.4"));

  auto dir = *fs::TempDir::create("libs-");
  for (const char* f : {"libcublas.so.12", "libcublas.so.12.4.5", "libcublas.so.13.0.0", "libcublasLt.so.12.9.9.9",
                        "libcudart.so.12.4.127"}) {
    std::ofstream(dir.path() + "/" + f) << "";
  }
  std::string best;
  considerLibFiles(best, dir.path(), "libcublas.so");
  EXPECT_EQ(best, "12.4.5");  // name order; 13.0.0 has no more dots; libcublasLt is another library
  considerLibFiles(best, dir.path() + "/missing", "libcublas.so");
  EXPECT_EQ(best, "12.4.5");
  std::string none;
  considerLibFiles(none, dir.path(), "libnccl.so");
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace agent::vendortools
