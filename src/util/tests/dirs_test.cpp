// Results directories, the files written into owned directories, and the
// free space of a file system.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "util/cleanup.h"
#include "util/fs.h"

namespace agent {
namespace {

bool tracked(const std::string& path) {
  auto dirs = cleanup::TrackedDirs();
  return std::find(dirs.begin(), dirs.end(), path) != dirs.end();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ResultsDirs, PlacesOwnershipAndTheCleanUpRecord) {
  auto base = fs::TempDir::create("agent-results-base-");
  ASSERT_TRUE(base);

  // A persistent base: its missing directories are made 0755, one that exists
  // keeps its permissions.
  ASSERT_EQ(::chmod(base->path().c_str(), 0700), 0);
  const std::string persistent = base->path() + "/nested/store";
  auto kept = fs::ResultsDir::create("run-", persistent, true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->place(), fs::ResultsPlace::Persistent);
  EXPECT_EQ(fs::dir_name(kept->path()), persistent);
  EXPECT_EQ(modeOf(base->path()), 0700u);
  EXPECT_EQ(modeOf(base->path() + "/nested"), 0755u);
  EXPECT_EQ(modeOf(persistent), 0755u);
  EXPECT_EQ(modeOf(kept->path()), 0700u);
  EXPECT_TRUE(tracked(kept->path()));
  const std::string kept_path = kept->release();
  EXPECT_TRUE(fs::is_dir(kept_path));
  EXPECT_FALSE(tracked(kept_path)) << "a released directory is kept on purpose";

  // Without a base: /dev/shm when asked for and there, else the temporary directory.
  const bool shm = fs::is_dir("/dev/shm");
  struct Case {
    bool shared_memory;
    fs::ResultsPlace place;
    std::string parent;
  } cases[] = {
      {true, shm ? fs::ResultsPlace::SharedMemory : fs::ResultsPlace::Temporary, shm ? "/dev/shm" : fs::temp_dir()},
      {false, fs::ResultsPlace::Temporary, fs::temp_dir()},
  };
  for (const auto& c : cases) {
    std::string path;
    {
      auto dir = fs::ResultsDir::create("run-*.results", "", c.shared_memory);
      ASSERT_TRUE(dir) << dir.error().message();
      path = dir->path();
      EXPECT_EQ(dir->place(), c.place) << path;
      EXPECT_EQ(fs::dir_name(path), fs::clean_path(c.parent)) << path;
      EXPECT_TRUE(fs::base_name(path).starts_with("run-") && path.ends_with(".results")) << path;
      EXPECT_TRUE(tracked(path));
      ASSERT_TRUE(dir->write("out.json", "{}"));
    }
    // The owner gone, the directory and its content are gone, and no longer tracked.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(tracked(path));
  }

  // Removed on request: gone and untracked, and the owner has nothing left to remove.
  auto now = fs::ResultsDir::create("run-", "", false);
  ASSERT_TRUE(now);
  const std::string now_path = now->path();
  ASSERT_TRUE(now->remove());
  EXPECT_FALSE(fs::exists(now_path));
  EXPECT_FALSE(tracked(now_path));
  EXPECT_TRUE(now->path().empty());
  EXPECT_TRUE(now->remove());

  ASSERT_TRUE(fs::write_file(base->path() + "/file", "x"));
  auto on_file = fs::ResultsDir::create("run-", base->path() + "/file/below", true);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().message(), "failed to create persistent base directory " + base->path() +
                                           "/file/below: mkdir " + base->path() + "/file: not a directory");
  auto forbidden = fs::ResultsDir::create("run-", "/proc/forbidden", true);
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(forbidden.error().message().starts_with("failed to create persistent base directory /proc/forbidden: "))
      << forbidden.error().message();
  auto missing = fs::ResultsDir::create("run-", "/proc", true);  // a base no directory can be made in
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to create temp directory: mkdtemp "))
      << missing.error().message();
  EXPECT_TRUE(fs::remove_all(kept_path));
}

TEST(ResultsDirs, FilesWrittenIntoAnOwnedDirectoryHaveExactlyTheirMode) {
  auto dir = fs::TempDir::create("agent-write-");
  ASSERT_TRUE(dir);
  const mode_t old_mask = ::umask(027);
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"run.sh", 0755}, {"shared.txt", 0664}, {"private", 0600}};
  for (const auto& c : cases) {
    auto path = dir->write(c.name, "echo hi\n", c.mode);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, dir->path() + "/" + c.name);
    EXPECT_EQ(modeOf(*path), c.mode) << c.name;
    EXPECT_EQ(fs::read_file(*path).value_or(""), "echo hi\n");
  }
  ::umask(old_mask);
  auto below = dir->write("absent/x", "", 0644);
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().message().starts_with("open " + dir->path() + "/absent/x: ")) << below.error().message();
  fs::TempDir none;
  EXPECT_FALSE(none.write("x", "", 0644));
}

TEST(FreeSpace, WholeGiBRoundUpAsDfShowsThem) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t bytes;
    int64_t gib;
  } cases[] = {{0, 0}, {1, 1}, {kGiB - 1, 1}, {kGiB, 1}, {kGiB + 1, 2}, {123 * kGiB, 123}, {123 * kGiB + 512, 124}};
  for (const auto& c : cases) {
    EXPECT_EQ(fs::FreeSpace{.available_bytes = c.bytes}.available_gib(), c.gib) << c.bytes;
  }

  auto dir = fs::TempDir::create("agent-space-");
  ASSERT_TRUE(dir);
  auto space = fs::free_space(dir->path());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_FALSE(space->read_only);
  // /proc is a file system of no blocks at all.
  auto proc = fs::free_space("/proc");
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ(proc->available_bytes, 0u);
  auto missing = fs::free_space(dir->path() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace agent
