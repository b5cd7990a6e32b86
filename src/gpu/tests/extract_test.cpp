#include "gpu/extract.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "util/fs.h"

namespace agent::gpu {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 4> kScripts = {"accelerator_handle.py", "accelerator_monitoring.py",
                                                      "benchmark.py", "thermal_benchmark.py"};

// Points TMPDIR at a private directory so every test can see what was left behind.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::create("extract-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    tmp_ = std::move(*dir);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::set<std::string> leftovers() const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(tmp_.path())) names.insert(e.path().filename().string());
    return names;
  }

  fs::TempDir tmp_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(ExtractTest, TwoExtractionsGiveTwoDirectoriesWithAllScriptsPrivate) {
  auto first = ExtractKestrun("benchmark.py");
  auto second = ExtractKestrun("accelerator_monitoring.py");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(first->dir, second->dir);
  EXPECT_EQ(first->entry, first->dir + "/benchmark.py");
  EXPECT_EQ(second->entry, second->dir + "/accelerator_monitoring.py");

  for (const auto* run : {&*first, &*second}) {
    EXPECT_EQ(fs::dir_name(run->dir), tmp_.path());
    EXPECT_TRUE(fs::base_name(run->dir).starts_with("kestrun-scripts-")) << run->dir;
    std::set<std::string> present;
    for (const auto& e : stdfs::directory_iterator(run->dir)) present.insert(e.path().filename().string());
    EXPECT_EQ(present, std::set<std::string>(kScripts.begin(), kScripts.end()));
    for (auto name : kScripts) {
      std::string path = fs::join(run->dir, name);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
      auto written = fs::read_file(path);
      auto source = fs::read_file(agent::testing::sourcePath("src/gpu/scripts/" + std::string(name)));
      ASSERT_TRUE(written && source);
      EXPECT_EQ(*written, *source) << name;
    }
  }
  ASSERT_TRUE(fs::remove_all(first->dir));
  ASSERT_TRUE(fs::remove_all(second->dir));
}

TEST_F(ExtractTest, TheDirectoryGoesWithTheExtraction) {
  std::string dir;
  {
    auto run = ExtractKestrun("benchmark.py");
    ASSERT_TRUE(run.has_value()) << run.error().message();
    dir = run->dir;
    ExtractedScripts moved = std::move(*run);  // ownership moves with the value
    EXPECT_TRUE(fs::is_dir(dir));
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExtractTest, BadEntryNamesFailBeforeAnythingIsCreated) {
  for (std::string_view bad : {"", ".", "..", "../benchmark.py", "kestrun/benchmark.py", "/tmp/benchmark.py",
                               "benchmark.py/"}) {
    auto result = ExtractKestrun(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().message(), "invalid entry script name \"" + std::string(bad) + "\"");
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExtractTest, UnknownEntryLeavesNothingBehind) {
  auto result = ExtractKestrun("nvidia_smi.py");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("entry script nvidia_smi.py not found after extraction: stat "))
      << result.error().message();
  EXPECT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExtractTest, FailuresAfterCreationRemoveTheDirectory) {
  const embedded::EmbeddedFile bad[] = {{"benchmark.py", "print(1)\n"}, {"sub/evil.py", "x"}};
  auto result = ExtractScripts(bad, "benchmark.py");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to read embedded script sub/evil.py: invalid embedded file name");

  auto none = ExtractScripts({}, "benchmark.py");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "failed to read embedded scripts: no scripts embedded");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExtractTest, UnusableTempDirectoryIsReported) {
  setenv("TMPDIR", (tmp_.path() + "/missing").c_str(), 1);
  auto result = ExtractKestrun("benchmark.py");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("failed to create temp script dir: mkdtemp "))
      << result.error().message();
}

}  // namespace
}  // namespace agent::gpu
