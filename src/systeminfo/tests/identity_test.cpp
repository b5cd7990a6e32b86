// Machine and configuration ids, cross-checked against Python's uuid module.
#include <gtest/gtest.h>

#include "systeminfo/identity.h"
#include "systeminfo/tests/test_support.h"
#include "util/process.h"

namespace agent::systeminfo {
namespace {

using testing::FakeGPUTools;
using testing::LogCapture;
using testing::Tree;

// An independent computation: Python's uuid.uuid5 in the OID name space.
std::string pythonUUID5(const std::string& seed) {
  // The seed goes in as its own argument and is read back from sys.argv[1], so it never becomes
  // part of the Python text and needs no quoting there.
  auto out = proc::output({"/usr/bin/python3", "-c",
                           "import sys, uuid; print(uuid.uuid5(uuid.NAMESPACE_OID, sys.argv[1]))", seed});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string. On failure the helper returns an empty string,
  // and trimming drops the line feed that print adds.
  EXPECT_TRUE(out.has_value());
  return out ? std::string(strings::trim(*out)) : std::string();
}

// uuid5 of the raw SHA-256 digest of `text` (Python 3.11's uuid5 takes only
// text, so the version-5 construction is spelled out with hashlib).
std::string pythonConfigID(const std::string& text) {
  // The digest d enters the hash as 32 raw bytes, not as hex text. SHA-1 yields 20 bytes, of which
  // a UUID takes the first 16; version=5 then overwrites the version and variant bits.
  auto out = proc::output(
      {"/usr/bin/python3", "-c",
       "import sys, uuid, hashlib\n"
       "d = hashlib.sha256(sys.argv[1].encode()).digest()\n"
       "h = hashlib.sha1(uuid.NAMESPACE_OID.bytes + d).digest()\n"
       "print(uuid.UUID(bytes=h[:16], version=5))",
       text});
  EXPECT_TRUE(out.has_value());
  return out ? std::string(strings::trim(*out)) : std::string();
}

TEST(UUIDv5, MatchesPythonForTheSeedsTheIdsAreMadeOf) {
  // The list covers the fallback seed, a padded one, a bare 32-digit id, the same id with a GPU
  // UUID joined on, a single character, and UTF-8 text with two- and three-byte characters, which
  // must be hashed as the bytes they are.
  for (std::string seed : {"QuellixUUIDSeed-4242", "abcde-padding", "0123456789abcdef0123456789abcdef",
                           "0123456789abcdef0123456789abcdef-GPU-00000000-0000-0000-0000-000000000000", "x",
                           "caf\xc3\xa9-\xe2\x82\xac-seed"}) {
    EXPECT_EQ(uuidV5OID(seed), pythonUUID5(seed)) << seed;
  }
}

// gtest builds a new fixture object for each test, so the capture is in place before the body runs
// and a test does not see messages held by another test's capture.
class MachineIDTest : public ::testing::Test {
 protected:
  LogCapture logs;
};

TEST_F(MachineIDTest, MissingFileUsesTheFallbackSeedIdenticalOnEveryMachine) {
  // An unreadable file is not an error to the caller: an id still comes back, and only the two
  // ERROR lines tell that it was made from the fallback seed.
  auto id = GenerateMachineID(config::GPUEnvType::NoGPU, "/nonexistent/machine-id");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, pythonUUID5("QuellixUUIDSeed-4242"));
  EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to read system machine ID"));
  EXPECT_TRUE(logs.hasMessage("ERROR", "Using fallback seed for machine ID - this is not stable across runs!"));
  EXPECT_TRUE(logs.hasMessage("DEBUG", "[systeminfo.GenerateMachineID] Generated machine ID = " + *id));
}

TEST_F(MachineIDTest, ShortIdFileIsPadded) {
  Tree t;
  t.file("/machine-id", "abcde\n");
  auto id = GenerateMachineID(config::GPUEnvType::NoGPU, t.root() + "/machine-id");
  ASSERT_TRUE(id.has_value());
  // The line feed is trimmed before the length is measured: "abcde" has 5 bytes, fewer than 8, so
  // "-padding" is appended to the seed.
  EXPECT_EQ(*id, pythonUUID5("abcde-padding"));
  // Eight bytes or more are taken as they are (trimmed).
  t.file("/long-id", "  4f3c2b1a99887766\n");
  EXPECT_EQ(*GenerateMachineID(config::GPUEnvType::NoGPU, t.root() + "/long-id"), pythonUUID5("4f3c2b1a99887766"));
}

TEST_F(MachineIDTest, NvidiaIdAddsTheSortedGPUUUIDs) {
  Tree t;
  t.file("/machine-id", "0123456789abcdef0123456789abcdef\n");
  FakeGPUTools fake("nvidia-h100x2");  // lists ...bbbb... before ...aaaa...
  auto id = GenerateMachineID(config::GPUEnvType::Nvidia, t.root() + "/machine-id");
  ASSERT_TRUE(id.has_value());
  // The seed is the host id, then the GPU UUIDs in sorted order, all joined with dashes. Changing
  // the separator or the sorting would change the id of every machine with GPUs.
  EXPECT_EQ(*id, pythonUUID5("0123456789abcdef0123456789abcdef-GPU-aaaaaaaa-0000-0000-0000-000000000001-"
                             "GPU-bbbbbbbb-0000-0000-0000-000000000002"));
  // Compared before getGPUUUIDs is called directly below, so the one query made for the id is all
  // that is expected here.
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"nvidia-smi --query-gpu=uuid --format=csv,noheader"});
  // The same GPUs in the other order give the same id.
  auto uuids = getGPUUUIDs(config::GPUEnvType::Nvidia);
  ASSERT_TRUE(uuids.has_value());
  // getGPUUUIDs itself keeps the order of the tool, with bbbb first, so the sorting seen in the id
  // belongs to GenerateMachineID.
  EXPECT_EQ(uuids->front(), "GPU-bbbbbbbb-0000-0000-0000-000000000002");
}

TEST_F(MachineIDTest, AMDIdUsesTheUUIDLinesOfThePlainList) {
  Tree t;
  t.file("/machine-id", "0123456789abcdef\n");
  FakeGPUTools fake("amd-mi300x");  // the real ROCm 6.3 text list, UUIDs shown as <redacted>
  auto id = GenerateMachineID(config::GPUEnvType::AMD, t.root() + "/machine-id");
  // Equal UUIDs are not merged: both entries stay in the seed, so the number of listed GPUs still
  // affects the id.
  EXPECT_EQ(*id, pythonUUID5("0123456789abcdef-<redacted>-<redacted>"));
}

TEST_F(MachineIDTest, FailedGPUListingKeepsTheHostSeed) {
  Tree t;
  t.file("/machine-id", "0123456789abcdef\n");
  FakeGPUTools fake("amd-mi300x");  // no nvidia-smi in this scenario
  // Nvidia is asked for where its tool is absent. The listing error is logged, not returned, and
  // the id equals the one made from the host id alone.
  auto id = GenerateMachineID(config::GPUEnvType::Nvidia, t.root() + "/machine-id");
  EXPECT_EQ(*id, pythonUUID5("0123456789abcdef"));
  EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to collect GPU UUIDs for machine ID"));
}

TEST_F(MachineIDTest, RealMachineIdFile) {
  auto content = fs::read_file("/etc/machine-id");
  auto id = GenerateMachineID(config::GPUEnvType::NoGPU);
  ASSERT_TRUE(id.has_value());
  // The expected seed repeats the rules tested above, so the test holds on machines with a normal,
  // a short or no id file. The fallback seed has 20 characters and is therefore never padded.
  std::string seed = content ? std::string(strings::trim(*content)) : "QuellixUUIDSeed-4242";
  if (seed.size() < 8) seed += "-padding";
  EXPECT_EQ(*id, pythonUUID5(seed));
}

TEST(GPUUUIDs, Parsers) {
  auto amd = parseAMDSmiListUUIDs(testing::readFixture("gpu-tools/amd-smi/list__rocm6.3-changelog-2gpu.txt"));
  EXPECT_EQ(amd, (std::vector<std::string>{"<redacted>", "<redacted>"}));
  // N/A and empty values are left out; an empty result is no error.
  EXPECT_EQ(parseAMDSmiListUUIDs("GPU: 0\n    UUID: N/A\nGPU: 1\n    UUID:\n    UUID: 5eff-1\nUUID\n"),
            std::vector<std::string>{"5eff-1"});
  EXPECT_TRUE(parseAMDSmiListUUIDs("").empty());

  // Carriage returns, blank lines and surrounding spaces must not end up in a UUID, as they would
  // alter the machine id's seed.
  auto nv = parseNvidiaSmiUUIDs("GPU-1\r\n\n  GPU-2  \n");
  ASSERT_TRUE(nv.has_value());
  EXPECT_EQ(*nv, (std::vector<std::string>{"GPU-1", "GPU-2"}));
  // Unlike the AMD parser, which returns a plain empty list, this one reports output without a
  // single UUID as an error.
  auto none = parseNvidiaSmiUUIDs(" \n\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no GPU UUIDs found in nvidia-smi output");

  auto unknown = getGPUUUIDs(config::GPUEnvType::NoGPU);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown GPU environment: NoGPU");
}

TEST(GPUUUIDs, ToolFailureCarriesItsOutput) {
  LogCapture logs;
  FakeGPUTools fake("amd-video-group");  // amd-smi refuses without the video group
  auto r = getGPUUUIDs(config::GPUEnvType::AMD);
  ASSERT_FALSE(r.has_value());
  // The message joins the exit status with what the tool printed, so the reason for the refusal is
  // in the error itself. Only its beginning is compared.
  EXPECT_TRUE(strings::starts_with(r.error().message(), "amd-smi list execution failed: exit status 1 - output: WARNING"))
      << r.error().message();
}

class ConfigIDTest : public ::testing::Test {
 protected:
  LogCapture logs;
};

TEST_F(ConfigIDTest, NothingKnownFallsBackToTheSeed) {
  models::SystemInfo info;
  // The text "Unknown" counts as missing just as the empty RAM.TotalMemory does, so all three
  // names appear in the logged list.
  info.CPU.ProcessorBrand = "Unknown";
  info.CPU.CPUCount = "Unknown";
  generateConfigID(info);
  // The fallback text also goes through SHA-256 first, so this id differs from the machine id made
  // from the same seed.
  EXPECT_EQ(info.ConfigID, pythonConfigID("QuellixUUIDSeed-4242"));
  EXPECT_TRUE(logs.trackerHas("Config ID missing components: CPU ProcessorBrand, CPU Count, RAM TotalMemory"));
  EXPECT_TRUE(logs.hasMessage("ERROR", "No valid components for config ID, using fallback"));
}

TEST_F(ConfigIDTest, GPUsSortedAndIncompleteOnesSkipped) {
  models::SystemInfo info;
  info.CPU.ProcessorBrand = "AMD EPYC 9654 96-Core Processor";
  info.CPU.CPUCount = "64";
  info.RAM.TotalMemory = "503 GB";
  models::GPUInfo a, b, c;
  a.GPUName = "NVIDIA H100 80GB HBM3";
  a.TotalMemory = "80 GB";
  b.GPUName = "NVIDIA A100-SXM4-40GB";
  b.TotalMemory = "40 GB";
  c.GPUName = "NVIDIA H100 80GB HBM3";  // reports no memory
  // The GPU without memory sits in the middle, so the index in the log line, GPU[1], is the
  // position in this input list and not one in the sorted result.
  info.GPUs = std::vector<models::GPUInfo>{a, c, b};
  generateConfigID(info);
  // Components are joined with "|", and GPUs are written as name:memory joined with commas. The
  // A100 entry sorts before the H100 one although it was given last.
  std::string joined =
      "cpu:AMD EPYC 9654 96-Core Processor|cores:64|ram:503 GB|gpus:NVIDIA A100-SXM4-40GB:40 GB,NVIDIA H100 80GB HBM3:80 GB";
  EXPECT_EQ(configIDComponents(info), joined);
  EXPECT_EQ(info.ConfigID, pythonConfigID(joined));
  EXPECT_TRUE(logs.hasMessage("ERROR", "GPU[1] has incomplete information: Name=NVIDIA H100 80GB HBM3, Memory="));
  EXPECT_TRUE(logs.hasMessage("DEBUG", "Config ID components: " + joined));
  // A skipped GPU is logged on its own and does not count as a missing component.
  EXPECT_FALSE(logs.trackerHas("Config ID missing components"));

  // Identical GPUs repeat once per GPU.
  info.GPUs = std::vector<models::GPUInfo>{a, a};
  // Duplicates are kept so that one GPU and two of the same kind give different ids.
  EXPECT_TRUE(strings::ends_with(configIDComponents(info), "|gpus:NVIDIA H100 80GB HBM3:80 GB,NVIDIA H100 80GB HBM3:80 GB"));
}

}  // namespace
}  // namespace agent::systeminfo
