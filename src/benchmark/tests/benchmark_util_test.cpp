// The registry contract and the utilities benchmarks share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "benchmark/benchmark.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"

namespace agent::benchmark {
namespace {

class Two : public BasicBenchmark {
 public:
  Two() : BasicBenchmark("two", "Two", "two actions") {
    actions_["a"] = [](const ResultMap&) -> Result<std::optional<ResultMap>> { return std::nullopt; };
    actions_["b"] = [](const ResultMap&) -> Result<std::optional<ResultMap>> { return std::nullopt; };
  }
};

struct Rec {
  std::string Name;
  int Count = 0;
};
void to_json(Json& j, const Rec& r) { j = Json{{"name", r.Name}, {"count", r.Count}}; }

class BenchmarkUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    config::settings() = config::Settings{};
    config::settings().PlainOutput = true;
    log::SetLogger(std::make_unique<log::AppLogger>("test", "t", 0, 0, false));
  }
};

TEST_F(BenchmarkUtil, RegistryLookupsAndErrors) {
  BenchmarkRegistry r;
  r.Register(std::make_shared<Two>());
  auto b = r.GetBenchmark("two");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->GetAvailableActions(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*b)->GetActionHandler("run_inventory").error().message(), "action not found: run_inventory");
  EXPECT_EQ(r.GetBenchmark("nope").error().message(), "benchmark not found: nope");
  r.Register(std::make_shared<Two>());
  EXPECT_EQ(r.GetAllBenchmarks().size(), 1u);
}

TEST_F(BenchmarkUtil, StructToMapGoesThroughJson) {
  auto m = structToMap(Rec{"x", 3});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ResultMap{{"count", 3}, {"name", "x"}}));
}

TEST_F(BenchmarkUtil, DfOutputParsing) {
  const std::string head = "Filesystem     1G-blocks  Used Available Use% Mounted on\n";
  struct Case {
    std::string out;
    bool ok;
    int64_t gb;
    std::string error;
  } cases[] = {
      {head + "/dev/vda 252G 16G 123G 17% /\n", true, 123, ""},
      {head + "/dev/vda 252 16 123 17% /\n", true, 123, ""},
      {head + "/dev/vda 252G 16G 12.5G 17% /\n", false, 0,
       "failed to parse available space: strconv.ParseInt: parsing \"12.5\": invalid syntax"},
      {"only one line", false, 0, "unexpected df output"},
      {head + "/dev/vda 252G\n", false, 0, "unexpected df output format"},
  };
  for (const auto& c : cases) {
    auto v = parseDfAvailableGB(c.out);
    ASSERT_EQ(v.has_value(), c.ok) << c.out;
    if (c.ok) EXPECT_EQ(*v, c.gb);
    else EXPECT_EQ(v.error().message(), c.error);
  }
  auto real = getDiskSpaceGB("/");
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_GE(*real, 0);
}

TEST_F(BenchmarkUtil, ResultsDirectoriesAreCreatedAndCleanedUp) {
  auto base = fs::TempDir::create("agent-results-base-");
  ASSERT_TRUE(base);
  std::string persistent = base->path() + "/nested/store";
  auto kept = createTempResultsDir("run-", persistent, true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(fs::dir_name(kept->path), persistent);
  kept->cleanup();
  EXPECT_TRUE(fs::is_dir(kept->path));

  auto temp = createTempResultsDir("run-", "", false);
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->path.starts_with("/dev/shm/run-") || temp->path.starts_with(fs::temp_dir()));
  temp->cleanup();
  EXPECT_FALSE(fs::exists(temp->path));

  // A base that exists keeps its permissions; only the directories created here get 0755.
  ASSERT_EQ(::chmod(base->path().c_str(), 0700), 0);
  auto inside = createTempResultsDir("run-", base->path(), false);
  ASSERT_TRUE(inside) << inside.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(base->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  inside->cleanup();
  ASSERT_EQ(::stat((base->path() + "/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(fs::write_file(base->path() + "/file", "x"));
  auto on_file = createTempResultsDir("run-", base->path() + "/file/below", false);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().message(), "failed to create persistent base directory " + base->path() +
                                           "/file/below: mkdir " + base->path() + "/file: not a directory");

  auto bad = createTempResultsDir("run-", "/proc/forbidden", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to create persistent base directory /proc/forbidden: "));
}

}  // namespace
}  // namespace agent::benchmark
