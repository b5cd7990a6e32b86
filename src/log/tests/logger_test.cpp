// The console side of the logger and the error handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "log/tracker.h"
#include "ui/steps.h"
#include "util/json.h"
#include "util/strings.h"

namespace agent::log {
namespace {

// Records what reaches the error tracker.
class RecordingTracker : public Tracker {
 public:
  struct Entry {
    std::string level, message, scope;
    Tags tags;
  };
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, Tags>> errors;
  bool open = true;
  Tags transaction_tags;
  void LogEntry(const std::string& level, const std::string& message, const Tags& tags,
                const std::string& scope) override {
    entries.push_back({level, message, scope, tags});
  }
  void CaptureError(const agent::Error& err, const Tags& tags, const std::string&) override {
    errors.emplace_back(err.message(), tags);
  }
  void SetTransactionTag(const std::string& k, const std::string& v) override { transaction_tags[k] = v; }
  void FinishTransaction() override { open = false; }
  bool TransactionOpen() const override { return open; }
  std::string TraceHeader() const override { return open ? "t-s-1" : ""; }
  bool Flush(std::chrono::milliseconds) override { return true; }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::settings() = config::Settings{};
    config::settings().PlainOutput = true;
    console_ = std::tmpfile();
    SetConsoleFd(fileno(console_));
    auto t = std::make_unique<RecordingTracker>();
    tracker_ = t.get();
    SetTracker(std::move(t));
  }
  void TearDown() override {
    SetConsoleFd(1);
    SetTracker(nullptr);
    std::fclose(console_);
  }
  void use(const std::string& mode, bool quiet) {
    config::settings().Mode = mode;
    InstallReporter(mode);
    SetLogger(std::make_unique<AppLogger>(mode, "trace", 0, 0, quiet));
    InstallErrorHandlerState("trace", mode);
  }
  std::vector<Json> lines() {
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0) text.append(buf, n);
    std::vector<Json> out;
    for (auto l : strings::split(strings::trim(text), "\n")) {
      if (l.empty()) continue;
      auto j = json::parse(l);
      EXPECT_TRUE(j) << l;
      if (j) out.push_back(*j);
    }
    return out;
  }
  std::FILE* console_ = nullptr;
  RecordingTracker* tracker_ = nullptr;
};

TEST_F(LoggerTest, ConsoleLinesAreJsonWithTimeLevelMsgOnly) {
  use("test_api", false);
  TuiInfo("x", ui::KestrunStep());
  Warn("careful \"quoted\"\n");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].size(), 3u);
  auto it = l[0].begin();
  EXPECT_EQ(it.key(), "time");
  EXPECT_EQ((++it).key(), "level");
  EXPECT_EQ((++it).key(), "msg");
  EXPECT_EQ(l[0]["level"], "INFO");
  EXPECT_EQ(l[0]["msg"], "x");
  EXPECT_EQ(l[1]["level"], "WARN");
  EXPECT_EQ(l[1]["msg"], "careful \"quoted\"\n");
}

TEST_F(LoggerTest, ProdThresholdsFollowQuiet) {
  use("prod", false);
  Debug("hidden debug");
  Info("shown info");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["msg"], "shown info");
  // The tracker still receives the debug entry.
  ASSERT_EQ(tracker_->entries.size(), 2u);
  EXPECT_EQ(tracker_->entries[0].level, "debug");
  EXPECT_EQ(tracker_->entries[0].scope, "error");
  EXPECT_EQ(tracker_->entries[0].message, " job_id: 0 task_id: 0 hidden debug");

  SetUp();
  use("prod", true);
  Info("quiet info");
  Warn("quiet warn");
  Error("loud error", {agent::Error("cause")});
  l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["level"], "ERROR");
  EXPECT_EQ(tracker_->entries.back().message, " job_id: 0 task_id: 0 loud error: cause");
}

TEST_F(LoggerTest, HandleNeedsAnErrorAndTheHandlerState) {
  use("test_api", false);
  Handle(std::nullopt, Critical, "nothing to report");
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(tracker_->errors.empty());

  Handle(agent::Error("disk gone"), ErrorLvl, "Failed to write", "CMDError");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["msg"], "Failed to write");
  ASSERT_EQ(tracker_->errors.size(), 1u);
  EXPECT_EQ(tracker_->errors[0].first, "disk gone");
  EXPECT_EQ(tracker_->errors[0].second.at("error_type"), "CMDError");
  EXPECT_EQ(tracker_->errors[0].second.at("environment"), "test_api");

  HandleWithSeparateMessages(agent::Error("e"), Warning, "console text", "tracker text");
  l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["msg"], "console text");
  EXPECT_EQ(tracker_->entries.back().message, " job_id: 0 task_id: 0 tracker text");
  EXPECT_EQ(tracker_->errors.back().second.at("error_type"), "UnknownError");
}

TEST_F(LoggerTest, IdsReachEntriesReportsAndTheTransaction) {
  use("test_api", false);
  SetJobTask(456, 123);
  UpdateSentryContext(456, 123);
  Info("after task");
  Handle(agent::Error("x"), Critical, "m");
  EXPECT_EQ(tracker_->transaction_tags.at("job_id"), "456");
  EXPECT_EQ(tracker_->transaction_tags.at("task_id"), "123");
  bool found = false;
  for (const auto& e : tracker_->entries) found |= e.message == " job_id: 456 task_id: 123 after task";
  EXPECT_TRUE(found);
  EXPECT_EQ(tracker_->errors.back().second.at("task_id"), "123");
  FinishTransaction();
  FinishTransaction();
  EXPECT_FALSE(tracker_->open);
  EXPECT_EQ(tracker_->TraceHeader(), "");
}

TEST_F(LoggerTest, EachOutletFunctionReachesItsOutletsOnly) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::optional<std::string> console_level;  // nullopt: no console line
    std::optional<std::string> entry_level;    // nullopt: no tracker entry
    std::string entry_message;
  };
  const std::vector<Case> cases = {
      {"CLI", [] { CLI(Warning, "m"); }, "WARN", std::nullopt, ""},
      {"Sentry", [] { Sentry(ErrorLvl, "m", {agent::Error("why")}); }, std::nullopt, "error",
       " job_id: 0 task_id: 0 m: why"},
      {"Combined", [] { Combined(InfoLvl, "m"); }, "INFO", "info", " job_id: 0 task_id: 0 m"},
      // A script's stderr line: debug on the console, error in the tracker.
      {"CombinedDiffSev", [] { CombinedDiffSev(DebugLvl, ErrorLvl, "m"); }, "DEBUG", "error",
       " job_id: 0 task_id: 0 m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh console and tracker per case
    SetUp();
    use("test_api", false);
    c.call();
    auto l = lines();
    if (c.console_level) {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0]["level"], *c.console_level);
      EXPECT_EQ(l[0]["msg"], "m");
    } else {
      EXPECT_TRUE(l.empty());
    }
    if (c.entry_level) {
      ASSERT_EQ(tracker_->entries.size(), 1u);
      EXPECT_EQ(tracker_->entries[0].level, *c.entry_level);
      EXPECT_EQ(tracker_->entries[0].message, c.entry_message);
    } else {
      EXPECT_TRUE(tracker_->entries.empty());
    }
  }
}

// A tool printing an error on each of 200,000 lines: the console and the
// tracker take a burst of lines of that shape and then a bounded rate, say
// what they dropped, and still pass every other line.
TEST_F(LoggerTest, FloodsOfLinesAreBoundedAndWhatIsDroppedIsCounted) {
  use("test_api", false);
  constexpr int kLines = 200000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    Error(fmt::format("dcgmi: bad line {}", i), {agent::Error("exit status 1")});
    if (i == kLines / 2) Error("GPU 1 benchmark failed: time limit exceeded");
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Long enough for the shape's budget to let one more line through.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Error(fmt::format("dcgmi: bad line {}", kLines));

  const double seconds = elapsed.count() + 0.4 + 1;
  const double passes = kShapeBurst + kShapePerSecond * seconds + 1;  // the other line
  auto l = lines();
  EXPECT_LE(static_cast<double>(l.size()), 2 * passes) << "after " << elapsed.count() << " s";
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l.back()["msg"], fmt::format("dcgmi: bad line {}", kLines));
  EXPECT_EQ(l[l.size() - 2]["level"], "WARN");
  EXPECT_THAT(l[l.size() - 2]["msg"].get<std::string>(),
              ::testing::MatchesRegex("\\([0-9]+ earlier lines like this one dropped: too many at once\\)"));
  auto other = std::count_if(l.begin(), l.end(), [](const Json& j) {
    return j["msg"] == "GPU 1 benchmark failed: time limit exceeded";
  });
  EXPECT_EQ(other, 1) << "a line of another shape was dropped";

  EXPECT_LE(static_cast<double>(tracker_->entries.size()), passes) << "after " << elapsed.count() << " s";
  ASSERT_FALSE(tracker_->entries.empty());
  EXPECT_THAT(tracker_->entries.back().message,
              ::testing::MatchesRegex(" job_id: 0 task_id: 0 dcgmi: bad line 200000 "
                                      "\\([0-9]+ earlier lines like this one dropped: .*\\)"));
  auto other_entries = std::count_if(tracker_->entries.begin(), tracker_->entries.end(), [](const auto& e) {
    return e.message.find("GPU 1 benchmark failed") != std::string::npos;
  });
  EXPECT_EQ(other_entries, 1);
}

TEST_F(LoggerTest, TrackerEntriesCarryAnExcerptOnly) {
  use("test_api", false);
  Sentry(ErrorLvl, std::string(1 << 20, 'x'), {agent::Error("exit status 1")});
  ASSERT_EQ(tracker_->entries.size(), 1u);
  const std::string& m = tracker_->entries[0].message;
  EXPECT_LE(m.size(), kTrackerExcerpt + 40);
  EXPECT_TRUE(m.starts_with(" job_id: 0 task_id: 0 xxx")) << m.substr(0, 60);
  // The end stays: where a failing tool says what went wrong.
  EXPECT_TRUE(m.ends_with("xxx: exit status 1")) << m.substr(m.size() - 60);
  EXPECT_NE(m.find(fmt::format(" ... ({} bytes cut) ... ", 22 + (1 << 20) + 15 - kTrackerExcerpt)), std::string::npos);

  struct Case {
    std::string text;
    size_t limit;
    std::string excerpt;
  } cases[] = {
      {"short", 10, "short"},
      {"abcdef", 3, "ab ... (3 bytes cut) ... f"},
      // Not half of the two bytes of an e with an acute accent, at either cut.
      {"a\xc3\xa9z", 2, "a ... (2 bytes cut) ... z"},
      {"\xc3\xa9zz", 2, " ... (3 bytes cut) ... z"},
      {"zz\xc3\xa9", 2, "z ... (3 bytes cut) ... "},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.text, c.limit), c.excerpt) << c.text;
}

TEST_F(LoggerTest, OutletFunctionsBeforeStartUpReachNothing) {
  SetLogger(nullptr);
  CLI(ErrorLvl, "m");
  Sentry(ErrorLvl, "m");
  Combined(ErrorLvl, "m");
  CombinedDiffSev(DebugLvl, ErrorLvl, "m");
  SetJobTask(1, 2);
  SetQuiet(true);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(tracker_->entries.empty());
}

TEST_F(LoggerTest, QuietSetLaterRaisesTheConsoleThreshold) {
  use("prod", false);
  SetQuiet(true);
  Info("hidden");
  Error("shown");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["msg"], "shown");
}

// Any step outlet receives the Tui* lines while a UI runs; the console gets none.
class RecordingStep : public Step {
 public:
  std::vector<std::string> lines;
  void Log(const std::string& text) override { lines.push_back("log " + text); }
  void LogDebug(const std::string& text) override { lines.push_back("debug " + text); }
  void LogError(const std::string& text) override { lines.push_back("error " + text); }
  void Fail() override { lines.push_back("fail"); }
};

TEST_F(LoggerTest, WithAUITuiLinesGoUnderTheStep) {
  use("test_api", false);
  config::settings().PlainOutput = false;
  config::settings().DebugBuild = false;
  RecordingStep step;
  TuiInfo("working", step);
  TuiDebug("not in a release build", step);
  TuiError("broke", step);  // marks the step failed even without an error value
  config::settings().DebugBuild = true;
  TuiDebug("detail", step);
  EXPECT_TRUE(lines().empty());
  ASSERT_EQ(step.lines.size(), 4u);
  EXPECT_EQ(step.lines[0], "log working");
  EXPECT_EQ(step.lines[1], "error broke");
  EXPECT_EQ(step.lines[2], "fail");
  EXPECT_TRUE(strings::starts_with(step.lines[3], "debug [DEBUG] [")) << step.lines[3];
  EXPECT_TRUE(strings::ends_with(step.lines[3], "] detail")) << step.lines[3];
  // Every line also reached the tracker.
  EXPECT_EQ(tracker_->entries.size(), 4u);
}

}  // namespace
}  // namespace agent::log
