# Build settings. Every value here is fixed into the executable at build time;
# README.md lists them with their defaults.
set(AGENT_RUN_MODE "prod" CACHE STRING "Initial run mode (prod, test_api, test_kestrun, ...)")
set(AGENT_CONTROLLER_URL "https://controller.quellix.ai/api/quellix" CACHE STRING "Controller base URL; the path ends in /api/quellix")
set(AGENT_SENTRY_DSN "" CACHE STRING "Error-tracker DSN; empty disables error tracking")
set(AGENT_CERT_PIN "" CACHE STRING "Expected controller certificate pin: base64 SHA-256 of a DER SubjectPublicKeyInfo")
set(AGENT_BUILD_DATE "" CACHE STRING "Build date text shown in debug lines; empty means the configure time in UTC")
set(AGENT_BENCHMARK_PRESET "" CACHE STRING "Thermal preset handed to the thermal pass as --benchmark-preset")
option(AGENT_DEBUG_BUILD "Debug switch: debug step lines and debug_json.json" OFF)
set(AGENT_PORTAL_URL "https://portal.quellix.ai" CACHE STRING "Portal address shown on the results page")
set(AGENT_EXTRA_CA_BUNDLE "" CACHE STRING "Test builds only: an extra CA bundle trusted for the controller (ignored in prod builds)")
set(AGENT_IMAGE_REGISTRY "docker.io" CACHE STRING "Container registry host prefixed to the public vLLM image repositories")
# A perf worker measures six precisions by a doubling progression whose steps stop
# at the step cap (30 s): on the slowest GPU the progression still handles (its
# first 2-iteration step near half the cap) that is about 3.5 min per precision
# with warm-up, some 25 min with rests, sweeps and (aggregate) collectives. The
# limit leaves more than twice that; the agent stretches it in proportion when
# KESTRUN_GP_MAX_STEP_S raises the cap.
set(AGENT_WORKER_TIMEOUT_S "3600" CACHE STRING "Time limit in seconds of each Kestrun perf worker (per GPU and aggregate); its process group is killed and the GPU reported failed")
# One cuda_memtest pass over nearly all of a GPU's memory runs ten tests whose
# time grows with the memory size; published runs take well under a minute per
# GiB (an 8 GiB card: about 15 s for the stress test alone). Two minutes per GiB
# leaves several times that: 2h40m for an 80 GiB GPU.
set(AGENT_MEMTEST_TIMEOUT_S_PER_GIB "120" CACHE STRING "Time limit of one cuda_memtest pass, in seconds per GiB of the GPU's memory; its process group is killed and the pass reported failed")
# The DCGM diagnostics phases have limits of their own (10 min, 2 h, 4 h).
# A value other than 0 replaces all three, for test builds that make a phase hang.
set(AGENT_DCGM_PHASE_TIMEOUT_S "0" CACHE STRING "When not 0: time limit in seconds of every DCGM diagnostics phase in place of its own")
# The memory tester the audit's set-up builds: its source repository and the
# commit taken (the 1.2.4 release of the ComputationalRadiationPhysics project).
set(AGENT_CUDA_MEMTEST_REPO "https://github.com/ComputationalRadiationPhysics/cuda_memtest.git" CACHE STRING "Git repository the cuda_memtest installer clones")
set(AGENT_CUDA_MEMTEST_REVISION "8d793e7a4c4f69ba95375243679a89e731443808" CACHE STRING "Commit (40 hex digits) of cuda_memtest the installer builds")
# Test builds only (a production build always uses the 20 minutes): a short
# stall limit lets an end-to-end test reach the stall of an inference container.
set(AGENT_INFERENCE_STALL_TIMEOUT_S "0" CACHE STRING "Test builds only: when not 0, the stall limit in seconds of a watched inference container in place of 20 minutes")
# The DGX recipes' images come from NVIDIA's NGC registry.
set(AGENT_NGC_REGISTRY "nvcr.io" CACHE STRING "Host (and optional port) of NVIDIA's NGC container registry: the DGX recipes' images and the NGC API key check")
# Test builds only (a production build always waits the 30 minutes): a short
# limit lets an end-to-end test reach a NIM server that never becomes ready.
set(AGENT_NIM_READY_TIMEOUT_S "0" CACHE STRING "Test builds only: when not 0, the limit in seconds of the wait for the NIM server to become ready in place of 30 minutes")
# Test builds only (a production build always uses 9001): the host port where
# the inference benchmark's server answers and where the DGX recipe publishes
# its NIM, so that two test builds can run their end-to-end tests at once.
set(AGENT_INFERENCE_SERVER_PORT "0" CACHE STRING "Test builds only: when not 0, the host port of the inference benchmark's server in place of 9001")
# Test builds only (a production build always uses "nim-network"): a network
# name of the build's own, so that two builds' end-to-end runs on one machine
# never share the container network's DNS state.
set(AGENT_NIM_NETWORK "" CACHE STRING "Test builds only: when not empty, the container network of the NIM and GenAI-Perf containers in place of nim-network")
set(AGENT_NIM_HOST_PORT "0" CACHE STRING "Test builds only: when not 0, the host port the NIM server is published on in place of 9001")
# Test builds only (a production build always uses /dev/shm): OFF puts the
# results directories of runs without a persistent base in the run's own
# temporary directory (TMPDIR), so that an end-to-end test sees only what its
# own run left there, never another test's directory in the machine-wide /dev/shm.
option(AGENT_RESULTS_IN_SHM "Test builds only: OFF puts results directories without a persistent base under TMPDIR in place of /dev/shm" ON)
# Test builds only (a production build always reads /opt/rocm): the ROCm
# installation whose version files set-up and accelerator detection read, so
# that an end-to-end test can stand a simulated ROCm release in its place.
set(AGENT_ROCM_DIR "" CACHE STRING "Test builds only: when not empty, the directory read as the ROCm installation in place of /opt/rocm")
set(AGENT_SPEEDTEST_URL "https://www.speedtest.net" CACHE STRING "Base address of the internet speed-test service (speedtest-config.php and the server list live below it)")
set(AGENT_GEOLOCATION_URL "http://ipinfo.io" CACHE STRING "Base address of the IP-geolocation service; GET <base>/country answers a bare country code")
# The serving benchmark client the inference containers fetch with git: a
# repository holding benchmarks/benchmark_serving.py, and the revision taken.
set(AGENT_SERVING_CLIENT_REPO "https://github.com/vllm-project/vllm.git" CACHE STRING "Git repository of the serving benchmark client run in the inference containers (holds benchmarks/benchmark_serving.py)")
set(AGENT_SERVING_CLIENT_REVISION "v0.10.1.1" CACHE STRING "Revision (tag, branch or commit) of the serving benchmark client")
set(AGENT_HF_HUB_URL "https://huggingface.co" CACHE STRING "Base address of the Hugging Face Hub API; model descriptions are GET <base>/api/models/<id>")
# The fine-tuning recipe: the NeMo and Megatron-LM source trees it runs from
# and the commits taken, and the Hub page where users create an access token.
set(AGENT_NEMO_REPO "https://github.com/NVIDIA/NeMo.git" CACHE STRING "Git repository of NeMo cloned into the DGX stage directory")
set(AGENT_NEMO_REVISION "0d69e533c02dc64231185df5071809f14d0d4e4c" CACHE STRING "Commit (40 hex digits) of NeMo the fine-tuning recipe runs from")
set(AGENT_MEGATRON_REPO "https://github.com/NVIDIA/Megatron-LM.git" CACHE STRING "Git repository of Megatron-LM cloned into the DGX stage directory")
set(AGENT_MEGATRON_REVISION "45b404c8aa2ff923d1e0a8b0ee8aec45d827cef4" CACHE STRING "Commit (40 hex digits) of Megatron-LM the fine-tuning recipe runs from")
set(AGENT_HF_TOKEN_PAGE "https://huggingface.co/settings/tokens" CACHE STRING "Hub page where users create an access token, named in the DGX validation message")

option(AGENT_BUILD_TESTS "Build the unit and integration tests" ON)
option(AGENT_BUILD_BENCH "Build the benchmarks under bench/" ON)
option(AGENT_FUZZ "Build libFuzzer harnesses (needs clang)" OFF)
option(AGENT_WERROR "Treat warnings as errors" OFF)
option(AGENT_STATIC_DEPS "Link RE2, libuuid, fmt and the C++ runtime into the executables (release builds)" OFF)
set(AGENT_SKIP_DIRS "" CACHE STRING "Developer convenience: source folders to leave out of the build")
set(AGENT_SANITIZE "" CACHE STRING "Sanitizers: empty, address (ASan+UBSan) or thread (TSan)")

include(${CMAKE_CURRENT_LIST_DIR}/uv.cmake)
set(AGENT_GIT_REVISION "" CACHE STRING "Revision text shown by --version; empty means the checkout's commit, read at every build")

if(AGENT_BUILD_DATE STREQUAL "")
  string(TIMESTAMP AGENT_BUILD_DATE_EFFECTIVE "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(AGENT_BUILD_DATE_EFFECTIVE "${AGENT_BUILD_DATE}")
endif()

if(AGENT_RUN_MODE STREQUAL "prod" AND AGENT_CERT_PIN STREQUAL "" AND NOT AGENT_BUILD_TESTS)
  message(WARNING "AGENT_CERT_PIN is empty: this production build will refuse every controller connection")
endif()

if(NOT AGENT_MEMTEST_TIMEOUT_S_PER_GIB MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "AGENT_MEMTEST_TIMEOUT_S_PER_GIB must be a positive whole number of seconds")
endif()
if(NOT AGENT_INFERENCE_STALL_TIMEOUT_S MATCHES "^[0-9]+$")
  message(FATAL_ERROR "AGENT_INFERENCE_STALL_TIMEOUT_S must be a whole number of seconds")
endif()
if(NOT AGENT_NIM_READY_TIMEOUT_S MATCHES "^[0-9]+$")
  message(FATAL_ERROR "AGENT_NIM_READY_TIMEOUT_S must be a whole number of seconds")
endif()
foreach(_v AGENT_INFERENCE_SERVER_PORT AGENT_NIM_HOST_PORT)
  if(NOT ${_v} MATCHES "^[0-9]+$" OR ${_v} GREATER 65535)
    message(FATAL_ERROR "${_v} must be 0 or a port number (1 to 65535)")
  endif()
endforeach()
if(NOT AGENT_NGC_REGISTRY MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "AGENT_NGC_REGISTRY must be a registry host name, optionally with a port")
endif()
if(NOT AGENT_DCGM_PHASE_TIMEOUT_S MATCHES "^[0-9]+$")
  message(FATAL_ERROR "AGENT_DCGM_PHASE_TIMEOUT_S must be a whole number of seconds")
endif()
foreach(_v AGENT_SERVING_CLIENT_REPO AGENT_SERVING_CLIENT_REVISION)
  if(NOT ${_v} MATCHES "^[A-Za-z0-9@:/._~+-]+$")
    message(FATAL_ERROR "${_v} must be a plain URL or revision (letters, digits and @:/._~+-)")
  endif()
endforeach()

foreach(_v AGENT_NEMO_REPO AGENT_MEGATRON_REPO AGENT_HF_TOKEN_PAGE)
  if(NOT ${_v} MATCHES "^[A-Za-z0-9@:/._~+-]+$")
    message(FATAL_ERROR "${_v} must be a plain URL (letters, digits and @:/._~+-)")
  endif()
endforeach()
foreach(_v AGENT_NEMO_REVISION AGENT_MEGATRON_REVISION)
  if(NOT ${_v} MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${_v} must be a commit identifier (lower-case hex)")
  endif()
  string(LENGTH "${${_v}}" _agent_rev_len)
  if(NOT _agent_rev_len EQUAL 40)
    message(FATAL_ERROR "${_v} must be a full 40-digit commit identifier")
  endif()
endforeach()

if(NOT AGENT_CUDA_MEMTEST_REPO MATCHES "^[A-Za-z0-9@:/._~+-]+$")
  message(FATAL_ERROR "AGENT_CUDA_MEMTEST_REPO must be a plain URL (letters, digits and @:/._~+-)")
endif()
if(NOT AGENT_CUDA_MEMTEST_REVISION MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "AGENT_CUDA_MEMTEST_REVISION must be a commit identifier (lower-case hex)")
endif()
string(LENGTH "${AGENT_CUDA_MEMTEST_REVISION}" _agent_rev_len)
if(NOT _agent_rev_len EQUAL 40)
  message(FATAL_ERROR "AGENT_CUDA_MEMTEST_REVISION must be a full 40-digit commit identifier")
endif()

if(NOT AGENT_WORKER_TIMEOUT_S MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "AGENT_WORKER_TIMEOUT_S must be a positive whole number of seconds")
endif()
