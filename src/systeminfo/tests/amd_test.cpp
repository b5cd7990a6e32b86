// AMD inventory: every amd-smi shape, the value rules, whole collections
// through the fake amd-smi, the video-group retry and the ROCm stack probe.
#include <gtest/gtest.h>

#include <charconv>
#include <utility>
#include <vector>

#include "systeminfo/amd.h"
#include "systeminfo/systeminfo.h"
#include "systeminfo/tests/test_support.h"

namespace agent::systeminfo {
namespace {

using testing::FakeGPUTools;
using testing::LogCapture;

// Dereferences the parse result unchecked, so the literals passed here must be valid JSON.
Json J(std::string_view text) { return *json::parse(text); }

// The cleaner drops what stands ahead of the JSON document and leaves text without one as it is.
TEST(AMDReaders, WarningsBeforeTheDocumentAreDropped) {
  EXPECT_EQ(cleanAMDSMIOutput("WARNING: User is missing the following required groups: render\n[{\"gpu\": 0}]"),
            "[{\"gpu\": 0}]");
  // The ROCm 7 wrapper object: the document starts at "{", not at the list inside it.
  EXPECT_EQ(cleanAMDSMIOutput("WARNING: x\n{\"gpu_data\": [{\"gpu\": 0}]}"), "{\"gpu_data\": [{\"gpu\": 0}]}");
  EXPECT_EQ(cleanAMDSMIOutput("{\"gpu_data\": []}"), "{\"gpu_data\": []}");
  EXPECT_EQ(cleanAMDSMIOutput("no json at all"), "no json at all");
  // A bracket inside a line of prose does not start the document; the one that opens a line does,
  // and its indentation is dropped.
  EXPECT_EQ(cleanAMDSMIOutput("note [1] then\n  [\n1]"), "[\n1]");
}

// The static and metric parsers must agree on the record count for each shape: a bare list, a
// gpu_data wrapper, a single object, and a list behind a warning. Empty, truncated or scalar
// output yields no records rather than an error.
TEST(AMDReaders, EveryShapeOfTheStaticAndMetricAnswers) {
  struct Case {
    const char* out;
    size_t records;
  } cases[] = {
      {R"([{"gpu": 0}, {"gpu": 1}])", 2},
      {R"({"gpu_data": [{"gpu": 0}]})", 1},
      {R"({"gpu": 0, "asic": {}})", 1},
      {"WARNING: render\n[{\"gpu\": 0}]", 1},
      {"[]", 0},
      {"", 0},
      {"[{\"gpu\": 0}", 0},  // truncated
      {"42", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAMDSMIStatics(c.out).size(), c.records) << c.out;
    EXPECT_EQ(parseAMDSMIMetrics(c.out).size(), c.records) << c.out;
  }
  // An empty wrapper counts as zero records, so the wrapper object is not itself taken for a GPU;
  // an object without gpu_data is one record.
  EXPECT_EQ(parseAMDSMIEntries(R"({"gpu_data": []})").size(), 0u);
  EXPECT_EQ(parseAMDSMIEntries(R"({"gpu_data": [{"gpu": 0, "fw_list": []}]})").size(), 1u);
  EXPECT_EQ(parseAMDSMIEntries(R"([{"gpu": 0}])").size(), 1u);
  EXPECT_EQ(parseAMDSMIEntries(R"({"gpu": 0, "vbios": {}})").size(), 1u);

  auto list = parseAMDSMIList("WARNING: x\n[{\"gpu\": 3, \"bdf\": \"0000:23:00.0\", \"uuid\": \"u3\"}, {\"bdf\": \"b\"}]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].gpu, 3);
  EXPECT_EQ((*list)[0].uuid, "u3");
  // The position counts from 0 and does not continue from the previous index: after gpu 3 comes 1,
  // not 4.
  EXPECT_EQ((*list)[1].gpu, 1);  // no index: its position
  // Unlike the record parsers above, the list parser reports unusable output as an error, and a
  // list whose items are not objects counts as unusable.
  EXPECT_FALSE(parseAMDSMIList("not json").has_value());
  EXPECT_FALSE(parseAMDSMIList("[1, 2]").has_value());
}

TEST(AMDReaders, ValueRules) {
  // A number may come bare or quoted, but the whole text must be an integer: a unit, a fraction or
  // a wrapping object gives no value.
  EXPECT_EQ(parseIntFromRawMessage(J("16")), 16);
  EXPECT_EQ(parseIntFromRawMessage(J("\"16\"")), 16);
  EXPECT_FALSE(parseIntFromRawMessage(J("\"N/A\"")).has_value());
  EXPECT_FALSE(parseIntFromRawMessage(J("\"\"")).has_value());
  EXPECT_FALSE(parseIntFromRawMessage(J("\"16 W\"")).has_value());
  EXPECT_FALSE(parseIntFromRawMessage(J("16.5")).has_value());
  EXPECT_FALSE(parseIntFromRawMessage(J("{\"value\": 16}")).has_value());
  // Beyond the 64-bit range (amd-smi prints 19-digit counters): no value, never an abort or a wrapped one.
  EXPECT_FALSE(parseIntFromRawMessage(J("\"9999999999999999999\"")).has_value());
  // This is 2^64 - 1, which fits an unsigned 64-bit integer but not int64_t; a parser that read it
  // as unsigned and then cast it would return -1.
  EXPECT_FALSE(parseIntFromRawMessage(J("18446744073709551615")).has_value());
  // One leading plus is accepted, as the +16 case below shows, but not a second sign behind it.
  EXPECT_FALSE(parseIntFromRawMessage(J("\"+-5\"")).has_value());
  // The exact ends of the int64_t range must still parse, which catches a range check that is off
  // by one.
  EXPECT_EQ(parseIntFromRawMessage(J("\"9223372036854775807\"")), INT64_MAX);
  EXPECT_EQ(parseIntFromRawMessage(J("\"-9223372036854775808\"")), INT64_MIN);
  EXPECT_EQ(parseIntFromRawMessage(J("\"+16\"")), 16);

  auto v = parseAMDSMIValueFromRawMessage(J(R"({"value": 203, "unit": "W"})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, 203);
  EXPECT_EQ(v->unit, "W");
  EXPECT_FALSE(parseAMDSMIValueFromRawMessage(J("\"N/A\"")).has_value());
  EXPECT_FALSE(parseAMDSMIValueFromRawMessage(J("\"\"")).has_value());
  EXPECT_FALSE(parseAMDSMIValueFromRawMessage(J("[1]")).has_value());
  EXPECT_FALSE(positiveNumber(J(R"({"value": "203", "unit": "W"})")).has_value());  // only numbers count

  // The watt and clock readers share one table. An object, a bare number and numeric text are all
  // accepted, 203.4 becomes "203", and zero, negative, null or N/A input becomes an empty string.
  struct Case {
    const char* in;
    const char* watts;
  } cases[] = {{R"({"value": 203.4, "unit": "W"})", "203"}, {R"({"value": 0, "unit": "W"})", ""}, {"750", "750"},
               {"\"750\"", "750"}, {"\"N/A\"", ""}, {"-5", ""}, {"null", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseAMDSMIWatts(J(c.in)), c.watts) << c.in;
    EXPECT_EQ(parseAMDClockMHz(J(c.in)), c.watts) << c.in;
  }

  // The transfer rate is mapped to the PCIe generation: 5, 8, 16 and 32 GT/s are generations 2 to
  // 5. The 2.5 GT/s rate and a rate without a unit both give an empty string.
  EXPECT_EQ(convertPCISpeed(J(R"({"value": 16, "unit": "GT/s"})")), "4");
  EXPECT_EQ(convertPCISpeed(J(R"({"value": 32, "unit": "GT/s"})")), "5");
  EXPECT_EQ(convertPCISpeed(J(R"({"value": 8, "unit": "GT/s"})")), "3");
  EXPECT_EQ(convertPCISpeed(J(R"({"value": 5, "unit": "GT/s"})")), "2");
  EXPECT_EQ(convertPCISpeed(J(R"({"value": 2.5, "unit": "GT/s"})")), "");
  EXPECT_EQ(convertPCISpeed(J("16")), "");

  // The version is cut out of a kernel banner, with or without the space in "Linux version", and
  // the text after it is dropped; a bare version is only trimmed.
  EXPECT_EQ(extractAMDDriverVersion("Linuxversion 6.8.5 (gcc 12) #1 SMP"), "6.8.5");
  EXPECT_EQ(extractAMDDriverVersion("Linux version 6.16.6"), "6.16.6");
  EXPECT_EQ(extractAMDDriverVersion(" 6.10.5 "), "6.10.5");
  EXPECT_EQ(extractAMDDriverVersion("N/A"), "Unknown");
  EXPECT_EQ(extractAMDDriverVersion(""), "Unknown");
  // Text that starts with a parenthesis comes back unchanged instead of empty.
  EXPECT_EQ(extractAMDDriverVersion("(linux) 1.0"), "(linux) 1.0");
}

// The GPU name comes from the market name, then the board's product name, then the GPU index; N/A
// and empty text count as missing.
TEST(AMDReaders, StaticAndMetricMapping) {
  models::GPUInfo g;
  applyAMDStatic(J(R"j({"asic": {"market_name": "N/A", "num_compute_units": 304},
                       "board": {"product_name": "AMD Instinct MI300X"},
                       "bus": {"pcie_interface_version": "Gen 5", "max_pcie_width": 16},
                       "driver": {"version": "Linuxversion 6.8.5 (x)"}})j"),
                 0, g);
  EXPECT_EQ(g.GPUName, "AMD Instinct MI300X");
  // "Gen 5" is reduced to "5", and the numeric width 16 becomes text.
  EXPECT_EQ(g.PCIInfo.GenerationMax, "5");
  EXPECT_EQ(g.PCIInfo.LinkWidthMax, "16");
  EXPECT_EQ(g.AcceleratorComputeUnitCount, 304);
  EXPECT_EQ(g.DriverVersion, "6.8.5");

  // Both names are unusable here, so the index argument 3 supplies the name.
  models::GPUInfo unnamed;
  applyAMDStatic(J(R"({"asic": {"market_name": ""}, "board": {"product_name": "N/A"}})"), 3, unnamed);
  EXPECT_EQ(unnamed.GPUName, "AMD GPU 3");
  EXPECT_EQ(unnamed.DriverVersion, "Unknown");

  // Both memory sections are present and mem wins: 2048 MB / 1024 is 2.0 GB, while the 999999 in
  // mem_usage must not show up.
  models::GPUInfo m;
  applyAMDMetric(J(R"({"mem": {"total_vram": {"value": 2048, "unit": "MB"}, "free_vram": {"value": 1024, "unit": "MB"}},
                       "mem_usage": {"total_vram": {"value": 999999, "unit": "MB"}},
                       "pcie": {"speed": {"value": 16, "unit": "GT/s"}, "width": "N/A"}})"),
                 m);
  EXPECT_EQ(m.TotalMemory, "2.0 GB");
  EXPECT_EQ(m.FreeMemory, "1.0 GB");
  EXPECT_EQ(m.PCIInfo.GenerationCurrent, "4");
  EXPECT_EQ(m.PCIInfo.LinkWidthCurrent, "");

  // A bare number is not a value: the total is ignored.
  models::GPUInfo bare;
  applyAMDMetric(J(R"({"mem_usage": {"total_vram": 2048, "free_vram": 2048}})"), bare);
  EXPECT_EQ(bare.TotalMemory, "");

  // The VCN entry is preferred even when it is not first, and its version is trimmed. Without one
  // the result is an entry's name and version joined by a colon.
  EXPECT_EQ(amdFirmwareVersion(J(R"({"fw_list": [{"fw_name": "CP_MEC1", "fw_version": "32959"},
                                                 {"fw_name": "FW_ID_VCN", "fw_version": " 09.11.80.15 "}]})")),
            "09.11.80.15");
  EXPECT_EQ(amdFirmwareVersion(J(R"({"fw_list": [{"fw_name": "CP_MEC1", "fw_version": "32959"}]})")), "CP_MEC1:32959");
  EXPECT_EQ(amdFirmwareVersion(J(R"({"fw_list": "N/A"})")), "");
  // Entries are counted when the field is a list; the sentence printed for no bad pages gives 0.
  EXPECT_EQ(amdBadPageCount(J(R"({"bad_page_info": [{}, {}]})")), 2);
  EXPECT_EQ(amdBadPageCount(J(R"({"bad_page_info": "No bad pages found."})")), 0);
}

// The records `amd-smi <command> --json` prints for a text capture of the same
// command: the text form shows the JSON keys upper-cased in "GPU: N" blocks,
// nested by indentation, the items of a list as "FW k:" blocks, and value/unit
// objects as "203 W".
Json recordsFromText(std::string_view text) {
  Json out = Json::array();
  // The pointers reach into out, and an array that grows may move its items. Blocks at the same or
  // deeper indentation are therefore popped before a line is added, so a finished sibling is no
  // longer on the stack when its array is extended.
  std::vector<std::pair<size_t, Json*>> open;  // indentation and container of each open block
  for (auto raw : strings::split(text, "\n")) {
    std::string_view line = raw;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    line = strings::trim(line);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = strings::to_lower(strings::trim(line.substr(0, colon)));
    std::string value(strings::trim(line.substr(colon + 1)));
    while (!open.empty() && open.back().first >= indent) open.pop_back();
    if (key == "gpu") {
      out.push_back(Json{{"gpu", std::stoi(value)}});
      // The whole stack is replaced because the push above may have moved earlier records, and
      // pointers into them must not survive.
      open = {{indent, &out.back()}};
      continue;
    }
    // A key ahead of the first GPU line has no record to go into.
    if (open.empty()) continue;
    Json& parent = *open.back().second;
    if (!value.empty()) {
      parent[key] = value;
      size_t space = value.find(' ');
      int64_t number = 0;
      if (space != std::string::npos && value.find(' ', space + 1) == std::string::npos &&
          std::from_chars(value.data(), value.data() + space, number).ptr == value.data() + space) {
        parent[key] = Json{{"value", number}, {"unit", value.substr(space + 1)}};
      }
    } else if (parent.is_array()) {  // "FW k:" opens an item
      parent.push_back(Json::object());
      open.push_back({indent, &parent.back()});
    } else {
      // The text form does not say whether a block is a list, so the key's _list ending decides;
      // the item lines below it then take the array branch above.
      parent[key] = key.ends_with("_list") ? Json::array() : Json::object();
      open.push_back({indent, &parent[key]});
    }
  }
  return out;
}

// Feeds captured tool output to the readers, which checks them against field names the inline
// cases lack: the firmware name arrives here as fw_id, not fw_name.
TEST(AMDReaders, RealFirmwareAndLimitCaptures) {
  Json fw = recordsFromText(testing::readFixture("gpu-tools/amd-smi/firmware__MI300X-rocm7.1.1-text.txt"));
  ASSERT_EQ(fw.size(), 1u) << fw.dump();
  ASSERT_EQ(fw[0]["fw_list"].size(), 13u) << fw.dump();
  EXPECT_EQ(fw[0]["fw_list"][0], J(R"({"fw_id": "CP_MEC1", "fw_version": "32959"})"));
  EXPECT_EQ(amdFirmwareVersion(fw[0]), "09.11.80.15");  // the VCN entry
  Json no_vcn = fw[0];
  // Index 5 is the VCN entry; without it the reader falls back to the first entry. The erase works
  // on a copy, so fw stays whole.
  no_vcn["fw_list"].erase(5);
  EXPECT_EQ(amdFirmwareVersion(no_vcn), "CP_MEC1:32959");

  Json limits = recordsFromText(testing::readFixture("gpu-tools/amd-smi/static-limit__rocm6.1.2-changelog-text.txt"));
  ASSERT_EQ(limits.size(), 2u) << limits.dump();
  EXPECT_EQ(limits[0]["limit"]["max_power"], J(R"({"value": 203, "unit": "W"})"));
  EXPECT_EQ(limits[1]["limit"]["shutdown_vram_temperature"], J(R"({"value": 105, "unit": "°C"})"));
  // The pair holds the cap in force first and the board's default cap second.
  EXPECT_EQ(amdPowerLimits(limits[0]), std::make_pair(int64_t{203}, int64_t{203}));
  EXPECT_EQ(amdPowerLimits(limits[1]), std::make_pair(int64_t{213}, int64_t{213}));
  // The cap in force (socket_power) and the board's own cap (max_power) differ once the cap is lowered.
  Json lowered = limits[1];
  lowered["limit"]["socket_power"] = J(R"({"value": 180, "unit": "W"})");
  // Only the first number follows socket_power; the second stays at the max_power of 213.
  EXPECT_EQ(amdPowerLimits(lowered), std::make_pair(int64_t{180}, int64_t{213}));
  // The power_cap form is still read; nothing reported is 0.
  EXPECT_EQ(amdPowerLimits(J(R"({"power": {"power_cap": {"value": 750, "unit": "W"}, "default_power_cap": 700}})")),
            std::make_pair(int64_t{750}, int64_t{700}));
  EXPECT_EQ(amdPowerLimits(J(R"({"limit": "N/A"})")), std::make_pair(int64_t{0}, int64_t{0}));
}

// Each capture's file name carries the ROCm version expected from its content, next to the tool
// and library versions that must not be picked instead.
TEST(AMDReaders, ROCmAndHIPVersions) {
  EXPECT_EQ(*parseROCmVersion(testing::readFixture("gpu-tools/amd-smi/version__tool23.4.2-lib24.2.0.0-rocm6.1.0.txt")), "6.1.0");
  EXPECT_EQ(*parseROCmVersion(testing::readFixture("gpu-tools/amd-smi/version__tool24.7.1-lib25.1.0.0-rocm6.3.3.txt")), "6.3.3");
  EXPECT_EQ(*parseROCmVersion(testing::readFixture("gpu-tools/amd-smi/version__tool26.2.0-lib26.2.0-rocm7.1.1-amdgpu-hsmp.txt")),
            "7.1.1");
  // Output with a tool version alone is an error; 23.4.2 must not pass for the ROCm version.
  auto missing = parseROCmVersion("AMDSMI Tool: 23.4.2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ROCm version not found in amd-smi output");

  // The suffix after the dash is cut, and text without a version gives an empty string, not an
  // error.
  EXPECT_EQ(parseHIPVersion("HIP version: 6.3.42131-fa1d09cbd\n"), "6.3.42131");
  EXPECT_EQ(parseHIPVersion("clang (HIP version 5.7.1)"), "5.7.1");
  EXPECT_EQ(parseHIPVersion("nothing"), "");
}

TEST(AMDLibVersions, FilesThenTheRocmLinkTarget) {
  LogCapture logs;
  testing::Tree t;
  // librocblas appears under two names, and the full 4.3.0 must win over the short 4.
  t.file("/lib/librocblas.so.4", "").file("/lib/librocblas.so.4.3.0", "").file("/lib/libMIOpen.so.1.0.60300", "");
  // libck.so has no version in its file name, so the library must be missing from the result.
  t.file("/lib64/librccl.so.1.0.60300", "").file("/lib/libck.so", "");
  // The name of the link target supplies 6.3.0 for libamdhip64, which has no file in either
  // directory.
  t.dir("/opt/rocm-6.3.0").link("/opt/rocm", "rocm-6.3.0");
  auto v = collectAMDLibVersions({t.root() + "/lib", t.root() + "/lib64"}, t.root() + "/opt/rocm");
  // Comparing the whole map also fails the test on an unexpected extra library.
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"librocblas", "4.3.0"},
                                                   {"libMIOpen", "1.0.60300"},
                                                   {"librccl", "1.0.60300"},
                                                   {"libamdhip64", "6.3.0"}}));
}

class AMDInventory : public ::testing::Test {
 protected:
  // Python processes started during a test inherit these variables and search the pystack
  // directory for modules ahead of the installed ones. The HIP value is the one expected below as
  // TorchComputeVersion.
  void SetUp() override {
    ::setenv("PYTHONPATH", testing::sourcePath("src/systeminfo/tests/pystack").c_str(), 1);
    ::setenv("FAKE_TORCH_HIP", "6.3.42131-fa1d09cbd", 1);
  }
  // The environment belongs to the whole test process, so both variables are removed before other
  // tests run.
  void TearDown() override {
    ::unsetenv("PYTHONPATH");
    ::unsetenv("FAKE_TORCH_HIP");
  }
  // A fixture member is built before SetUp, so the capture is already in place when a test body
  // starts the collection.
  LogCapture logs;
};

TEST_F(AMDInventory, Rocm6BareListsForTwoGPUs) {
  // The fake has to be in place before the collection starts, since CollectGPUInfo takes no tool
  // path.
  FakeGPUTools fake("amd-mi300x");
  auto gpus = CollectGPUInfo(config::GPUEnvType::AMD);
  ASSERT_TRUE(gpus.has_value()) << gpus.error().message();
  // The count is asserted before the second record is referenced. Checking that record rather than
  // the first shows up values mixed between GPUs.
  ASSERT_EQ(gpus->size(), 2u);
  const auto& g = (*gpus)[1];  // its static answer came after a warning line
  EXPECT_EQ(g.GPUName, "MI308X");
  EXPECT_EQ(g.GPUID, "a2ff740f-0000-1000-8088-4cb0e6dbfae1");
  EXPECT_EQ(g.DriverVersion, "6.10.5");
  EXPECT_EQ(g.AcceleratorRuntimeVersion, "6.3.3");
  EXPECT_EQ(g.Temperature, "36");
  EXPECT_EQ(g.TotalMemory, "192.0 GB");
  EXPECT_EQ(g.FreeMemory, "191.7 GB");
  EXPECT_EQ(g.PCIInfo.GenerationMax, "5");
  EXPECT_EQ(g.PCIInfo.GenerationCurrent, "5");
  EXPECT_EQ(g.PCIInfo.LinkWidthMax, "16");
  EXPECT_EQ(g.PCIInfo.LinkWidthCurrent, "16");
  EXPECT_EQ(g.AcceleratorComputeUnitCount, 20);
  EXPECT_EQ(g.VBIOSVersion, "022.040.003.043.000001");
  EXPECT_EQ(g.FirmwareVersion, "09.11.80.15");
  EXPECT_EQ(g.PowerDrawW, 10);
  EXPECT_EQ(g.PowerLimitW, 213);
  EXPECT_EQ(g.DefaultPowerLimitW, 213);
  EXPECT_EQ(g.ECCCurrent, "ENABLED");
  EXPECT_EQ(g.BadPagesCount, 1);
  EXPECT_EQ(g.HWThermalSlowdown, "UNTHROTTLED");
  EXPECT_EQ(g.ClocksSMMHz, 132);
  EXPECT_EQ(g.ClocksMemMHz, 900);
  EXPECT_EQ(g.ClocksDefaultSMMHz, 2100);
  EXPECT_EQ(g.ClocksDefaultMemMHz, 1300);
  // The machine-wide stack, the same in both records.
  EXPECT_EQ(g.AcceleratorToolkitVersion, "6.3.42131");
  // The full HIP string is kept here, while the toolkit version above drops the part after the
  // dash.
  EXPECT_EQ(g.AcceleratorComputeRuntimeVersion, "6.3.42131-fa1d09cbd");
  EXPECT_EQ(g.TorchComputeVersion, "6.3.42131-fa1d09cbd");
  EXPECT_EQ(g.AcceleratorDNNVersion, "3.1.0");
  EXPECT_EQ(g.NCCLVersion, "2.20.5");
  EXPECT_EQ(g.TorchVersion, "2.4.1+rocm6.1");
  // These keys must be absent from the JSON altogether; an empty or zero value would still fail
  // the check.
  for (const char* absent : {"ecc_pending", "retired_pages_sbe", "compute_mode", "mig_enabled", "cutlass_version"}) {
    EXPECT_FALSE(Json(g).contains(absent)) << absent;
  }
  EXPECT_EQ((*gpus)[0].AcceleratorDNNVersion, g.AcceleratorDNNVersion);
  // The first GPU has no bad pages, which shows that the count of 1 above belongs to its own GPU.
  EXPECT_EQ((*gpus)[0].BadPagesCount, 0);
  EXPECT_TRUE(logs.hasMessage("INFO", "Successfully collected info for 2 AMD GPU(s)"));
}

// Extras without a usable answer leave their fields empty or zero and do not fail the collection;
// name, versions and total memory are still filled in.
TEST_F(AMDInventory, Rocm7WrappedShapesTextsAndFailingExtras) {
  FakeGPUTools fake("amd-rocm7-wrapped");
  auto gpus = CollectGPUInfo(config::GPUEnvType::AMD);
  ASSERT_TRUE(gpus.has_value()) << gpus.error().message();
  ASSERT_EQ(gpus->size(), 1u);
  const auto& g = gpus->front();
  EXPECT_EQ(g.GPUName, "AMD Instinct MI300X VF");  // market name N/A
  EXPECT_EQ(g.DriverVersion, "6.16.6");
  EXPECT_EQ(g.AcceleratorRuntimeVersion, "7.1.1");
  EXPECT_EQ(g.PCIInfo.GenerationMax, "");
  EXPECT_EQ(g.PCIInfo.LinkWidthMax, "16");
  EXPECT_EQ(g.AcceleratorComputeUnitCount, 304);
  EXPECT_EQ(g.Temperature, "");
  EXPECT_EQ(g.TotalMemory, "2.0 GB");
  EXPECT_EQ(g.PCIInfo.GenerationCurrent, "4");
  EXPECT_EQ(g.PowerDrawW, 0);
  EXPECT_EQ(g.HWThermalSlowdown, "");
  // The name:version form is the fallback used when no VCN entry is found.
  EXPECT_EQ(g.FirmwareVersion, "CP_MEC1:32959");
  EXPECT_EQ(g.PowerLimitW, 750);
  EXPECT_EQ(g.DefaultPowerLimitW, 750);
  EXPECT_EQ(g.VBIOSVersion, "");
  EXPECT_EQ(g.ClocksSMMHz, 0);
}

TEST_F(AMDInventory, VideoGroupFailureIsRetriedThroughSg) {
  FakeGPUTools fake("amd-video-group");
  auto gpus = CollectGPUInfo(config::GPUEnvType::AMD);
  ASSERT_TRUE(gpus.has_value()) << gpus.error().message();
  EXPECT_EQ(gpus->front().GPUName, "MI308X");
  auto calls = fake.calls();
  // Found by search because other tool calls may come earlier in the record.
  auto at = std::find(calls.begin(), calls.end(), "amd-smi list --json");
  ASSERT_NE(at, calls.end());
  // The entry found and the two after it must exist, or the reads of at + 1 and at + 2 would run
  // past the end.
  ASSERT_GE(calls.end() - at, 3);
  // The retry repeats the same command under the video group: first the sg call is recorded, then
  // the tool it starts, marked [video].
  EXPECT_EQ(*(at + 1), "sg video -c amd-smi list --json");
  EXPECT_EQ(*(at + 2), "[video] amd-smi list --json");
}

// Status 127 is what a shell returns for a command it cannot find. The failed version query is
// only checked as a log entry, while the failed list query is the error the caller receives.
TEST_F(AMDInventory, ListFailureFailsTheCollection) {
  FakeGPUTools fake("nvidia-h100x1");  // no amd-smi
  auto gpus = CollectGPUInfo(config::GPUEnvType::AMD);
  ASSERT_FALSE(gpus.has_value());
  EXPECT_EQ(gpus.error().message(), "failed to list AMD GPUs: \"exit status 127\"");
  EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to execute amd-smi version command: \"exit status 127\""));
}

}  // namespace
}  // namespace agent::systeminfo
