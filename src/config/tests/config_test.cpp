// Settings: requirement tables, runtime versions, vendor names.
#include <gtest/gtest.h>

#include "config/settings.h"

namespace agent::config {
namespace {

TEST(Requirements, KeysAreLowerCasedNamesAndLaterLinesWin) {
  std::map<std::string, std::string> t;
  parseRequirements("  NumPy==2.4.5 \n# comment\n\ntorch<=2.12.0\n=weird\npsutil\nnumpy>=1\n", t);
  EXPECT_EQ(t, (std::map<std::string, std::string>{
                   {"numpy", "numpy>=1"}, {"torch", "torch<=2.12.0"}, {"=weird", "=weird"}, {"psutil", "psutil"}}));
  LoadBaseRequirements();
  EXPECT_EQ(settings().NvidiaBaseRequirements.at("nvidia-ml-py"), "nvidia-ml-py==13.595.45");
  EXPECT_EQ(settings().AMDBaseRequirements.at("amdsmi"), "amdsmi==7.0.2");
  EXPECT_EQ(settings().AMDBaseRequirements.size(), 4u);
}

TEST(RuntimeVersion, ParsesAndReportsGoStyleErrors) {
  struct Case {
    std::string in;
    bool ok;
    int major, minor, patch;
    std::string error;
  } cases[] = {
      {"12.4", true, 12, 4, 0, ""},
      {" 6.3.0 \n", true, 6, 3, 0, ""},
      {"13.0.1.7", true, 13, 0, 1, ""},
      {"12", false, 0, 0, 0, "invalid runtime version format: \"12\""},
      {"6.2.0-66", false, 0, 0, 0,
       "invalid patch version in \"6.2.0-66\": strconv.Atoi: parsing \"0-66\": invalid syntax"},
      {"x.1", false, 0, 0, 0, "invalid major version in \"x.1\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"1..2", false, 0, 0, 0, "invalid minor version in \"1..2\": strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto v = ParseRuntimeVersion(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v->major, c.major);
      EXPECT_EQ(v->minor, c.minor);
      EXPECT_EQ(v->patch, c.patch);
    } else {
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST(Settings, VendorNamesAndInitialValues) {
  EXPECT_EQ(to_string(GPUEnvType::NoGPU), "NoGPU");
  EXPECT_EQ(to_string(GPUEnvType::Nvidia), "Nvidia");
  EXPECT_EQ(to_string(GPUEnvType::AMD), "AMD");
  EXPECT_EQ(to_string(static_cast<GPUEnvType>(7)), "unknown");
  Initialize("2026-12-15", "https://c.example/api/quellix", "test_api");
  const auto& s = settings();
  EXPECT_EQ(s.Mode, "test_api");
  EXPECT_EQ(s.PythonPath, "python3");
  EXPECT_EQ(s.HTTPTimeoutSeconds, "3000");
  ASSERT_EQ(s.TraceID.size(), 36u);
  EXPECT_EQ(s.TraceID[14], '4');  // version 4
  std::string first = s.TraceID;
  Initialize("d", "u", "prod");
  EXPECT_NE(settings().TraceID, first);
}

}  // namespace
}  // namespace agent::config
