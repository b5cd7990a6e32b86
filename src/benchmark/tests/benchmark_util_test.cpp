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

// The run's results directory goes where this build keeps results, and away at removeResultsDir.
TEST_F(BenchmarkUtil, ResultsDirectoriesFollowTheBuildAndAreRemoved) {
  auto dir = createTempResultsDir("run-", "");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string path = dir->path();
  const bool shm = config::resultsInSharedMemory() && fs::is_dir("/dev/shm");
  EXPECT_EQ(fs::dir_name(path), shm ? std::string("/dev/shm") : fs::clean_path(fs::temp_dir()));
  removeResultsDir(*dir);
  EXPECT_FALSE(fs::exists(path));
  removeResultsDir(*dir);  // nothing left to remove
  EXPECT_TRUE(dir->path().empty());
}

}  // namespace
}  // namespace agent::benchmark
