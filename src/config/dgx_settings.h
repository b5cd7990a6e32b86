#pragma once
// Build settings of the DGX recipes (build_settings.cpp.in).

#include <cstdint>
#include <string_view>

namespace agent::config {

// Host of NVIDIA's NGC container registry ("nvcr.io"), which serves the
// recipes' images and checks the NGC API key.
std::string_view ngcRegistry();

// When not 0: the limit, in seconds, of the wait for the NIM server to become
// ready in place of its 30 minutes. Test builds only: always 0 in a
// production build.
int64_t nimReadyTimeoutSeconds();

// When not 0: the host port the NIM server is published on in place of 9001.
// Test builds only: always 0 in a production build.
int nimHostPort();

// When not empty: the container network of the NIM and GenAI-Perf containers
// in place of "nim-network". Test builds only: always empty in a production build.
std::string_view nimNetworkOverride();

// The NeMo and Megatron-LM repositories cloned into the stage directory of the
// fine-tuning recipe, and the commits (40 hex digits) checked out.
std::string_view nemoRepo();
std::string_view nemoRevision();
std::string_view megatronRepo();
std::string_view megatronRevision();

// The Hub page where users create an access token.
std::string_view hubTokenPage();

}  // namespace agent::config
