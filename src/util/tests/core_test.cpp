// Errors, text forms, JSON, strings and paths: the shared layer's contracts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

struct StatusDetail : ErrorDetail {
  int code = 0;
};

TEST(Error, WrapsKeepCauseKindAndDetailReachable) {
  StatusDetail detail;
  detail.code = 503;
  Error inner = Error("connection refused", "net").with_detail(detail);
  Error mid = wrap("failed to get next action", inner);
  Error outer = wrapf(mid, "run failed after {} tries: {}", 3, mid.message());
  EXPECT_EQ(outer.message(), "run failed after 3 tries: failed to get next action: connection refused");
  EXPECT_TRUE(outer.is("net"));
  EXPECT_FALSE(outer.is("other"));
  ASSERT_NE(outer.find<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.find<StatusDetail>()->code, 503);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(Error("plain").find<StatusDetail>(), nullptr);
}

TEST(Format, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"6.2.0-66", R"("6.2.0-66")"},
      {"°C — μs", "\"°C — μs\""},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtx::quote(c.in), c.want) << c.in;
}

TEST(Format, DurationLikeGo) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {minutes(30), "30m0s"}, {hours(1), "1h0m0s"},     {seconds(45), "45s"},       {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {nanoseconds(0), "0s"}, {microseconds(3), "3µs"}, {nanoseconds(12), "12ns"},
      {hours(2) + minutes(3) + milliseconds(4500), "2h3m4.5s"}, {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtx::duration(c.d), c.want);
}

TEST(Format, ListsNumbersAndJsonTypes) {
  EXPECT_EQ(fmtx::list(std::vector<int>{0, 2}), "[0 2]");
  EXPECT_EQ(fmtx::list(std::vector<int>{}), "[]");
  EXPECT_EQ(fmtx::number(2.0), "2");
  EXPECT_EQ(fmtx::number(2.5), "2.5");
  EXPECT_EQ(fmtx::number(1e21), "1e+21");
  EXPECT_EQ(fmtx::number(-0.5), "-0.5");
  EXPECT_EQ(fmtx::json_type(Json(1)), "float64");
  EXPECT_EQ(fmtx::json_type(Json("x")), "string");
  EXPECT_EQ(fmtx::json_type(Json::array()), "[]interface {}");
  EXPECT_EQ(fmtx::json_type(Json::object()), "map[string]interface {}");
  EXPECT_EQ(fmtx::json_type(Json(nullptr)), "<nil>");
  EXPECT_EQ(fmtx::json_type(Json(true)), "bool");
  EXPECT_EQ(fmtx::record({{"Name", "a"}, {"Count", "2"}}), "{Name:a Count:2}");
}

TEST(Format, Rfc3339DropsTrailingZerosAndShowsZone) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 15} + hours(3) + minutes(41) + seconds(1);
  EXPECT_EQ(fmtx::rfc3339_nano(t, true), "2026-12-15T03:41:01Z");
  EXPECT_EQ(fmtx::rfc3339_nano(t + milliseconds(500), true), "2026-12-15T03:41:01.5Z");
  EXPECT_EQ(fmtx::rfc3339_nano(t + nanoseconds(123456789), true), "2026-12-15T03:41:01.123456789Z");
  EXPECT_EQ(fmtx::rfc3339(t, true), "2026-12-15T03:41:01Z");
  // Local zone: the offset follows TZ.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(fmtx::rfc3339_nano(t, false), "2026-12-15T09:11:01+05:30");
  EXPECT_EQ(fmtx::rfc3339_millis(t), "2026-12-15T09:11:01.000+05:30");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Json, ParseNeverThrowsAndMapsSortKeys) {
  EXPECT_FALSE(json::parse("{\"a\":").has_value());
  EXPECT_FALSE(json::parse("").has_value());
  auto ordered = json::parse(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(json::dump(*ordered), R"({"z":1,"a":2})");
  EXPECT_EQ(json::dump(json::to_map(*ordered)), R"({"a":2,"z":1})");
  // Invalid UTF-8 in a value never throws on encoding.
  Json bad = Json::object();
  bad["s"] = std::string("\xff\xfe");
  EXPECT_NO_THROW((void)json::dump(bad));
}

TEST(Json, WriterMatchesTheLibraryEncoder) {
  // Texts that need escaping (or may be invalid UTF-8) must come out exactly
  // as dump() writes them.
  const std::string texts[] = {"",
                               "plain ASCII 0123",
                               "quote \" and backslash \\",
                               std::string("nul \0 tab \t newline \n bell \x07 del \x7f", 34),
                               "caf\xc3\xa9 \xe2\x82\xac",
                               "invalid \xff\xfe and cut \xe2\x82",
                               "</script>"};
  for (const auto& t : texts) {
    std::string out;
    json::Writer(out).string(t);
    EXPECT_EQ(out, json::dump(Json(t))) << t;
  }

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a").begin_array().number(int64_t{-1}).number(uint64_t{18446744073709551615u}).boolean(true).null().end_array();
  w.key("e").begin_object().end_object();
  w.key("list");
  size_t at = w.size();
  w.begin_array().string("x").begin_array().end_array().end_array();
  size_t len = w.size() - at;
  w.key("again").repeat(at, len);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,true,null],"e":{},"list":["x",[]],"again":["x",[]]})");
  EXPECT_TRUE(json::parse(out).has_value());
}

TEST(Strings, GoSemantics) {
  EXPECT_EQ(strings::trim(" \t x y \n"), "x y");
  EXPECT_EQ(strings::split("", ",").size(), 1u);
  EXPECT_EQ(strings::split("a,,b", ",").size(), 3u);
  auto f = strings::fields("  a \t b\nc  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
  EXPECT_EQ(strings::to_lower("NumPy==2"), "numpy==2");
  EXPECT_EQ(strings::sanitize_display("ok\x1b[2Jx"), "ok\xEF\xBF\xBD[2Jx");
  EXPECT_EQ(strings::sanitize_display("\xff°"), "\xEF\xBF\xBD°");
}

TEST(Strings, ReplaceAllAndWholeIntegers) {
  struct Replace {
    std::string text, from, to, want;
  };
  for (const auto& c : std::vector<Replace>{
           {"@A@ and @A@", "@A@", "x", "x and x"},
           {"aaa", "a", "aa", "aaaaaa"},  // what a replacement writes is not replaced again
           {"abc", "", "x", "abc"},       // nothing to look for: nothing changes (and no endless loop)
           {"abc", "d", "x", "abc"},
           {"", "a", "b", ""},
       }) {
    std::string t = c.text;
    strings::replace_all(t, c.from, c.to);
    EXPECT_EQ(t, c.want) << c.text << " / " << c.from;
  }
  struct Int {
    std::string_view text;
    std::optional<int64_t> want;
  };
  for (const auto& c : std::vector<Int>{
           {"42", 42},
           {"+7", 7},
           {"-3", -3},
           {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {" 1", std::nullopt},
           {"1 ", std::nullopt},
           {"1.5", std::nullopt},
           {"+-1", std::nullopt},
           {"0x10", std::nullopt},
       }) {
    EXPECT_EQ(strings::parse_int(c.text), c.want) << c.text;
  }
}

TEST(Strings, DecimalNumbers) {
  // Decimal numbers: what a tool's figure or a controller's time may look
  // like, and what must not pass for one.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Dec {
    std::string_view text;
    std::optional<double> want;                 // infinity refused (the default)
    std::optional<double> want_with_infinity;   // infinity allowed
  };
  for (const auto& c : std::vector<Dec>{
           {"12", 12, 12},
           {"-0.5", -0.5, -0.5},
           {"+1765770061.25", 1765770061.25, 1765770061.25},
           {"+.25", 0.25, 0.25},
           {"1.7e9", 1.7e9, 1.7e9},
           {"5.", 5, 5},
           {"1e999", std::nullopt, std::nullopt},  // beyond double
           {"", std::nullopt, std::nullopt},
           {"+", std::nullopt, std::nullopt},
           {"-", std::nullopt, std::nullopt},
           {"+-1", std::nullopt, std::nullopt},
           {"-+1", std::nullopt, std::nullopt},
           {"--1", std::nullopt, std::nullopt},
           {" 17", std::nullopt, std::nullopt},
           {"17 ", std::nullopt, std::nullopt},
           {"12abc", std::nullopt, std::nullopt},
           {"1,5", std::nullopt, std::nullopt},
           {"0x10", std::nullopt, std::nullopt},
           {"NaN", std::nullopt, std::nullopt},
           {"-nan", std::nullopt, std::nullopt},
           {"nan(1)", std::nullopt, std::nullopt},
           {"inf", std::nullopt, kInf},
           {"+Infinity", std::nullopt, kInf},
           {"-INF", std::nullopt, -kInf},
           {"infinit", std::nullopt, std::nullopt},
           {"+-inf", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(strings::parse_double(c.text), c.want) << c.text;
    EXPECT_EQ(strings::parse_double(c.text, strings::Infinity::Allowed), c.want_with_infinity) << c.text;
  }
}

TEST(Process, GetenvOrEmpty) {
  const std::string name = "AGENT_CORE_TEST_VAR_" + std::to_string(::getpid());
  ::unsetenv(name.c_str());
  EXPECT_EQ(proc::getenv_or_empty(name), "");
  ::setenv(name.c_str(), "", 1);
  EXPECT_EQ(proc::getenv_or_empty(name), "");
  ::setenv(name.c_str(), "a b=c", 1);
  EXPECT_EQ(proc::getenv_or_empty(name), "a b=c");
  ::unsetenv(name.c_str());
}

TEST(Fs, ReadFileWhateverSizeTheFileReports) {
  auto dir = fs::TempDir::create("readfile-");
  ASSERT_TRUE(dir);
  // Small and large regular files, an empty one, and kernel views that report
  // a size of 0 (/proc) whatever they hold.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{300000}}) {
    std::string content(size, 'x');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    std::string path = dir->path() + "/f" + std::to_string(size);
    ASSERT_TRUE(fs::write_file(path, content));
    auto got = fs::read_file(path);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, content) << size;
    auto mapped = fs::MappedFile::open(path);
    ASSERT_TRUE(mapped) << size;
    EXPECT_EQ(mapped->text(), content) << size;
    std::string pieces;
    size_t largest = 0;
    ASSERT_TRUE(fs::read_pieces(
        path,
        [&](std::string_view p) {
          pieces += p;
          largest = std::max(largest, p.size());
          return agent::Status();
        },
        4096))
        << size;
    EXPECT_EQ(pieces, content) << size;
    EXPECT_LE(largest, 4096u);
  }
  // The piece function's error ends the read and is the result.
  auto stopped = fs::read_pieces(
      dir->path() + "/f300000", [](std::string_view) -> agent::Status { return fail("enough"); }, 4096);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  // Only regular files: a FIFO with no writer is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir->path() + "/fifo").c_str(), 0600), 0);
  auto fifo = fs::read_pieces(dir->path() + "/fifo", [](std::string_view) { return agent::Status(); });
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos) << fifo.error().message();
  EXPECT_FALSE(fs::read_pieces(dir->path(), [](std::string_view) { return agent::Status(); }));
  EXPECT_FALSE(fs::read_pieces(dir->path() + "/missing", [](std::string_view) { return agent::Status(); }));
  auto self = fs::read_file("/proc/self/status");
  ASSERT_TRUE(self);
  EXPECT_NE(self->find("Name:"), std::string::npos);
  auto maps = fs::read_file("/proc/self/maps");  // usually well past 4 KiB
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->back(), '\n');
  EXPECT_FALSE(fs::read_file(dir->path() + "/missing"));
  EXPECT_FALSE(fs::MappedFile::open(dir->path()));
}

TEST(Fs, CleanPathLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},       {"a//b/../c/.", "a/c"}, {"/../x", "/x"}, {"../../a", "../../a"},
      {"/", "/"},      {"a/..", "."},          {"/a/b/", "/a/b"}, {"./a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::clean_path(c.in), c.want) << c.in;
  EXPECT_EQ(fs::base_name("/a/b/"), "b");
  EXPECT_EQ(fs::dir_name("/a/b"), "/a");
}

TEST(Fs, TempDirIsRemovedWithItsContentAndKeptWhenReleased) {
  std::string path;
  {
    auto d = fs::TempDir::create("agent-test-");
    ASSERT_TRUE(d);
    path = d->path();
    EXPECT_NE(fs::base_name(path).find("agent-test-"), std::string::npos);
    ASSERT_TRUE(fs::write_file(path + "/f", "x", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(path));
  auto d = fs::TempDir::create("agent-test-");
  ASSERT_TRUE(d);
  std::string kept = d->release();
  EXPECT_TRUE(fs::is_dir(kept));
  EXPECT_TRUE(fs::remove_all(kept));
}

TEST(Fs, TempDirNamePatterns) {
  auto parent = fs::TempDir::create("agent-test-");
  ASSERT_TRUE(parent);
  struct Case {
    const char* pattern;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"run-", "run-", ""},
      {"inference-benchmark-*", "inference-benchmark-", ""},
      {"a*b*.d", "a*b", ".d"},  // only the last '*' is replaced
  };
  for (const auto& c : cases) {
    auto made = fs::make_temp_dir(c.pattern, parent->path());
    ASSERT_TRUE(made) << c.pattern;
    std::string name = fs::base_name(*made);
    EXPECT_EQ(fs::dir_name(*made), parent->path());
    EXPECT_TRUE(name.starts_with(c.prefix) && name.ends_with(c.suffix)) << name;
    EXPECT_EQ(name.size(), std::string_view(c.prefix).size() + std::string_view(c.suffix).size() + 8) << name;
    EXPECT_TRUE(fs::is_dir(*made));
    auto again = fs::make_temp_dir(c.pattern, parent->path());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *made);
  }
  auto bad = fs::make_temp_dir("../escape-", parent->path());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("path separator"), std::string::npos);
  auto missing = fs::make_temp_dir("run-", parent->path() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

TEST(Fs, RemoveAllDoesNotFollowLinksOut) {
  auto outside = fs::TempDir::create("agent-outside-");
  auto inside = fs::TempDir::create("agent-inside-");
  ASSERT_TRUE(outside && inside);
  ASSERT_TRUE(fs::write_file(outside->path() + "/keep", "data"));
  ASSERT_EQ(::symlink(outside->path().c_str(), (inside->path() + "/link").c_str()), 0);
  ASSERT_TRUE(fs::remove_all(inside->release()));
  EXPECT_TRUE(fs::exists(outside->path() + "/keep"));
}

}  // namespace
}  // namespace agent
