// The limits on documents read from outside and the one typed decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_decode.h"
#include "util/json_limits.h"

namespace agent {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonLimits, DeepOrLargeDocumentsAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string text;
    json::Limits limits;
    std::string error;  // empty: parses
  };
  const std::string kDeep = "JSON document nested deeper than 256 levels";
  const std::vector<Case> cases = {
      {"at the depth limit", nested(256), {}, ""},
      {"one level beyond", nested(257), {}, kDeep},
      {"objects at the limit", nestedObjects(256), {}, ""},
      {"objects beyond it", nestedObjects(257), {}, kDeep},
      // What crashed the agent: an answer nested 60 000 levels deep.
      {"60 000 arrays", nested(60000), {}, kDeep},
      {"60 000 objects", nestedObjects(60000), {}, kDeep},
      {"deep but not closed", std::string(60000, '['), {}, kDeep},
      {"brackets inside strings do not count", "[\"" + nested(1000) + "\\\"" + nested(1000) + "\"]", {}, ""},
      {"an escaped backslash ends before the quote", R"(["\\", [[]]])", {.depth = 3}, ""},
      {"a smaller limit", nested(4), {.depth = 3}, "JSON document nested deeper than 3 levels"},
      {"over the size limit", "[1, 2, 3]", {.bytes = 8}, "JSON document of 9 bytes is larger than the limit of 8 bytes"},
      {"at the size limit", "[1, 2, 3]", {.bytes = 9}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ordered = json::parse(c.text, c.limits);
    auto sorted = json::parse_map(c.text, c.limits);
    auto checked = json::checkLimits(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(ordered.has_value()) << ordered.error().message();
      EXPECT_TRUE(sorted.has_value());
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error().message(), c.error);
    ASSERT_FALSE(sorted.has_value());
    EXPECT_EQ(sorted.error().message(), c.error);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

TEST(JsonLimits, DocumentsWithinTheLimitSurviveCopiesDumpsAndConversions) {
  auto doc = json::parse("{\"a\":" + nested(255) + "}");
  ASSERT_TRUE(doc.has_value());
  ResultMap m = json::to_map(*doc);
  Json back = json::to_ordered(m);
  EXPECT_EQ(json::dump(back), json::dump(*doc));
}

struct Record {
  int64_t wide = 7;
  int narrow = 7;
  uint64_t count = 7;
  double ratio = 7;
  bool flag = true;
  std::string text = "seven";
  std::optional<std::string> maybe;
  std::vector<int> list;
  std::map<std::string, double> table;
  ResultMap config = ResultMap::object();
};

Status decodeRecord(const Json& v, Record& r) {
  if (auto st = json::decode::notObject(v, "pkg.Record"); !st) return st;
  return json::decode::Members(v, "Record")
      .read("wide", r.wide)
      .read("narrow", r.narrow)
      .read("count", r.count)
      .read("ratio", r.ratio)
      .read("flag", r.flag)
      .read("text", r.text)
      .read("maybe", r.maybe)
      .read("list", r.list)
      .read("table", r.table)
      .read("config", r.config)
      .status();
}

TEST(JsonDecode, TypesAndRangesAreCheckedWithOneErrorText) {
  struct Case {
    const char* text;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      // Integers that do not fit are errors, never wrapped or truncated values.
      {R"({"wide": 18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field Record.wide of type int64"},
      {R"({"wide": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.wide of type int64"},
      {R"({"wide": 9223372036854775807})", ""},
      {R"({"wide": -9223372036854775808})", ""},
      {R"({"wide": 1.5})", "json: cannot unmarshal number 1.5 into Go struct field Record.wide of type int64"},
      {R"({"narrow": 2147483648})", "json: cannot unmarshal number 2147483648 into Go struct field Record.narrow of type int"},
      {R"({"narrow": -2147483648})", ""},
      {R"({"count": -1})", "json: cannot unmarshal number -1 into Go struct field Record.count of type uint64"},
      {R"({"count": 18446744073709551615})", ""},
      {R"({"list": [1, 4294967296]})", "json: cannot unmarshal number 4294967296 into Go struct field Record.list of type int"},
      // Other types: the kind found, without the value.
      {R"({"text": 12})", "json: cannot unmarshal number into Go struct field Record.text of type string"},
      {R"({"wide": "12"})", "json: cannot unmarshal string into Go struct field Record.wide of type int64"},
      {R"({"flag": 1})", "json: cannot unmarshal number into Go struct field Record.flag of type bool"},
      {R"({"ratio": true})", "json: cannot unmarshal bool into Go struct field Record.ratio of type float64"},
      {R"({"maybe": []})", "json: cannot unmarshal array into Go struct field Record.maybe of type string"},
      {R"({"list": {}})", "json: cannot unmarshal object into Go struct field Record.list of type []"},
      {R"({"table": {"a": "x"}})", "json: cannot unmarshal string into Go struct field Record.table of type float64"},
      {R"({"config": [1]})",
       "json: cannot unmarshal array into Go struct field Record.config of type map[string]interface {}"},
      {"[]", "json: cannot unmarshal array into Go value of type pkg.Record"},
      // The first failure wins.
      {R"({"wide": "a", "text": 1})", "json: cannot unmarshal string into Go struct field Record.wide of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    Record r;
    auto st = decodeRecord(*doc, r);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(JsonDecode, NullAndMissingKeepTheZeroValueAndValuesArrive) {
  Record r;
  ASSERT_TRUE(decodeRecord(*json::parse(R"({"wide": null, "narrow": null, "count": null, "ratio": null,
      "flag": null, "text": null, "maybe": null, "list": null, "table": null, "config": null, "other": [1]})"),
                           r));
  EXPECT_EQ(r.wide, 7);
  EXPECT_EQ(r.narrow, 7);
  EXPECT_EQ(r.count, 7u);
  EXPECT_EQ(r.ratio, 7);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.text, "seven");
  EXPECT_FALSE(r.maybe);
  EXPECT_TRUE(r.config.empty());

  ASSERT_TRUE(decodeRecord(*json::parse(R"({"wide": -3, "narrow": 4, "count": 5, "ratio": 0.5, "flag": false,
      "text": "t", "maybe": "m", "list": [1, null, 3], "table": {"b": 2, "a": 1}, "config": {"z": 1, "a": [true]}})"),
                           r));
  EXPECT_EQ(r.wide, -3);
  EXPECT_EQ(r.narrow, 4);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.text, "t");
  EXPECT_EQ(r.maybe, "m");
  EXPECT_EQ(r.list, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(r.table, (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(json::dump(r.config), R"({"a":[true],"z":1})");
}

TEST(JsonDecode, IntegerConversionsOfAnyNumberKind) {
  EXPECT_EQ(json::decode::toInt64(Json(uint64_t{18446744073709551615u})), std::nullopt);
  EXPECT_EQ(json::decode::toInt64(Json(int64_t{-5})), -5);
  EXPECT_EQ(json::decode::toInt64(Json(uint64_t{5})), 5);
  EXPECT_EQ(json::decode::toInt64(Json(5.0)), std::nullopt);
  EXPECT_EQ(json::decode::toInt64(Json("5")), std::nullopt);
  EXPECT_EQ(json::decode::toUint64(Json(int64_t{-1})), std::nullopt);
  EXPECT_EQ(json::decode::toUint64(Json(uint64_t{18446744073709551615u})), 18446744073709551615u);
  // The dynamic map keeps numbers the same way, and a fraction is dropped only when asked for.
  struct Case {
    ResultMap value;
    std::optional<int64_t> whole, truncated;
  };
  for (const auto& c : std::vector<Case>{
           {ResultMap(uint64_t{18446744073709551615u}), std::nullopt, std::nullopt},
           {ResultMap(uint64_t{9223372036854775807u}), INT64_MAX, INT64_MAX},
           {ResultMap(int64_t{-5}), -5, -5},
           {ResultMap(7.9), std::nullopt, 7},
           {ResultMap(-7.9), std::nullopt, -7},
           {ResultMap(9223372036854775808.0), std::nullopt, std::nullopt},
           {ResultMap(-9223372036854775808.0), std::nullopt, INT64_MIN},
           {ResultMap(std::nan("")), std::nullopt, std::nullopt},
           {ResultMap("5"), std::nullopt, std::nullopt},
           {ResultMap(nullptr), std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(json::decode::toInt64(c.value), c.whole) << c.value.dump();
    EXPECT_EQ(json::decode::truncToInt64(c.value), c.truncated) << c.value.dump();
    EXPECT_EQ(json::decode::truncToInt64(json::to_ordered(c.value)), c.truncated) << c.value.dump();
  }
  EXPECT_EQ(json::decode::toUint64(ResultMap(int64_t{-1})), std::nullopt);
  EXPECT_EQ(json::decode::toUint64(ResultMap(uint64_t{3})), 3u);
}

}  // namespace
}  // namespace agent
