// NVIDIA inventory: the query parser on the real captures (through the fake
// nvidia-smi), the field rules, the probes and library versions.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "systeminfo/nvidia.h"
#include "systeminfo/sysfs.h"
#include "systeminfo/systeminfo.h"
#include "systeminfo/tests/test_support.h"
#include "util/process.h"
#include "vendortools/vendortools.h"

namespace agent::systeminfo {
namespace {

using testing::FakeGPUTools;
using testing::LogCapture;

// What nvidia-smi prints for our query on the scenario's machine.
std::string queryOutput(const std::string& scenario) {
  FakeGPUTools fake(scenario);
  // The field order of kNvidiaQueryFields is the column order the parser relies on. Without a
  // header the first line is already the first GPU, and nounits leaves bare numbers such as 81559.
  auto out = proc::output({"nvidia-smi", "--query-gpu=" + strings::join(kNvidiaQueryFields, ","),
                           "--format=csv,noheader,nounits"});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

// CUTLASSVersion, TorchCUDAVersion and TorchBuildConfig are left unset, so the expected record
// below has no members for them.
NvidiaStack sampleStack() {
  NvidiaStack s;
  s.MultiprocessorCount = "132";
  s.CUDARuntimeVersion = "12.4";
  s.CUDAToolkitVersion = "12.4";
  s.CUBLASVersion = "12.4.5";
  s.CUDNNVersion = "8.9.2";
  s.NCCLVersion = "2.21.5";
  s.LibVersions = {{"libcudart", "12.4.127"}, {"libcuda", "590.48.01"}};
  s.TorchVersion = "2.4.1+cu124";
  return s;
}

TEST(NvidiaQuery, H100CaptureGivesTheFullRecord) {
  LogCapture logs;
  auto gpus = parseGPULines(queryOutput("nvidia-h100x1"), "13.1", sampleStack());
  ASSERT_TRUE(gpus.has_value()) << gpus.error().message();
  ASSERT_EQ(gpus->size(), 1u);
  // Memory is rounded to the nearest whole unit: the total 81559 / 1024 = 79.6 gives "80 GB", and
  // the free 81081 / 1024 = 79.2 gives "79 GB". The version passed as an argument and the one in
  // the stack land in separate members, 13.1 and 12.4, and the text "132" becomes a number.
  EXPECT_EQ(Json(gpus->front()).dump(),
            R"({"gpu_id":"GPU-00000000-0000-0000-0000-000000000000","free_memory":"79 GB","name":"NVIDIA H100 80GB HBM3",)"
            R"("total_memory":"80 GB","temperature":"41","driver_version":"590.48.01",)"
            R"("pci_info":{"generation_max":"5","generation_current":"5","link_width_max":"16","link_width_current":"16"},)"
            R"("accelerator_runtime_version":"13.1","accelerator_compute_runtime_version":"12.4",)"
            R"("accelerator_toolkit_version":"12.4","mig_enabled":"Disabled","accelerator_compute_unit_count":132,)"
            R"("vbios_version":"96.00.A5.00.01","power_draw_w":69,"power_limit_w":700,"default_power_limit_w":700,)"
            R"("ecc_current":"Enabled","ecc_pending":"Enabled","clocks_sm_mhz":345,"clocks_mem_mhz":2619,)"
            R"("compute_mode":"Default","accelerator_blas_version":"12.4.5","accelerator_dnn_version":"8.9.2",)"
            R"("nccl_version":"2.21.5","lib_compute_runtime_version":"12.4.127","lib_driver_version":"590.48.01",)"
            R"("torch_version":"2.4.1+cu124"})");
  EXPECT_TRUE(logs.hasMessage("INFO", "Successfully parsed 1 GPU infos"));
}

TEST(NvidiaQuery, NotAvailableFieldsOfTheL40SAndRTXCaptures) {
  LogCapture logs;
  auto l40s = parseGPULines(queryOutput("nvidia-l40s"), "Unknown", NvidiaStack{});
  ASSERT_TRUE(l40s.has_value());
  const auto& g = l40s->front();
  EXPECT_EQ(g.MIGEnabled, "N/A");  // [N/A] by the raw rule
  // Text that is no number becomes 0, and a 0 is then left out of the JSON, so a reader of the
  // record cannot tell it from a true zero.
  EXPECT_EQ(g.RetiredPagesSBE, 0);
  EXPECT_EQ(g.ClocksDefaultSMMHz, 0);  // "[Requested functionality has been deprecated]"
  EXPECT_EQ(g.PowerDrawW, 144);
  EXPECT_EQ(g.AcceleratorRuntimeVersion, "Unknown");
  auto j = Json(g);
  EXPECT_FALSE(j.contains("retired_pages_sbe"));
  EXPECT_FALSE(j.contains("clocks_default_sm_mhz"));

  auto rtx = parseGPULines(queryOutput("nvidia-rtx2080-610"), "", NvidiaStack{});
  ASSERT_TRUE(rtx.has_value());
  EXPECT_EQ(rtx->front().TotalMemory, "8 GB");
  // The same [N/A] that MIGEnabled shows as "N/A" becomes empty here, because this field is read
  // by the other rule. NvidiaFieldRules tests both.
  EXPECT_EQ(rtx->front().ECCCurrent, "");  // [N/A]
  EXPECT_EQ(rtx->front().PCIInfo.GenerationCurrent, "1");
  // An empty version argument is replaced with "Unknown".
  EXPECT_EQ(rtx->front().AcceleratorRuntimeVersion, "Unknown");
}

TEST(NvidiaQuery, EveryCapturedMachineParses) {
  LogCapture logs;
  // The scenarios are read from the directory, so a newly added nvidia- capture is tested without
  // a change here.
  auto dirs = sysfs::View("/").list(testing::sourcePath("tests/fakes/gputools/scenarios"));
  ASSERT_TRUE(dirs.has_value());
  int machines = 0;
  for (const auto& d : *dirs) {
    if (!strings::starts_with(d, "nvidia-")) continue;
    ++machines;
    auto gpus = parseGPULines(queryOutput(d), "12.4", NvidiaStack{});
    ASSERT_TRUE(gpus.has_value()) << d;
    for (const auto& g : *gpus) {
      EXPECT_TRUE(strings::starts_with(g.GPUName, "NVIDIA ")) << d;
      // The pattern has no minus sign, so the "-1 GB" written for unreadable memory fails this
      // check.
      EXPECT_TRUE(RE2::FullMatch(g.TotalMemory, R"(\d+ GB)")) << d << " " << g.TotalMemory;
      EXPECT_TRUE(RE2::FullMatch(g.DriverVersion, R"(\d+\.\d+(\.\d+)?)")) << d;
      EXPECT_GT(g.PowerLimitW, 0) << d;
      EXPECT_TRUE(strings::starts_with(g.GPUID, "GPU-")) << d;
    }
  }
  // Without a lower bound the loop would pass without testing anything if the scenarios were moved
  // or renamed.
  EXPECT_GE(machines, 11);
}

TEST(NvidiaQuery, MissingMemoryKeepsTheRecordWithMinusOne) {
  LogCapture logs;
  std::string line = queryOutput("nvidia-h100x1");
  // Replacing by value depends on the capture holding exactly these numbers. If one were absent,
  // find would return npos and replace would throw std::out_of_range.
  line.replace(line.find("81559"), 5, "[N/A]");
  line.replace(line.find("81081"), 5, "lots");
  auto gpus = parseGPULines(line, "12.4", NvidiaStack{});
  ASSERT_TRUE(gpus.has_value());
  // Bad memory does not drop the GPU: the record stays with -1 in place of the size, and each bad
  // value is reported with its line number, counted from 1.
  EXPECT_EQ(gpus->front().TotalMemory, "-1 GB");
  EXPECT_EQ(gpus->front().FreeMemory, "-1 GB");
  EXPECT_TRUE(logs.hasMessage("ERROR", "Unable to retrieve complete GPU information due to unexpected data format.."));
  EXPECT_TRUE(logs.trackerHas(
      "[systeminfo.parseGPUInfos] Failed to parse totalMemoryMB at line 1: value=[N/A] error=strconv.ParseFloat: "
      "parsing \"[N/A]\": invalid syntax"));
  EXPECT_TRUE(logs.trackerHas("[systeminfo.parseGPUInfos] Failed to parse freeMemoryMB at line 1: value=lots"));
}

TEST(NvidiaQuery, ShortLinesTruncatedOutputAndRubbish) {
  LogCapture logs;
  // Eight fields: skipped and reported; nine fields (an older driver): later fields empty.
  std::string out =
      "NVIDIA A100, 40960, 40000, 30, 535.1, 4, 4, 16\n"
      "\n"
      "NVIDIA A100-SXM4-40GB, 40960, 40000, 30, 535.104.05, 4, 4, 16, 16\n";
  // Nine fields are the least a line needs, the ninth being the current link width. The first line
  // has eight and is dropped, the blank line is passed over, and the last one just reaches the
  // minimum.
  auto gpus = parseGPULines(out, "12.2", NvidiaStack{});
  ASSERT_TRUE(gpus.has_value());
  ASSERT_EQ(gpus->size(), 1u);
  EXPECT_EQ(gpus->front().GPUName, "NVIDIA A100-SXM4-40GB");
  EXPECT_EQ(gpus->front().PCIInfo.LinkWidthCurrent, "16");
  EXPECT_EQ(gpus->front().MIGEnabled, "");
  EXPECT_EQ(gpus->front().GPUID, "");
  EXPECT_TRUE(logs.trackerHas("[systeminfo.parseGPUInfos] Unexpected GPU info format at line 1: NVIDIA A100, 40960"));

  // Skipping a bad line is not an error by itself, but ending up with no record at all is. The
  // last input has eight fields, one too few.
  for (const char* bad : {"", "\n\n", "garbage", "a, b, c, d, e, f, g, h"}) {
    auto r = parseGPULines(bad, "", NvidiaStack{});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "no GPU information parsed");
  }
  // A huge line of many fields is read, never a crash.
  std::string huge = "X" + std::string(1 << 20, 'y');
  for (int i = 0; i < 5000; ++i) huge += ", 1";
  EXPECT_TRUE(parseGPULines(huge, "", NvidiaStack{}).has_value());
}

TEST(NvidiaFieldRules, Table) {
  std::vector<std::string> f = {" a ", "N/A", "[N/A]", "", "[Requested functionality has been deprecated]"};
  // fieldAt trims and turns both spellings of N/A into an empty string. rawFieldAt keeps "N/A" and
  // only takes the brackets off that one value, so the bracketed deprecation text stays whole. An
  // index past the end, such as 9, gives an empty string in both.
  EXPECT_EQ(fieldAt(f, 0), "a");
  EXPECT_EQ(fieldAt(f, 1), "");
  EXPECT_EQ(fieldAt(f, 2), "");
  EXPECT_EQ(fieldAt(f, 9), "");
  EXPECT_EQ(rawFieldAt(f, 1), "N/A");
  EXPECT_EQ(rawFieldAt(f, 2), "N/A");
  EXPECT_EQ(rawFieldAt(f, 4), "[Requested functionality has been deprecated]");
  EXPECT_EQ(rawFieldAt(f, 9), "");

  struct Case {
    const char* in;
    int64_t out;
  } cases[] = {{"245", 245},        {"245.67", 245},     {"-3.9", -3},  {"N/A", 0},  {"", 0},
               {"1e3", 1000},       {"0x10", 16},        {"nan", 0},    {"inf", 0},  {" 7", 0},
               {"99999999999999999999", 0}, {"700.00", 700}};
  for (const auto& c : cases) EXPECT_EQ(convertToInt(c.in), c.out) << c.in;
}

TEST(NvidiaToolkit, NvccAndVersionFiles) {
  // Only major and minor are kept, so 12.4.131 becomes "12.4". The release must be found without a
  // build line as well, and the shell's not-found message gives an empty string.
  EXPECT_EQ(parseNvccRelease(testing::readFixture("gpu-tools/nvcc/nvcc-version__12.4.131-linux.txt")), "12.4");
  EXPECT_EQ(parseNvccRelease(testing::readFixture("gpu-tools/nvcc/nvcc-version__10.1.243-ubuntu-apt-no-build-line.txt")), "10.1");
  EXPECT_EQ(parseNvccRelease(testing::readFixture("gpu-tools/nvcc/nvcc-version__12.4.99-windows.txt")), "12.4");
  EXPECT_EQ(parseNvccRelease(testing::readFixture("gpu-tools/nvcc/nvcc-not-found__ubuntu24.04.txt")), "");
  EXPECT_EQ(parseCUDAVersionFile(testing::readFixture("gpu-tools/cuda-version/version.json__cuda-13.3.1.json")), "13.3.1");
  EXPECT_EQ(parseCUDAVersionFile(testing::readFixture("gpu-tools/cuda-version/version.json__cuda-11.8.0.json")), "11.8.0");
  // The same function reads both the JSON form and the plain one-line text, and keeps all three
  // parts of the version.
  EXPECT_EQ(parseCUDAVersionFile("CUDA Version 10.2.89\n"), "10.2.89");
  EXPECT_EQ(parseCUDAVersionFile("none"), "");
}

TEST(NvidiaLibVersions, MostDotsWinsAndTheAgentsVenvIsSearched) {
  testing::Tree t;
  t.file("/a/libcudart.so", "").file("/a/libcudart.so.12", "").file("/b/libcudart.so.12.4.127", "");
  // libcudadebugger begins with a known library name, as libcudnn_ops does further down, and
  // neither gets an entry in the expected map.
  t.file("/a/libcuda.so.1", "").file("/b/libcuda.so.590.48.01", "").file("/b/libcudadebugger.so.1", "");
  t.file("/a/libcublas.so.12.4.5.8", "").file("/b/libcublas.so.13.0.0.1.2", "");  // later but not more dots than 4
  t.file("/home/.local/norvane/.venv/lib/python3.11/site-packages/nvidia/nccl/lib/libnccl.so.2", "");
  t.file("/home/.local/norvane/.venv/lib/python3.11/site-packages/nvidia/cudnn/lib/libcudnn.so.9.1.0", "");
  t.file("/home/.local/norvane/.venv/lib/python3.11/site-packages/nvidia/cudnn/lib/libcudnn_ops.so.9", "");
  // The third directory does not exist, which must not stop the search. The last argument is the
  // home directory, under which the virtual environment's packages are found.
  auto v = collectLibVersions(LibSearch{{t.root() + "/a", t.root() + "/b", t.root() + "/missing"}, t.root() + "/home"});
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"libcudart", "12.4.127"},
                                                   {"libcuda", "590.48.01"},
                                                   {"libcublas", "13.0.0.1.2"},
                                                   {"libcudnn", "9.1.0"},
                                                   {"libnccl", "2"}}));
  EXPECT_EQ(vendortools::libFileVersion("libcuda.so"), "");
  EXPECT_EQ(vendortools::libFileVersion("libnccl.so.2.21.5"), "2.21.5");
  // The second argument replaces the first only if it has more dots. 13.0.0 has as many as 12.4.1,
  // so the version already found stays although the other number is higher.
  EXPECT_FALSE(vendortools::preferVersion("12.4.1", "13.0.0"));
  EXPECT_TRUE(vendortools::preferVersion("12", "12.4"));
}

// The probes with a Python environment that has PyTorch and the NVML bindings.
class NvidiaProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may become invalid once
    // setenv changes the variable.
    old_ = std::getenv("PYTHONPATH") ? std::getenv("PYTHONPATH") : "";
    ::setenv("PYTHONPATH", testing::sourcePath("src/systeminfo/tests/pystack").c_str(), 1);
    config::settings().PythonPath = "/usr/bin/python3";
  }
  // A variable that was unset before comes back as an empty one, which Python treats like an unset
  // one.
  void TearDown() override { ::setenv("PYTHONPATH", old_.c_str(), 1); }
  LogCapture logs;
  std::string old_;
};

TEST_F(NvidiaProbes, CudaVersionFallsBackToTheOlderNVMLCall) {
  auto v = GetCudaVersion();
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // NVML packs the version into one integer: 12040 / 1000 = 12 is the major part, and the
  // remaining 40 / 10 = 4 the minor.
  EXPECT_EQ(*v, "12.4");  // 12040
  // The newer call's failure went to standard error as a warning line.
  EXPECT_TRUE(logs.hasMessage("DEBUG", "[systeminfo.GetCudaVersion] Python exec stderr: NVMLError_FunctionNotFound: Function Not Found"));
}

TEST_F(NvidiaProbes, StackProbesDecodeTheLibraryVersions) {
  FakeGPUTools fake("nvidia-h100x1");
  NvidiaStack s = collectNvidiaExtraTelemetry();
  EXPECT_EQ(s.MultiprocessorCount, "132");
  // The real CUDA libraries when the machine has them, else PyTorch's CUDA version.
  auto ldconfig = proc::output({"/sbin/ldconfig", "-p"});
  ASSERT_TRUE(ldconfig.has_value());
  bool has_cudart = strings::contains(*ldconfig, "libcudart.so");
  bool has_cublas = strings::contains(*ldconfig, "libcublas.so");
  if (has_cudart) EXPECT_TRUE(RE2::FullMatch(s.CUDARuntimeVersion, R"(\d+\.\d+)")) << s.CUDARuntimeVersion;
  else EXPECT_EQ(s.CUDARuntimeVersion, "12.4");
  EXPECT_EQ(s.CUDAToolkitVersion, "12.4");  // the fake nvcc 12.4.131
  EXPECT_EQ(s.CUDNNVersion, "8.9.2");
  EXPECT_EQ(s.NCCLVersion, "2.21.5");
  // CUBLAS has no fallback to PyTorch: without the library its version stays empty.
  if (has_cublas) EXPECT_TRUE(RE2::FullMatch(s.CUBLASVersion, R"(\d+\.\d+\.\d+)")) << s.CUBLASVersion;
  else EXPECT_EQ(s.CUBLASVersion, "");
  EXPECT_EQ(s.CUTLASSVersion, "3.4.1");
  EXPECT_EQ(s.TorchVersion, "2.4.1+cu124");
  EXPECT_EQ(s.TorchCUDAVersion, "12.4");
  // The first 400 characters of the (longer) configuration, six line feeds shown as " | ".
  EXPECT_GE(s.TorchBuildConfig.size(), 400u);
  // Each line feed of one character becomes the three of " | ", adding two. Six of them make 400 +
  // 6 * 2 = 412 at most, so the cut to 400 comes before the replacement.
  EXPECT_LE(s.TorchBuildConfig.size(), 412u);
  EXPECT_TRUE(strings::contains(s.TorchBuildConfig, "CUTLASS/3.4.1 enabled"));
  EXPECT_TRUE(strings::starts_with(s.TorchBuildConfig, "PyTorch built with: |   - GCC 9.3 |")) << s.TorchBuildConfig;
  EXPECT_EQ(s.TorchBuildConfig.find('\n'), std::string::npos);
}

TEST(NvidiaInventory, TwoGPUsShareTheStackAndWithoutPyTorchItsFieldsStayEmpty) {
  LogCapture logs;
  FakeGPUTools fake("nvidia-h100x2");
  ::unsetenv("PYTHONPATH");  // Debian's python3: no torch, no pynvml
  auto gpus = CollectGPUInfo(config::GPUEnvType::Nvidia);
  ASSERT_TRUE(gpus.has_value()) << gpus.error().message();
  ASSERT_EQ(gpus->size(), 2u);
  const auto& a = (*gpus)[0];
  const auto& b = (*gpus)[1];
  EXPECT_EQ(a.GPUID, "GPU-bbbbbbbb-0000-0000-0000-000000000002");  // the tool's order is kept
  EXPECT_EQ(a.AcceleratorRuntimeVersion, "Unknown");
  // The toolkit version comes from nvcc and is thus known even when the Python probes find
  // nothing.
  EXPECT_EQ(a.AcceleratorToolkitVersion, "12.2");  // nvcc 12.2.91 of the scenario
  EXPECT_EQ(a.AcceleratorComputeUnitCount, 0);
  EXPECT_EQ(a.TorchVersion, "");
  EXPECT_EQ(a.CUTLASSVersion, "");
  auto ja = Json(a), jb = Json(b);
  // The stack is probed for the machine, not for each GPU, so once the ids are removed the two
  // records must be equal.
  ja.erase("gpu_id");
  jb.erase("gpu_id");
  EXPECT_EQ(ja, jb);
  EXPECT_TRUE(logs.hasMessage("INFO", "Collecting GPU Info"));
  // A failed version probe is logged and the field becomes "Unknown"; the collection itself still
  // succeeds.
  EXPECT_TRUE(logs.hasMessage("ERROR", "Failed to get CUDA version: python exec error: exit status 1 | stderr: "));
}

TEST(NvidiaInventory, ToolFailureIsTheCollectionsError) {
  LogCapture logs;
  FakeGPUTools fake("amd-mi300x");  // nvidia-smi not installed in this scenario
  auto gpus = CollectGPUInfo(config::GPUEnvType::Nvidia);
  ASSERT_FALSE(gpus.has_value());
  // The returned error is the bare exit status; the name of the tool that failed is found only in
  // the log.
  EXPECT_EQ(gpus.error().message(), "exit status 127");
  EXPECT_TRUE(logs.trackerHas("Failed to execute nvidia-smi: exit status 127"));
  auto unknown = CollectGPUInfo(config::GPUEnvType::NoGPU);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown GPU environment: NoGPU");
  // For the same unknown environment, GPUModelNames gives an empty result where CollectGPUInfo
  // gives an error.
  EXPECT_TRUE(GPUModelNames(config::GPUEnvType::NoGPU).empty());
}

}  // namespace
}  // namespace agent::systeminfo
