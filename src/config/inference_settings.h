#pragma once
// Build settings of the inference benchmark (build_settings.cpp.in).

#include <cstdint>

namespace agent::config {

// When not 0: the stall limit, in seconds, of a watched inference container in
// place of its 20 minutes. Test builds only: always 0 in a production build.
int64_t inferenceStallTimeoutSeconds();

// When not 0: the host port of the inference benchmark's server in place of
// 9001. Test builds only: always 0 in a production build.
int inferenceServerPort();

}  // namespace agent::config
