#pragma once
// A failed action that still has a result to submit (some GPUs measured,
// others failed) attaches the result to its error; the action loop submits
// both.

#include "util/error.h"
#include "util/json.h"

namespace agent::benchmark {

struct PartialResult : ErrorDetail {
  ResultMap result;
};

}  // namespace agent::benchmark
