#pragma once
// What each quick-benchmark figure should be on this machine, and whether it
// is: a built-in table of achievable figures per GPU model (each row with its
// source and method), scaled by what the machine is built with, and a verdict
// per figure with the reasons the inventory and the measurement's own
// telemetry give for a low one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/kestrun/result.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::kestrun {

// How a figure was measured, coarse enough that two figures of one kind may be
// compared and fine enough that different mechanisms never are.
enum class MethodKind {
  kGemm,            // dense matrix multiply throughput
  kMemoryStream,    // device-memory streaming copy/triad
  kCopyEngineHost,  // host<->device copies by the copy engines (cudaMemcpy)
  kKernelCopyHost,  // host<->device copies by a GPU kernel (SM copy)
  kPeerCopy,        // GPU-to-GPU copies, one direction, per pair
  kAllReduceBusBw,  // collective bus bandwidth at large messages
  kFloor,           // a published pass threshold, not a typical value
  kDatasheet,       // a vendor figure (peak, TDP)
  kOther,
};

struct Reference {
  std::string id;           // "<sku>/<metric>", unique in its table
  std::string gpu_name;     // as nvidia-smi / amd-smi name the GPU
  std::string form_factor;  // "SXM", "PCIe", "OAM"
  std::string metric;
  double value = 0;
  std::string unit;
  std::string kind;    // "achievable" or "peak"
  std::string method;  // as the source describes it
  MethodKind method_kind = MethodKind::kOther;
  std::string source_url;
};

struct ReferenceTable {
  std::string version;
  std::vector<Reference> rows;
  // The row of this GPU model and metric, if any.
  const Reference* find(std::string_view gpu_name, std::string_view metric) const;
};

// Reads the table's CSV (header "sku,metric,value,unit,kind,method,...").
Result<ReferenceTable> parseReferenceTable(std::string_view csv, std::string version);
// The table carried in the agent.
const ReferenceTable& builtinReferences();
MethodKind classifyMethod(std::string_view method, std::string_view kind);

// What the inventory says about one GPU, beside its figures.
struct GPUFacts {
  std::string name;
  // PCIe link as trained and as the slot and GPU allow; 0 when unknown.
  int pcie_gen_current = 0, pcie_gen_max = 0, pcie_width_current = 0, pcie_width_max = 0;
  // Device-memory health as the driver reports it; 0 / false when unknown.
  int64_t uncorrected_ecc_errors = 0;  // since the driver loaded
  bool remap_pending = false;          // rows wait for a GPU reset to be remapped
  bool remap_failure = false;
  int64_t remapped_uncorrectable = 0;  // rows remapped for uncorrectable errors
};

// Fills the memory-health facts from nvidia-smi's answer to
// --query-gpu=index,ecc.errors.uncorrected.volatile.total,remapped_rows.pending,
// remapped_rows.uncorrectable,remapped_rows.failure --format=csv,noheader,nounits.
// Fields the GPU does not support ("[N/A]") and lines of unknown indices leave
// the facts as they are.
void applyMemoryHealth(std::string_view csv, std::vector<GPUFacts>& facts);

// The verdict on one figure.
struct Verdict {
  std::string figure;                // result key, e.g. "bf16_tflops"
  std::optional<std::string> gpu;    // GPU index; unset for a machine figure
  double measured = 0;
  std::optional<double> expected;    // unset without a reference
  std::optional<double> ratio;       // measured / expected
  std::string verdict;               // "OK", "LOW", "HIGH", "NO-REFERENCE"
  std::optional<double> threshold;   // the LOW line in the figure's unit
  std::vector<std::string> hints;    // why a LOW is probably low
  std::string reference_id;
  std::string reference_version;
  std::string note;                  // why no reference applies, when none does
  // Set when the first measurement came out within noise of the LOW line:
  // true when the figure was measured again (and `measured` is the second
  // measurement), false when that failed (the first measurement stands).
  std::optional<bool> remeasured;
  std::optional<double> first_measured;
  std::optional<double> first_cv_pct;
  std::string remeasure_error;
};
void to_json(Json& j, const Verdict& v);

// The figures of one GPU of model `name` that came out below their LOW line
// but within their own noise of it, in an unthrottled window: they are to be
// measured once more before they are judged.
std::vector<std::string> figuresToMeasureAgain(const BenchmarkResult& result, const std::string& name,
                                               const ReferenceTable& table = builtinReferences());

// Verdicts on one GPU's figures; figures it did not measure are left out. A
// figure `again` lists is judged on its second measurement when there is one.
std::vector<Verdict> judgeGPU(const std::string& index, const BenchmarkResult& result, const GPUFacts& facts,
                              const ReferenceTable& table, const Remeasurement* again = nullptr);
// Verdicts on the all-GPU figures of a machine of `gpu_count` GPUs of `name`.
std::vector<Verdict> judgeMachine(const BenchmarkResult& aggregate, const std::string& name, int gpu_count,
                                  const ReferenceTable& table);

// Verdicts on the one-way peer copies of every GPU pair of the bandwidth
// matrix, against a reference scaled to the pair's NVLink links.
std::vector<Verdict> judgePeers(const Json& matrix, const std::string& name, const ReferenceTable& table);

// The result map member: {"reference_version", "per_gpu": {index: [...]},
// "machine": [...], "ok_count", "not_ok_count", "no_reference_count"}.
ResultMap verdictsMap(const std::vector<std::vector<Verdict>>& per_gpu, const std::vector<Verdict>& machine,
                      const std::string& version);

// Every verdict of a run: each GPU's figures against its model's references,
// and the all-GPU figures when every GPU is of one model.
ResultMap judgeRun(const std::vector<BenchmarkResult>& per_gpu, const BenchmarkResult& aggregate,
                   const std::vector<GPUFacts>& facts, const ReferenceTable& table = builtinReferences(),
                   const std::vector<Remeasurement>& again = {});

// Facts from the inventory's GPU records, by index.
std::vector<GPUFacts> gpuFactsFromInventory();

}  // namespace agent::kestrun
