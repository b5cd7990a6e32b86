#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/simhost.h"
#include "gpu/accelerator.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/process.h"

namespace agent::gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A real capture below tests/fixtures/gpu-tools.
std::string capture(const std::string& rel) { return agent::testing::readFixture("gpu-tools/" + rel); }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(NvidiaQuery, NameMemoryAndFamily) {
  struct Case {
    std::string output;
    std::string name;
    int64_t memory;
    int64_t lines;
    std::string family;
  };
  const std::vector<Case> cases = {
      {"NVIDIA H100 80GB HBM3, 81559\nNVIDIA H100 80GB HBM3, 81559\n", "NVIDIA H100 80GB HBM3", 81559, 2, "h100"},
      {"  NVIDIA A100 H100 hybrid , 40960 \n", "NVIDIA A100 H100 hybrid", 40960, 1, "a100"},
      {"NVIDIA H200\n", "NVIDIA H200", 0, 1, "h200"},
      {"NVIDIA B200, [N/A]\n", "NVIDIA B200", 0, 1, "b200"},
      {"NVIDIA L40S, 46068\n", "NVIDIA L40S", 46068, 1, "a100"},  // unknown: defaults to a100
  };
  for (const auto& c : cases) {
    auto r = parseNvidiaNameMemory(c.output);
    ASSERT_TRUE(r) << c.output;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->memory_mib, c.memory) << c.output;
    EXPECT_EQ(r->lines, c.lines);
    EXPECT_EQ(nvidiaGPUFamily(r->name), c.family);
  }
  for (std::string bad : {"", "\n\n", " , 81559\n"}) {
    auto r = parseNvidiaNameMemory(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "could not detect GPU name");
  }
}

TEST(NvidiaQuery, CountHonoursFewerVisibleDevices) {
  EXPECT_EQ(nvidiaGPUCount(2, 8), 2);
  EXPECT_EQ(nvidiaGPUCount(8, 8), 8);
  EXPECT_EQ(nvidiaGPUCount(9, 8), 8);
  EXPECT_EQ(nvidiaGPUCount(0, 8), 8);
}

TEST(CudaLib, CandidatesFromLibraryPathThenSystemDirs) {
  EXPECT_THAT(cudaLibCandidates("x86_64", ":/opt/custom/lib: :/usr/lib64"),
              ElementsAre("/opt/custom/lib/libcuda.so.1", "/usr/lib64/libcuda.so.1", "/lib64/libcuda.so.1",
                          "/lib/x86_64-linux-gnu/libcuda.so.1", "/usr/lib/x86_64-linux-gnu/libcuda.so.1",
                          "/usr/lib/wsl/lib/libcuda.so.1"));
  EXPECT_THAT(cudaLibCandidates("aarch64", ""),
              ElementsAre("/lib/aarch64-linux-gnu/libcuda.so.1", "/usr/lib/aarch64-linux-gnu/libcuda.so.1"));
  EXPECT_THAT(cudaLibCandidates("arm64", "/lib/aarch64-linux-gnu"),
              ElementsAre("/lib/aarch64-linux-gnu/libcuda.so.1", "/usr/lib/aarch64-linux-gnu/libcuda.so.1"));
}

TEST(CudaLib, ResolvesFirstRegularFile) {
  auto dir = fs::TempDir::create("accel-test-");
  ASSERT_TRUE(dir);
  std::string as_dir = dir->path() + "/a";
  std::string as_file = dir->path() + "/b";
  ASSERT_EQ(::mkdir(as_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((as_dir + "/libcuda.so.1").c_str(), 0755), 0);  // a directory never counts
  ASSERT_EQ(::mkdir(as_file.c_str(), 0755), 0);
  ASSERT_TRUE(fs::write_file(as_file + "/libcuda.so.1", "placeholder"));

  auto found = resolveCUDAHostLibPath("aarch64", as_dir + ":" + as_file);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->dir, as_file);
  EXPECT_EQ(found->file, as_file + "/libcuda.so.1");

  auto missing = resolveCUDAHostLibPath("aarch64", as_dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "CUDA driver library not found; checked: " + as_dir +
                "/libcuda.so.1, /lib/aarch64-linux-gnu/libcuda.so.1, /usr/lib/aarch64-linux-gnu/libcuda.so.1");
}

TEST(GPUIndices, ResolutionRules) {
  auto r = resolveGPUIndicesWithEntries(std::nullopt, 4, {"1", "1", "GPU-8e9c1b1e-5c4f-2a3b-9d1e-000000000000", "0"});
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(1, 0));

  r = resolveGPUIndicesWithEntries(std::nullopt, 4, {"5"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid GPU index 5 from visible-device env: detected 4 GPU(s)");

  r = resolveGPUIndicesWithEntries(2, 4, {"0"});
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(2));

  r = resolveGPUIndicesWithEntries(4, 4, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid GPU index 4: detected 4 GPU(s)");

  r = resolveGPUIndicesWithEntries(std::nullopt, 0, {"0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no GPUs detected");

  r = resolveGPUIndicesWithEntries(std::nullopt, 3, {"GPU-abc", "-1"});
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(0, 1, 2));
}

TEST(GPUIndices, EntriesFromEnvironment) {
  ScopedEnv env("CUDA_VISIBLE_DEVICES", " 3, ,1 ,");
  EXPECT_THAT(visibleDeviceEntriesFromEnv("CUDA_VISIBLE_DEVICES"), ElementsAre("3", "1"));
  auto r = ResolveNvidiaGPUIndices(std::nullopt, 4);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(3, 1));
  ScopedEnv blank("CUDA_VISIBLE_DEVICES", "  ");
  EXPECT_TRUE(visibleDeviceEntriesFromEnv("CUDA_VISIBLE_DEVICES").empty());
}

TEST(AmdSmi, NoiseBeforeJsonIsStripped) {
  std::string json = "[\n    {\"gpu\": 0}\n]\n";
  EXPECT_EQ(stripAMDSMINoise("WARNING: User is missing the following required groups: render, video\n"
                             "WARNING: [sic] brackets inside a warning line do not start the data\n" + json),
            json);
  EXPECT_EQ(stripAMDSMINoise(json), json);
  EXPECT_EQ(stripAMDSMINoise("no json here [at all]\n"), "no json here [at all]\n");
  EXPECT_EQ(stripAMDSMINoise("note\n{\"rocm_version\": \"6.3.3\"}"), "{\"rocm_version\": \"6.3.3\"}");
}

// `amd-smi list --json` for the two GPUs of the captured text listing.
std::string listJsonFromFixture() {
  std::string text = capture("amd-smi/list__rocm6.3-changelog-2gpu.txt");
  EXPECT_THAT(text, HasSubstr("BDF: 0000:26:00.0"));
  return R"([{"gpu": 0, "bdf": "0000:23:00.0", "uuid": "<redacted>", "kfd_id": 45412, "node_id": 1, "partition_id": 0},
            {"gpu": 1, "bdf": "0000:26:00.0", "uuid": "<redacted>", "kfd_id": 59881, "node_id": 2, "partition_id": 0}])";
}

TEST(AmdSmi, ListCount) {
  auto n = amdGPUCountFromList(std::string(stripAMDSMINoise("WARNING: x\n" + listJsonFromFixture() + "\ntrailer")));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);

  auto empty = amdGPUCountFromList("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no AMD GPUs detected");

  // amd-smi 26.x wraps static and metric answers; a wrapped list is counted the same.
  auto wrapped = amdGPUCountFromList(R"({"gpu_data": )" + listJsonFromFixture() + "}");
  ASSERT_TRUE(wrapped) << wrapped.error().message();
  EXPECT_EQ(*wrapped, 2);

  for (std::string bad : {"not json", "{\"gpu\": 0}", "[1, 2]", "{\"gpu_data\": 3}"}) {
    auto r = amdGPUCountFromList(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("failed to parse amd-smi list output: ")) << bad;
  }
}

TEST(AmdSmi, NameFallbacksAndFamily) {
  struct Case {
    std::string json;
    std::string name;
    std::string family;
  };
  const std::vector<Case> cases = {
      {R"({"gpu_data": [{"asic": {"market_name": "AMD Instinct MI325X"}, "board": {"product_name": "x"}}]})",
       "AMD Instinct MI325X", "mi325x"},
      {R"({"gpu_data": [{"asic": {"market_name": "N/A"}, "board": {"product_name": "AMD Instinct MI300X OAM"}}]})",
       "AMD Instinct MI300X OAM", "mi300x"},
      {R"({"gpu_data": [{"asic": {"market_name": ""}, "board": {"product_name": "N/A"}}]})", "AMD GPU", "mi300x"},
      {R"({"gpu_data": []})", "AMD GPU", "mi300x"},
      {R"([{"gpu": 0}])", "AMD GPU", "mi300x"},
      {"garbage", "AMD GPU", "mi300x"},
      {R"({"gpu_data": [{"asic": {"market_name": "Instinct MI300A"}}]})", "Instinct MI300A", "mi300a"},
      {R"({"gpu_data": [{"asic": {"market_name": "AMD Instinct MI355X"}}]})", "AMD Instinct MI355X", "mi355x"},
      // The bare list of releases before 26.x, and a single record.
      {R"([{"gpu": 0, "asic": {"market_name": "AMD Instinct MI300X"}}, {"gpu": 1}])", "AMD Instinct MI300X", "mi300x"},
      {R"([{"gpu": 0, "asic": {"market_name": "N/A"}, "board": {"product_name": "Instinct MI325X OAM"}}])",
       "Instinct MI325X OAM", "mi325x"},
      {R"({"gpu": 0, "asic": {"market_name": "AMD Instinct MI300A"}})", "AMD Instinct MI300A", "mi300a"},
      {R"([])", "AMD GPU", "mi300x"},
      {R"({"gpu_data": {"asic": {"market_name": "AMD Instinct MI300A"}}})", "AMD GPU", "mi300x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amdNameFromStatic(c.json), c.name) << c.json;
    EXPECT_EQ(amdGPUFamily(amdNameFromStatic(c.json)), c.family) << c.json;
  }
}

TEST(AmdSmi, MemoryFromMetric) {
  EXPECT_EQ(amdMemoryFromMetric(R"({"gpu_data": [{"mem_usage": {"total_vram": {"value": 196592.7, "unit": "MB"}}}]})"),
            196592);
  EXPECT_EQ(amdMemoryFromMetric(R"({"gpu_data": [{"mem_usage": {"total_vram": {"value": "N/A"}}}]})"), 0);
  EXPECT_EQ(amdMemoryFromMetric(R"({"gpu_data": [{"mem_usage": "N/A"}]})"), 0);
  EXPECT_EQ(amdMemoryFromMetric(R"({"gpu_data": [{"mem_usage": {"total_vram": {"value": -4}}}]})"), 0);
  EXPECT_EQ(amdMemoryFromMetric(capture("amd-smi/metric-p-json__rocm6.1-bare-list-value-unit.json")), 0);
  // Bare lists (before 26.x) and a single record.
  EXPECT_EQ(amdMemoryFromMetric(R"([{"gpu": 0, "mem_usage": {"total_vram": {"value": 32624, "unit": "MB"}}}])"), 32624);
  EXPECT_EQ(amdMemoryFromMetric(R"({"gpu": 0, "mem_usage": {"total_vram": {"value": 196592, "unit": "MB"}}})"), 196592);
}

// The real 26.x captures, cut where their sources were cut and closed again
// here: Python warnings before the JSON, then the {"gpu_data": [...]} wrapper.
TEST(AmdSmi, RealWrappedCaptures) {
  std::string stat = capture("amd-smi/static-json-FRAGMENT__RX7800XT-bazzite-gpu_data-python3.14-warnings.txt");
  ASSERT_TRUE(stat.ends_with("\"max_pcie_speed\": {\n"));
  std::string closed = std::string(stripAMDSMINoise(stat)) + "}}}]}";
  EXPECT_EQ(amdNameFromStatic(closed), "AMD Radeon RX 7800 XT");
  EXPECT_EQ(amdNameFromStatic(stat), "AMD GPU");  // the cut document does not decode

  std::string metric = capture("amd-smi/metric-gpu0-json-FRAGMENT-head40__R9700-amdsmi26.2.1-rocm7.2.0.txt");
  ASSERT_TRUE(metric.ends_with("\"N/A\",\n"));
  // No mem_usage among the first 40 lines: no memory, and no failure on the wrapper.
  EXPECT_EQ(amdMemoryFromMetric(metric + "\"N/A\"]}}]}"), 0);
  std::string with_memory = metric + R"("N/A"]}, "mem_usage": {"total_vram": {"value": 32624, "unit": "MB"}}}]})";
  EXPECT_EQ(amdMemoryFromMetric(with_memory), 32624);
}

TEST(AmdSmi, ROCmVersionFromVersionJson) {
  struct Case {
    std::string json;
    std::string version;  // "" when an error is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"([{"tool": "AMDSMI Tool", "version": "24.7.1+8dc45db", "amdsmi_library_version": "25.1.0.0",
            "rocm_version": "6.3.3"}])", "6.3.3", ""},
      {R"({"gpu_data": [{"rocm_version": "7.1.1"}]})", "7.1.1", ""},
      {R"({"tool": "AMDSMI Tool", "rocm_version": " 6.1.0 "})", "6.1.0", ""},
      {R"([{"tool": "AMDSMI Tool"}])", "", "\"rocm_version\" field missing from amd-smi version --json output"},
      {R"([])", "", "could not parse amd-smi version --json output"},
      {R"("6.3.3")", "", "could not parse amd-smi version --json output: json: cannot unmarshal string into an object"},
      {"garbage", "", "could not parse amd-smi version --json output"},
  };
  for (const auto& c : cases) {
    auto v = rocmVersionFromJson(c.json);
    if (c.version.empty()) {
      ASSERT_FALSE(v) << c.json;
      EXPECT_THAT(v.error().message(), HasSubstr(c.error)) << c.json;
    } else {
      ASSERT_TRUE(v) << c.json << ": " << v.error().message();
      EXPECT_EQ(*v, c.version);
    }
  }
}

TEST(AmdSmi, ROCmVersionFromFile) {
  auto dir = fs::TempDir::create("accel-test-");
  ASSERT_TRUE(dir);
  std::string file = dir->path() + "/version";
  ASSERT_TRUE(fs::write_file(file, "6.3.3-94\n"));
  auto v = hostROCmVersion(file);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "6.3.3-94");
}

TEST(Backends, ChoiceImagesAndErrorBackend) {
  auto none = NewAccelerator(config::GPUEnvType::NoGPU);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no Accelerator registered for GPU environment \"NoGPU\"; implement Accelerator and add a case to "
            "NewAccelerator()");
  auto odd = NewAccelerator(static_cast<config::GPUEnvType>(7));
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().message(), HasSubstr("\"unknown\""));

  errorBackend eb(none.error());
  EXPECT_EQ(eb.BenchmarkScriptName(), "");
  ASSERT_FALSE(eb.Detect());
  EXPECT_EQ(eb.Detect().error().message(), none.error().message());
  ASSERT_FALSE(eb.VLLMImage({}));

  auto nv = NewAccelerator(config::GPUEnvType::Nvidia);
  ASSERT_TRUE(nv);
  EXPECT_EQ((*nv)->BenchmarkScriptName(), "vllm_serve_nvidia.sh");
  std::string host = std::string(config::build().image_registry);
  std::string prefix = host.empty() ? "" : host + "/";
  GPUInfo arm;
  arm.Arch = "arm64";
  EXPECT_EQ((*nv)->VLLMImage(arm).value(), prefix + "vllm/vllm-openai:latest-aarch64");
  EXPECT_EQ((*nv)->VLLMImage(GPUInfo{}).value(), prefix + "vllm/vllm-openai:latest-x86_64");

  auto amd = NewAccelerator(config::GPUEnvType::AMD);
  ASSERT_TRUE(amd);
  EXPECT_EQ((*amd)->BenchmarkScriptName(), "vllm_serve_amd.sh");
  EXPECT_EQ((*amd)->VLLMImage(arm).value(), prefix + "rocm/vllm:latest");
}

TEST(Backends, DetectionRecordJson) {
  GPUInfo info{"NVIDIA H100 80GB HBM3", "h100", "x86_64", "/usr/lib64", "", "", 81559, 8};
  EXPECT_EQ(Json(info).dump(),
            R"({"gpu_name":"NVIDIA H100 80GB HBM3","gpu_family":"h100","arch":"x86_64","host_lib_path":"/usr/lib64"})");
  info.HostRuntimeVersion = "590.48.01";
  EXPECT_EQ(Json(info)["host_runtime_version"], "590.48.01");
}

// Detection against the fake vendor tools of a simulated host.
// The GPU count of the process-wide vendor, from the tool on the search path.
class GpuCount : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::settings();
    config::settings().PlainOutput = true;
    log::SetLogger(std::make_unique<log::AppLogger>("test", "t", 0, 0, false));
  }
  void TearDown() override { config::settings() = saved_; }
  config::Settings saved_;
};

TEST_F(GpuCount, ByVendorWithFakeTools) {
  auto dir = fs::TempDir::create("agent-fake-smi-");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(fs::write_file(dir->path() + "/nvidia-smi",
                             "#!/bin/sh\nprintf 'NVIDIA H100 80GB HBM3\\nNVIDIA H100 80GB HBM3\\n'\n", 0755));
  ASSERT_TRUE(fs::write_file(dir->path() + "/amd-smi",
                             "#!/bin/sh\necho 'WARNING: noise'\necho '[{\"gpu\":0},{\"gpu\":1},{\"gpu\":2}]'\n", 0755));
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir->path() + ":" + old_path).c_str(), 1);
  auto& s = config::settings();
  s.GPUEnv = config::GPUEnvType::NoGPU;
  EXPECT_EQ(getGPUCount(), 0);
  s.GPUEnv = config::GPUEnvType::Nvidia;
  EXPECT_EQ(getGPUCount(), 2);
  s.GPUEnv = config::GPUEnvType::AMD;
  EXPECT_EQ(getGPUCount(), 0);  // warnings before the JSON: not a JSON array
  s.GPUEnv = static_cast<config::GPUEnvType>(9);
  EXPECT_EQ(getGPUCount(), 1);
  // A tool that answers with nothing (or blank lines) names no GPU.
  ASSERT_TRUE(fs::write_file(dir->path() + "/nvidia-smi", "#!/bin/sh\nprintf '\\n\\n'\n", 0755));
  s.GPUEnv = config::GPUEnvType::Nvidia;
  EXPECT_EQ(getGPUCount(), 0);
  setenv("PATH", old_path.c_str(), 1);
}

class DetectOnSimHost : public ::testing::Test {
 protected:
  bool boot(const char* description) {
    host_ = agent::testing::SimHost::make(Json::parse(description));
    if (!host_) return false;
    for (auto& [k, v] : host_->agentEnv()) envs_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v.c_str()));
    return true;
  }
  std::optional<agent::testing::SimHost> host_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST_F(DetectOnSimHost, Nvidia) {
  ASSERT_TRUE(boot(R"({"vendor": "nvidia", "gpu_count": 8, "driver_version": "570.133.20",
                       "gpu": {"name": "NVIDIA H200", "memory_total_mib": 143771}})"));
  ScopedEnv visible("CUDA_VISIBLE_DEVICES", "3,5");
  auto info = NvidiaBackend().Detect();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->GPUName, "NVIDIA H200");
  EXPECT_EQ(info->GPUFamily, "h200");
  EXPECT_EQ(info->TotalMemoryMiB, 143771);
  EXPECT_EQ(info->HostLibPath, host_->libdir());
  EXPECT_EQ(info->HostRuntimeVersion, "570.133.20");
  EXPECT_EQ(info->GPUCount, 2);
}

TEST_F(DetectOnSimHost, NvidiaWithoutDriverLibraryFails) {
  ASSERT_TRUE(boot(R"({"vendor": "nvidia", "gpu_count": 1})"));
  ASSERT_TRUE(fs::remove_all(host_->libdir() + "/libcuda.so.1"));
  auto info = NvidiaBackend().Detect();
  if (info) GTEST_SKIP() << "this machine has its own libcuda.so.1 in " << info->HostLibPath;
  EXPECT_THAT(info.error().message(), HasSubstr("CUDA driver library not found; checked: " + host_->libdir()));
}

TEST_F(DetectOnSimHost, AmdThroughTheVideoGroupAndWarnings) {
  ASSERT_TRUE(boot(R"({"vendor": "amd", "gpu_count": 2, "gpu": {"market_name": "N/A", "product_name": "AMD Instinct MI300X OAM"},
                       "smi": {"needs_video_group": true,
                               "noise": "WARNING: User is missing the following required groups: render [see docs]"}})"));
  auto info = AMDBackend().Detect();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->GPUCount, 2);
  EXPECT_EQ(info->GPUName, "AMD Instinct MI300X OAM");
  EXPECT_EQ(info->GPUFamily, "mi300x");
  EXPECT_EQ(info->TotalMemoryMiB, 196592);
  EXPECT_EQ(info->HostLibPath, "/opt/rocm/lib");
  EXPECT_FALSE(info->Arch.empty());
}

// amd-smi before 26.x answers `static` and `metric` with a bare list, 26.x
// wraps them in {"gpu_data": [...]}; `list` and `version` stay bare lists.
TEST_F(DetectOnSimHost, AmdOnEitherSideOfTheWrapper) {
  struct Case {
    const char* tool;
    const char* rocm;
    bool wrapped;
  };
  for (const Case& c : {Case{"24.7.1+8dc45db", "6.3.3", false}, Case{"26.2.1+fc0010cf6a", "7.2.0", true}}) {
    SCOPED_TRACE(c.tool);
    envs_.clear();
    ASSERT_TRUE(boot(fmt::format(R"({{"vendor": "amd", "gpu_count": 3, "amd_smi_version": "{}", "rocm_version": "{}",
                                     "gpu": {{"market_name": "AMD Instinct MI325X", "memory_total_mib": 262128}}}})",
                                 c.tool, c.rocm).c_str()));
    auto stat = proc::output({host_->bin() + "/amd-smi", "static", "--gpu", "0", "--json"});
    ASSERT_TRUE(stat) << stat.error().message();
    EXPECT_EQ(stat->starts_with("{\n    \"gpu_data\""), c.wrapped) << stat->substr(0, 80);
    auto info = AMDBackend().Detect();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->GPUCount, 3);
    EXPECT_EQ(info->GPUName, "AMD Instinct MI325X");
    EXPECT_EQ(info->GPUFamily, "mi325x");
    EXPECT_EQ(info->TotalMemoryMiB, 262128);
    if (!fs::exists("/opt/rocm/.info/version")) {
      EXPECT_EQ(info->HostRuntimeVersion, c.rocm);
    }
  }
}

TEST_F(DetectOnSimHost, AmdToolMissing) {
  ASSERT_TRUE(boot(R"({"vendor": "nvidia", "gpu_count": 1})"));
  ScopedEnv path("PATH", host_->bin().c_str());  // no amd-smi anywhere
  auto info = AMDBackend().Detect();
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(), HasSubstr("failed to detect AMD GPU: "));
}

}  // namespace
}  // namespace agent::gpu
