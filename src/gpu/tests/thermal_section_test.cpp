#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/thermal.h"

namespace agent::gpu {
namespace {

TEST(ThermalSection, TheThermalObjectOrTheReasonOfTheFailureRecord) {
  struct Case {
    std::string out;
    std::string want_thermal;  // its dump, or empty when a reason is wanted
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      {R"({"thermal": {"n_gpus": 2, "gpus": []}, "other": 1})", R"({"gpus":[],"n_gpus":2})", ""},
      {R"({"thermal": {}})", "{}", ""},
      {R"({"other": 1})", "", "MISSING"},
      {R"({"thermal": null})", "", "MISSING"},
      {R"({"thermal": [1]})", "", "result_parse_failed: \"thermal\" is []interface {}, not an object"},
      {R"({"thermal": "hot"})", "", "result_parse_failed: \"thermal\" is string, not an object"},
      {R"([1, 2])", "", "result_parse_failed: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"", "", "result_parse_failed: "},
      {"Traceback (most recent call last):", "", "result_parse_failed: "},
  };
  for (const auto& c : cases) {
    auto r = thermalSection(c.out, "MISSING");
    if (c.want_thermal.empty()) {
      ASSERT_FALSE(r.has_value()) << c.out;
      EXPECT_TRUE(r.error().starts_with(c.want_reason)) << c.out << " -> " << r.error();
      if (c.want_reason == "MISSING") {
        EXPECT_EQ(r.error(), "MISSING");
      }
    } else {
      ASSERT_TRUE(r.has_value()) << c.out << " -> " << r.error();
      EXPECT_EQ(r->dump(), c.want_thermal) << c.out;
    }
  }
}

TEST(ThermalSection, FailureRecordNamesItsReason) {
  ResultMap m = thermalFailureRecord("timed_out_after_5m0s");
  EXPECT_EQ(m.dump(),
            R"({"benchmark_type":"thermal_benchmark","data_available":false,"error":true,"reason":"timed_out_after_5m0s","status":"failed"})");
}

}  // namespace
}  // namespace agent::gpu
