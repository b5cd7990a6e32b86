// The real executable runs the quick benchmark on simulated GPU hosts: in the
// scripted "test_kestrun" mode (results printed), and in "test_api" mode
// against the fake HTTPS controller, whose summary is then shown by the
// results view.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/paths.h"
#include "agent/testing/schema.h"
#include "agent/testing/simhost.h"
#include "agent/testing/tls.h"
#include "../proc_watch.h"
#include "ui/results.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using agent::testing::printedResults;
using agent::testing::SimHost;

proc::Outcome runAgent(const std::string& exe, const SimHost& host, std::vector<std::string> args = {"benchmark"},
                       std::chrono::seconds limit = std::chrono::seconds(600)) {
  proc::Options o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = host.agentEnv();
  o.cwd = host.tmp();
  o.timeout = limit;
  auto r = proc::run(std::move(o));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : proc::Outcome{};
}

class TestKestrunMode : public ::testing::Test {
 protected:
  void TearDown() override {
    if (host_) host_->expectCleanedUp();
  }

  // Runs the scripted mode on a host; returns the two printed action results.
  // exe: the agent built with a worker limit no healthy simulated GPU meets
  // however busy the machine, or AGENT_KESTRUN_SHORT_LIMIT_EXE for a hung one.
  std::vector<ResultMap> run(const Json& description, const char* exe = AGENT_KESTRUN_EXE) {
    host_ = SimHost::make(description);
    if (!host_) return {};
    outcome_ = runAgent(agent::testing::binaryPath(exe), *host_);
    auto results = printedResults(outcome_.out);
    EXPECT_EQ(results.size(), 2u) << outcome_.out.substr(0, 4000);
    // A run whose benchmark action failed exits 1.
    bool failed = results.size() == 2 && results[1]["state"] == "failed";
    EXPECT_EQ(outcome_.exit_code, failed ? 1 : 0) << outcome_.err;
    if (results.size() == 2) {
      EXPECT_EQ(results[0]["action_name"], "run_inventory");
      EXPECT_EQ(results[0]["state"], "completed");
      EXPECT_EQ(results[1]["action_name"], "run_benchmark");
      EXPECT_EQ(results[1]["benchmark_id"], "kestrun");
    }
    return results;
  }

  std::optional<SimHost> host_;
  proc::Outcome outcome_;
};

// What the inventory's PyTorch probes (torch.__config__, torch.backends.cudnn,
// torch.cuda.nccl) read on a simulated host, in every GPU's record.
void expectTorchStack(const ResultMap& inventory, const std::string& compute, const std::string& dnn,
                      const std::string& collectives) {
  const auto gpus = inventory.value("gpu_info", ResultMap());
  ASSERT_TRUE(gpus.is_array() && !gpus.empty()) << inventory.dump().substr(0, 2000);
  for (const auto& g : gpus) {
    EXPECT_EQ(g.value("torch_version", ""), "2.5.1+sim");
    EXPECT_EQ(g.value("torch_compute_version", ""), compute);
    EXPECT_EQ(g.value("accelerator_dnn_version", ""), dnn);
    EXPECT_EQ(g.value("nccl_version", ""), collectives);
    const std::string config = g.value("torch_build_config", "");
    EXPECT_TRUE(config.starts_with("PyTorch built with: |   - GCC 9.3 |")) << config;
    EXPECT_GE(config.size(), 400u);  // the first 400 characters of the whole description
    EXPECT_EQ(config.find('\n'), std::string::npos);
  }
}

TEST_F(TestKestrunMode, OneNvidiaGPU) {
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 1, "gpusim": {"cudnn_version": 8902}})"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["result"]["gpu_count"], 1);
  expectTorchStack(results[0]["result"], "12.4", "8.9.2", "2.21.5");
  EXPECT_THAT(outcome_.out + outcome_.err, Not(HasSubstr("has no attribute")));
  const ResultMap& r = results[1]["result"];
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump();
  ASSERT_EQ(r["test_results"].size(), 1u);
  const ResultMap& gpu = r["test_results"][0];
  const ResultMap& agg = r["aggregate_results"];
  EXPECT_EQ(agg["gpu_id"], gpu["gpu_id"]);
  EXPECT_EQ(agg["events"], gpu["events"]);
  EXPECT_EQ(agg["sample_frequency_s"], 0.5);
  EXPECT_EQ(agg["temperature_centigrade"], gpu["temperature_centigrade"]);
  EXPECT_FALSE(gpu.contains("measurements_temp"));  // the scripted mode prints results without the series
  EXPECT_EQ(r["qx_scores"][0]["gpu_model"], "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(r["thermal"]["run_type"], "test");
  EXPECT_EQ(r["thermal"]["config_profile"], "ci_short");
  EXPECT_EQ(host_->runs("aggregate").size(), 0u);

  // Both submitted maps follow their published schemas; a member of another
  // type does not.
  EXPECT_EQ(testing::schemaErrors(json::to_ordered(results[0]["result"]), "system_info.schema.json"), "");
  Json submitted = json::to_ordered(r);
  EXPECT_EQ(testing::schemaErrors(submitted, "kestrun_result.schema.json"), "");
  submitted["test_results"][0]["bf16_tflops"] = "fast";
  EXPECT_THAT(testing::schemaErrors(submitted, "kestrun_result.schema.json"), HasSubstr("bf16_tflops"));
}

TEST_F(TestKestrunMode, FourNvidiaGPUsLandOnEachGrade) {
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4, "gpus": [
      {"memory_bandwidth_gbs": 3100.0}, {"memory_bandwidth_gbs": 3015.0},
      {"memory_bandwidth_gbs": 2700.0}, {"memory_bandwidth_gbs": 2500.0}]})"));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump();
  const ResultMap& r = results[1]["result"];
  ASSERT_EQ(r["test_results"].size(), 4u);
  std::vector<std::string> grades;
  for (const auto& s : r["qx_scores"]) grades.push_back(s["grade"]);
  EXPECT_THAT(grades, ElementsAre("A", "B", "C", "D"));
  // Against the H100's achievable device-memory stream figure (2970 GB/s), only
  // the slowest GPU is low.
  std::vector<std::string> memory;
  for (const char* i : {"0", "1", "2", "3"}) {
    for (const auto& v : r["verdicts"]["per_gpu"][i]) {
      if (v["figure"] == "memory_bandwidth_gbs") memory.push_back(v["verdict"]);
    }
  }
  EXPECT_THAT(memory, ElementsAre("OK", "OK", "OK", "LOW")) << r["verdicts"].dump();
  EXPECT_EQ(r["verdicts"]["reference_version"], "gpu-references/1");
  const ResultMap& agg = r["aggregate_results"];
  EXPECT_EQ(agg["gpu_id"], "aggregate");
  EXPECT_EQ(agg["sample_frequency_s"], 0.5);
  int sum = 0;
  for (const auto& t : r["test_results"]) {
    EXPECT_EQ(t["sample_frequency_s"], 0.5);
    sum += t["temperature_centigrade"].get<int>();
  }
  EXPECT_NEAR(agg["temperature_centigrade"].get<int>(), sum / 4.0, 1.0);
  EXPECT_EQ(r["thermal"]["n_gpus"], 4);
}

// Two GPU models on one machine, the slower one first on the PCI bus: CUDA
// numbers the faster ones first unless told to number as nvidia-smi does, so
// each GPU's configured figures must come back at its own nvidia-smi index, in
// the per-GPU runs, the thermal pass and the aggregate's GPU pairs alike.
TEST_F(TestKestrunMode, MixedGPUsFiguresLandOnTheirOwnIndex) {
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpus": [
      {"name": "NVIDIA H100 PCIe", "multi_processor_count": 114, "memory_bandwidth_gbs": 2000.0,
       "matmul_tflops": {"fp16": 500.0},
       "clocks": {"sm_mhz": 1755, "max_sm_mhz": 1755, "graphics_mhz": 1755, "max_graphics_mhz": 1755}},
      {"memory_bandwidth_gbs": 3100.0},
      {"memory_bandwidth_gbs": 2900.0, "matmul_tflops": {"fp16": 700.0}}],
      "gpusim": {"links": {"default_gbs": 50.0, "1-2": 300.0}}})"));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump().substr(0, 2000);
  const ResultMap& r = results[1]["result"];
  struct Gpu {
    const char* name;
    double fp16_tflops, memory_gbs;
  } gpus[] = {{"NVIDIA H100 PCIe", 500.0, 2000.0},
              {"NVIDIA H100 80GB HBM3", 750.0, 3100.0},
              {"NVIDIA H100 80GB HBM3", 700.0, 2900.0}};
  ASSERT_EQ(r["test_results"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("GPU " + std::to_string(i));
    const std::string uuid = "GPU-5a1c0de0-0000-4000-8000-00000000000" + std::to_string(i);
    const ResultMap& t = r["test_results"][i];
    EXPECT_EQ(t["gpu_id"], uuid);
    EXPECT_NEAR(t["fp16_tflops"].get<double>(), gpus[i].fp16_tflops, gpus[i].fp16_tflops * 0.01);
    EXPECT_NEAR(t["memory_bandwidth_gbs"].get<double>(), gpus[i].memory_gbs, gpus[i].memory_gbs * 0.01);
    const ResultMap& thermal = r["thermal"]["per_gpu"][std::to_string(i)];
    EXPECT_EQ(thermal["gpu_uuid"], uuid);
    EXPECT_EQ(thermal["gpu_name"], gpus[i].name);
  }
  const ResultMap& pairs = r["aggregate_results"]["gpu_bandwidth_matrix"];
  EXPECT_NEAR(pairs["gpu1_to_gpu2"]["simplex_gbs"].get<double>(), 300.0, 3.0) << pairs.dump();
  EXPECT_NEAR(pairs["gpu0_to_gpu1"]["simplex_gbs"].get<double>(), 50.0, 0.5) << pairs.dump();
}

// Every verdict of a run's result map, machine figures under "machine".
std::vector<std::pair<std::string, ResultMap>> allVerdicts(const ResultMap& result) {
  std::vector<std::pair<std::string, ResultMap>> out;
  const ResultMap& verdicts = result["verdicts"];
  for (auto it = verdicts["per_gpu"].begin(); it != verdicts["per_gpu"].end(); ++it) {
    for (const auto& v : *it) out.emplace_back(it.key(), v);
  }
  for (const auto& v : verdicts["machine"]) out.emplace_back("machine", v);
  return out;
}

// A healthy NVSwitch board: copies, collectives and throughputs near what
// the references reach, so no figure may be called low or high.
TEST_F(TestKestrunMode, HealthyEightH100sHaveNoLowOrHighFigure) {
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 8, "topology_link": "NV18",
      "gpusim": {"links": {"default_gbs": 370.0},
                 "collectives": {"allreduce_busbw_gbs": 470.0, "broadcast_busbw_gbs": 400.0}}})"));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump().substr(0, 2000);
  const ResultMap& r = results[1]["result"];
  int ok = 0, peers = 0;
  for (const auto& [where, v] : allVerdicts(r)) {
    SCOPED_TRACE(where + " " + v.dump());
    EXPECT_THAT(v["verdict"].get<std::string>(), ::testing::AnyOf("OK", "NO-REFERENCE"));
    ok += v["verdict"] == "OK";
    if (v["figure"].get<std::string>().starts_with("gpu_bandwidth_matrix.")) {
      ++peers;
      EXPECT_EQ(v["verdict"], "OK");
    }
  }
  // Each GPU's four throughputs and its memory stream, and every pair's copies.
  EXPECT_GE(ok, 8 * 5 + 28);
  EXPECT_GE(peers, 28);
  EXPECT_EQ(r["verdicts"]["not_ok_count"], 0);
  EXPECT_EQ(r["verdicts"]["ok_count"], ok);
}

// One simulated machine, one fault per GPU: each GPU's figures must come out
// with the verdict and the reason its fault gives, and the others untouched.
TEST_F(TestKestrunMode, EachFaultGivesItsVerdictAndItsReason) {
  // H200s: their host-copy references are copy-engine copies, as ours are.
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 5,
      "gpu": {"name": "NVIDIA H200", "memory_total_mib": 143771, "memory_bandwidth_gbs": 4150.0,
              "h2d_gbs": 55.0, "d2h_gbs": 55.0},
      "gpus": [
        {"h2d_gbs": 26.0, "d2h_gbs": 26.0, "pcie": {"gen": 4, "width": 8, "idle_gen": 1}},
        {"power": {"limit_w": 500, "default_limit_w": 700}, "processes": [{"pid": 4242, "used_mib": 2048}]},
        {"thermal": {"k_per_s": 0.05, "load_rise_c": 60, "sw_slowdown_c": 82, "sw_slowdown_sm_mhz": 990},
         "remapped_rows": {"uncorrectable": 4, "pending": "Yes"}, "ecc_errors": {"uncorrected_volatile": 2}},
        {"matmul_tflops": {"bf16": 1200.0}},
        {"name": "NVIDIA RTX 6000 Ada Generation"},
        {"h2d_gbs": 26.0, "d2h_gbs": 26.0, "pcie": {"idle_gen": 1}}]})"));
  ASSERT_EQ(results.size(), 2u);
  // The inventory reads the link as nvidia-smi reports it with the GPUs idle
  // (lowered to Gen1 to save power), and the cap.
  const ResultMap& inventory = results[0]["result"]["gpu_info"];
  ASSERT_EQ(inventory.size(), 6u);
  EXPECT_EQ(inventory[0]["pci_info"]["generation_current"], "1");
  EXPECT_EQ(inventory[0]["pci_info"]["link_width_current"], "8");
  EXPECT_EQ(inventory[5]["pci_info"]["generation_current"], "1");
  EXPECT_EQ(inventory[1]["power_limit_w"], 500);
  EXPECT_EQ(inventory[1]["default_power_limit_w"], 700);
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump().substr(0, 2000);
  const ResultMap& r = results[1]["result"];

  struct Row {
    std::string gpu, figure, verdict;
    std::vector<std::string> hints;  // each must be among the verdict's hints; none for OK and HIGH
  } rows[] = {
      {"0", "host_to_device_bandwidth_gbs", "LOW", {"PCIe link Gen4 x8 of Gen5 x16"}},
      {"0", "device_to_host_bandwidth_gbs", "LOW", {"PCIe link Gen4 x8 of Gen5 x16"}},
      {"0", "bf16_tflops", "OK", {}},
      {"1", "bf16_tflops", "LOW",
       {"power limit 500 W of default 700 W", "power capped during the measurement (SW Power Cap)",
        "another process on the GPU during the measurement (pid 4242)"}},
      {"1", "fp8_tflops", "LOW", {"power limit 500 W of default 700 W"}},
      {"1", "host_to_device_bandwidth_gbs", "OK", {}},
      {"2", "bf16_tflops", "LOW",
       {"thermal slowdown during the measurement (SW Thermal Slowdown)",
        "2 uncorrectable ECC errors since the driver loaded",
        "row remapping pending (4 rows remapped for uncorrectable errors): the GPU needs a reset"}},
      {"2", "memory_bandwidth_gbs", "OK", {}},
      {"3", "bf16_tflops", "HIGH", {}},
      {"3", "fp16_tflops", "OK", {}},
      {"4", "bf16_tflops", "NO-REFERENCE", {}},
      {"4", "memory_bandwidth_gbs", "NO-REFERENCE", {}},
      {"4", "host_to_device_bandwidth_gbs", "NO-REFERENCE", {}},
      // Slow copies over a link that trained at its maximum: the idle Gen1 is no reason.
      {"5", "host_to_device_bandwidth_gbs", "LOW", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("GPU " + row.gpu + " " + row.figure);
    const ResultMap* found = nullptr;
    for (const auto& v : r["verdicts"]["per_gpu"][row.gpu]) {
      if (v["figure"] == row.figure) found = &v;
    }
    ASSERT_NE(found, nullptr) << r["verdicts"]["per_gpu"][row.gpu].dump();
    const ResultMap& v = *found;
    EXPECT_EQ(v["verdict"], row.verdict) << v.dump();
    std::vector<std::string> hints = v["hints"];
    if (row.hints.empty() && (row.verdict != "LOW" || row.gpu == "5")) {
      EXPECT_THAT(hints, ::testing::IsEmpty());
    }
    for (const auto& h : row.hints) EXPECT_THAT(hints, ::testing::Contains(h));
    if (row.verdict == "NO-REFERENCE") {
      EXPECT_TRUE(v["expected"].is_null());  // no expectation invented
      EXPECT_TRUE(v["ratio"].is_null());
    } else {
      EXPECT_GT(v["expected"].get<double>(), 0);
      EXPECT_NEAR(v["ratio"].get<double>(), v["measured"].get<double>() / v["expected"].get<double>(), 0.001);
      EXPECT_EQ(v["reference_version"], "gpu-references/1");
    }
  }
  // GPUs of more than one model: no machine figure is judged against a single model's row.
  EXPECT_TRUE(r["verdicts"]["machine"].empty());
}

// Figures within noise of their LOW line are measured once more, on their
// GPU alone. GPUs 0 and 1 have a clock dip (no throttle reason) scripted into
// the last, reported step of the first run's bf16 progression (about 200-240 s
// into the worker, after FP32, FP32 vector and FP16); a worker measuring bf16
// alone has finished by then. GPU 0 is configured just above its line (the
// dip puts it just under, within noise); GPU 1 well under it, a deeper dip
// spreading its chunk rates enough to reach the line.
TEST_F(TestKestrunMode, AFigureWithinNoiseOfItsLineIsMeasuredAgain) {
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 3,
      "gpu": {"name": "NVIDIA H200", "memory_total_mib": 143771, "memory_bandwidth_gbs": 4150.0,
              "h2d_gbs": 55.0, "d2h_gbs": 55.0},
      "gpus": [
        {"matmul_tflops": {"bf16": 680.0}, "telemetry": [{"from_s": 215, "to_s": 221, "sm_clock_mhz": 1782}]},
        {"matmul_tflops": {"bf16": 600.0}, "telemetry": [{"from_s": 204, "to_s": 209, "sm_clock_mhz": 1188}]},
        {}]})"));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump().substr(0, 2000);
  const ResultMap& r = results[1]["result"];
  // The H200's bf16 reference is 790.29 TFLOPS: its LOW line 671.7.
  struct Row {
    std::string gpu;
    double first_below;  // the first measurement came out under this
    double measured;     // the second measurement, the one judged
    std::string verdict;
  } rows[] = {
      {"0", 671.7, 680.0, "OK"},
      {"1", 560.0, 600.0, "LOW"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("GPU " + row.gpu);
    for (const auto& v : r["verdicts"]["per_gpu"][row.gpu]) {
      SCOPED_TRACE(v.dump());
      if (v["figure"] != "bf16_tflops") {
        EXPECT_FALSE(v.contains("remeasured"));  // far from their lines: measured once
        continue;
      }
      ASSERT_TRUE(v.contains("first_measured") && v.contains("first_cv_pct"));
      EXPECT_EQ(v.value("remeasured", false), true);
      EXPECT_LT(v["first_measured"].get<double>(), row.first_below);
      EXPECT_GT(v["first_cv_pct"].get<double>(), 2.0);
      EXPECT_NEAR(v["measured"].get<double>(), row.measured, 0.01);
      EXPECT_EQ(v["verdict"], row.verdict);
      // The result's own figure stays the worker's first measurement.
      EXPECT_EQ(r["test_results"][std::stoi(row.gpu)]["bf16_tflops"], v["first_measured"]);
    }
  }
  for (const auto& v : r["verdicts"]["per_gpu"]["2"]) EXPECT_FALSE(v.contains("remeasured")) << v.dump();
  // One first run per GPU, one second run for each GPU with a borderline figure.
  EXPECT_EQ(host_->runs("worker:0").size(), 2u);
  EXPECT_EQ(host_->runs("worker:1").size(), 2u);
  EXPECT_EQ(host_->runs("worker:2").size(), 1u);
  EXPECT_THAT(outcome_.out + outcome_.err, HasSubstr("GPU 0: measuring bf16_tflops again"));
  // The verdicts' new members and the link reading follow the published schema.
  Json submitted = json::to_ordered(r);
  EXPECT_TRUE(submitted["test_results"][0]["pcie_link_under_load"].is_object());
  EXPECT_EQ(testing::schemaErrors(submitted, "kestrun_result.schema.json"), "");
  submitted["verdicts"]["per_gpu"]["1"][0]["remeasured"] = "yes";
  EXPECT_THAT(testing::schemaErrors(submitted, "kestrun_result.schema.json"), HasSubstr("remeasured"));
}

TEST_F(TestKestrunMode, TwoAMDGPUs) {
  auto results = run(Json::parse(R"({"vendor": "amd", "gpu_count": 2})"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["result"]["gpu_vendor"], "AMD");
  expectTorchStack(results[0]["result"], "6.3.42133", "3.2.0", "2.20.5");
  EXPECT_THAT(outcome_.out + outcome_.err, Not(HasSubstr("has no attribute")));
  const ResultMap& r = results[1]["result"];
  ASSERT_EQ(results[1]["state"], "completed") << results[1].dump();
  ASSERT_EQ(r["test_results"].size(), 2u);
  EXPECT_EQ(r["qx_scores"][0]["grade"], "NA");
  EXPECT_EQ(r["qx_scores"][1]["grade"], "NA");
  EXPECT_EQ(r["aggregate_results"]["gpu_id"], "aggregate");
  EXPECT_EQ(r["thermal"]["driver"]["vendor"], "amd");
}

TEST_F(TestKestrunMode, FailingGPUsFailTheAction) {
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 4, "faults": {"workers": {
      "0": {"stderr": "Error in main: CUDA error: uncorrectable ECC error encountered", "exit": 1},
      "2": {"stderr": "Error in main: CUDA error: uncorrectable ECC error encountered", "exit": 1}}}})"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["state"], "failed");
  EXPECT_THAT(results[1].dump(), HasSubstr("benchmark failed on GPUs [0 2] of 4 total"));
}

TEST_F(TestKestrunMode, HungGPUIsReportedAfterTheWorkerLimit) {
  auto started = std::chrono::steady_clock::now();
  // GPU 0 answers at once, so only the hung GPU meets the limit however busy the machine.
  auto results = run(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2, "gpus": [{}, {"faults": {"hang_on_launch": true}}],
      "faults": {"workers": {"0": {"stdout": "{\"gpu_model\": \"NVIDIA H100 80GB HBM3\", \"fp32_tflops\": 60.0}\n"}}}})"),
      AGENT_KESTRUN_SHORT_LIMIT_EXE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["state"], "failed");
  EXPECT_THAT(results[1].dump(), HasSubstr("benchmark failed on GPUs [1] of 2 total"));
}

// Secrets given to the agent reach none of its children: read the way any local
// user of the same uid could, from /proc, while the monitor and the workers run.
// The API key given on the command line is gone from the agent's own too.
TEST(Secrets, NoChildSeesThemAndTheCommandLineLosesTheKey) {
  auto host = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
  ASSERT_TRUE(host);
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"DEBUG_API_KEY", "env-KEY-7c1d5e"}, {"HF_TOKEN", "hf_SECRET4a8b2"}, {"NGC_API_KEY", "ngc-SECRET-93f0"}};
  const std::string flag_key = "flag-KEY-0b6e2a";
  proc::Options o;
  o.argv = {agent::testing::binaryPath(AGENT_KESTRUN_EXE), "benchmark", "-api-key", flag_key};
  o.env = host->agentEnv();
  o.env.insert(o.env.end(), secrets.begin(), secrets.end());
  o.cwd = host->tmp();
  o.timeout = std::chrono::minutes(10);
  o.capture = proc::Capture::Combined;
  auto child = proc::Child::start(std::move(o));
  ASSERT_TRUE(child) << child.error().message();
  agent::testing::ProcWatch watch((*child)->pid());
  proc::Outcome out = (*child)->wait();
  watch.stop();
  host->expectCleanedUp();
  EXPECT_EQ(out.exit_code, 0) << out.out.substr(0, 4000);

  std::vector<std::string> values{flag_key};
  for (const auto& kv : secrets) values.push_back(kv.second);
  bool saw_agent = false, saw_monitor = false, saw_worker = false;
  for (const auto& p : watch.seen()) {
    SCOPED_TRACE(p.cmdline);
    saw_agent |= p.root;
    saw_monitor |= p.cmdline.find("accelerator_monitoring.py") != std::string::npos;
    saw_worker |= p.cmdline.find("benchmark.py") != std::string::npos;
    for (const auto& v : values) {
      EXPECT_EQ(p.cmdline.find(v), std::string::npos) << "pid " << p.pid;
      // The agent's own environment holds what it was started with; its children's must not.
      if (!p.root) {
        EXPECT_EQ(p.environ.find(v), std::string::npos) << "pid " << p.pid;
      }
    }
  }
  EXPECT_TRUE(saw_agent);
  EXPECT_TRUE(saw_monitor);
  EXPECT_TRUE(saw_worker);
}

// The demo build against the fake controller: the summary the controller
// builds from the submissions is what the results page shows.
TEST(AgainstFakeController, SubmissionsCarryMergedSeriesAndTheSummaryShowsThem) {
  auto host = SimHost::make(Json::parse(R"({"vendor": "nvidia", "gpu_count": 2})"));
  ASSERT_TRUE(host);
  std::string dir = host->tmp();
  auto chain = agent::testing::makeTestChain(dir + "/chain", agent::testing::binaryPath(DEMO_CA_DIR));
  Json script = Json::parse(R"({
      "anonymous_job": {"id": 77, "token": "anon-demo-token"},
      "job": {"id": "77", "name": "demo", "state": "running", "node_count": 1, "benchmarks": ["kestrun"],
              "benchmark_sequence": [{"benchmark_id": "kestrun", "config": null}]},
      "task": {"task_id": "901", "job_id": "77"},
      "actions": [
        {"next_action": "run_inventory", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}},
        {"next_action": "run_benchmark", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}}]})");
  agent::testing::writeFile(dir + "/script.json", script.dump());
  std::string record = dir + "/record.json";
  const std::string simhost = agent::testing::fakesDir() + "/simhost";
  auto controller = agent::testing::PyServer::start(
      {agent::testing::fakesDir() + "/controller/fake_controller.py", "--script", dir + "/script.json", "--record",
       record, "--port", std::to_string(agent::testing::portFromFile(DEMO_PORT_FILE)), "--cert", chain.path("server"),
       "--key", chain.path("server_key"), "--summary-hook", simhost + "/kestrun_summary.py:build"},
      record);

  auto out = runAgent(agent::testing::binaryPath(AGENT_DEMO_EXE), *host);
  EXPECT_EQ(out.exit_code, 0) << out.out.substr(0, 4000) << out.err;
  auto rec = controller.record();
  controller.stop();
  host->expectCleanedUp();

  const auto& subs = rec["submissions"];
  ASSERT_EQ(subs.size(), 2u) << rec.dump().substr(0, 2000);
  EXPECT_EQ(subs[0]["action_name"], "run_inventory");
  ASSERT_EQ(subs[1]["state"], "completed") << subs[1].dump().substr(0, 2000);
  const auto& result = subs[1]["result"];
  for (const auto& t : result["test_results"]) {
    EXPECT_FALSE(t["measurements_temp"].empty());  // the monitor's series reach the controller
    EXPECT_EQ(t["measurements_temp"].size(), t["measurements_power_draw"].size());
  }
  EXPECT_TRUE(result["aggregate_results"]["measurements_temp"].is_null());
  bool asked_summary = false;
  for (const auto& req : rec["requests"]) {
    if (req["method"] == "GET" && req["path"].get<std::string>().ends_with("/tasks/901")) asked_summary = true;
  }
  EXPECT_TRUE(asked_summary);

  // The summary the controller answered, shown as the results page.
  proc::Options o;
  o.argv = {"/usr/bin/python3", simhost + "/kestrun_summary.py", record};
  auto summary = proc::run(o);
  ASSERT_TRUE(summary && summary->success()) << (summary ? summary->err : summary.error().message());
  auto view = ui::MapToView(summary->out);
  ASSERT_TRUE(view) << view.error().message();
  std::string page = ui::RenderBenchmarkResults(*view, "https://portal.example");
  const auto& agg = result["aggregate_results"];
  EXPECT_THAT(page, HasSubstr(fmt::format("{:.2f} TFLOPS", agg["fp32_tflops"].get<double>())));
  EXPECT_THAT(page, HasSubstr(fmt::format("{:.2f} GB/s", agg["memory_bandwidth_gbs"].get<double>())));
  EXPECT_THAT(page, HasSubstr("NVIDIA H100 80GB HBM3"));
  EXPECT_THAT(page, HasSubstr("Manufacturer"));  // the "Manufacturer Specs" row
  EXPECT_THAT(page, HasSubstr("989.40 TFLOPS"));
  EXPECT_THAT(page, HasSubstr("Thermal preset: ci_short"));
  EXPECT_THAT(page, HasSubstr("QX Score scoring version: v1"));
  // GPU 0's row: its index, then its id cut where the GPUs' ids differ.
  ASSERT_FALSE(view->TableResults.empty());
  EXPECT_THAT(view->TableResults[0].GPUID,
              ::testing::StartsWith("0 " + result["test_results"][0]["gpu_id"].get<std::string>().substr(0, 9)));
  EXPECT_THAT(page, HasSubstr(view->TableResults[0].GPUID));
}

}  // namespace
}  // namespace agent
