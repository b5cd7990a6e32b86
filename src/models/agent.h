#pragma once
// The process-wide agent record: what a run knows about this machine.

#include <cstdint>
#include <string>

#include "util/json.h"

namespace agent::benchmark {
class BenchmarkRegistry;
}

namespace agent::models {

struct Agent {
  int64_t TaskId = 0;
  std::string MachineID;
  Json SystemInfo;  // the inventory record in its JSON form, when collected
  std::string MachineIP;
  benchmark::BenchmarkRegistry* BenchmarkRegistry = nullptr;  // never serialised
};

}  // namespace agent::models
