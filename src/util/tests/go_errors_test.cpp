// The borrowed texts must match Go's to the letter: callers and the
// controller compare them.
#include "util/go_errors.h"

#include <gtest/gtest.h>

namespace agent::goerrors {
namespace {

TEST(GoText, StrconvErrors) {
  struct Case {
    std::string_view func;
    std::string_view input;
    NumError why;
    std::string_view want;
  };
  const Case cases[] = {
      {"Atoi", "12a", NumError::Syntax, R"(strconv.Atoi: parsing "12a": invalid syntax)"},
      {"Atoi", "", NumError::Syntax, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"ParseInt", "99999999999999999999", NumError::Range,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // The input is quoted as Go's %q does, escapes included.
      {"ParseFloat", "1\"5\n", NumError::Syntax, R"(strconv.ParseFloat: parsing "1\"5\n": invalid syntax)"},
  };
  for (const auto& c : cases) EXPECT_EQ(strconvError(c.func, c.input, c.why), c.want) << c.input;
}

TEST(GoText, KindsAreGoWords) {
  struct Case {
    const char* json;
    std::string_view kind;
    std::string_view with_number;
  };
  const Case cases[] = {
      {R"("x")", "string", "string"}, {"true", "bool", "bool"},       {"-3", "number", "number -3"},
      {"40.5", "number", "number 40.5"}, {"18446744073709551615", "number", "number 18446744073709551615"},
      {"{}", "object", "object"},     {"[1]", "array", "array"},     {"null", "null", "null"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(kind(v), c.kind) << c.json;
    EXPECT_EQ(kind(ResultMap::parse(c.json)), c.kind) << c.json;
    EXPECT_EQ(kindWithNumber(v), c.with_number) << c.json;
  }
}

TEST(GoText, UnmarshalTexts) {
  EXPECT_EQ(unmarshalValue("array", "Job"), "json: cannot unmarshal array into Go value of type Job");
  EXPECT_EQ(unmarshalField("number 40.5", "GPUStats", "temperature", "int"),
            "json: cannot unmarshal number 40.5 into Go struct field GPUStats.temperature of type int");
  EXPECT_EQ(unmarshal("string", "field task_id of type int"),
            "json: cannot unmarshal string into field task_id of type int");
}

}  // namespace
}  // namespace agent::goerrors
