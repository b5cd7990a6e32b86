#pragma once
// The six shell scripts the inference containers run, carried inside the
// agent and written out for each action.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace agent::inference {

struct ContainerScript {
  std::string name;
  std::string text;
};

// Where the serving scripts fetch the benchmark client from; defaults to the
// build settings.
struct ServingClientSource {
  std::string repo;
  std::string revision;
};
ServingClientSource defaultServingClientSource();

// The scripts in their written order, the client's source filled in:
// "vllm_stage_1_check.sh", "vllm_stage_2_install.sh", "vllm_stage_2_check.sh",
// "benchmark_lib.sh", "vllm_serve_nvidia.sh", "vllm_serve_amd.sh".
std::vector<ContainerScript> inferenceScripts(const ServingClientSource& client = defaultServingClientSource());

// Writes them into `dir` with mode 0755; "failed to write <name>: ..." on error.
Status writeInferenceScripts(const std::string& dir, const ServingClientSource& client = defaultServingClientSource());

}  // namespace agent::inference
