# Project-wide compile options and the helpers every module uses.

add_library(agent_options INTERFACE)
target_include_directories(agent_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_compile_options(agent_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(AGENT_WERROR)
  target_compile_options(agent_options INTERFACE -Werror)
endif()
target_compile_definitions(agent_options INTERFACE _GNU_SOURCE)

# Every sanitizer finding ends the program: nothing is merely printed and passed.
if(AGENT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(AGENT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT AGENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "AGENT_SANITIZE must be empty, address or thread")
endif()

if(AGENT_FUZZ)
  add_custom_target(fuzzers)
  # Instrument every library for coverage; the harnesses add the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# A faster linker where there is one (lld, from Debian's package of that name).
# Not mold: Debian 12's mold places the read-only-after-relocation segment of
# some executables so that the loader's mprotect fails ("cannot apply
# additional memory protection after relocation"), depending on section sizes.
option(AGENT_USE_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(AGENT_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" AGENT_LINKER_LLD)
  if(AGENT_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Batched builds: the sources of each module and test compiled a few at a time
# in one translation unit, so the heavy headers they share (the standard
# library, nlohmann-json, fmt, GoogleTest) are parsed and their templates
# instantiated once per batch instead of once per file. A full build takes
# about half the time; an edit rebuilds its whole batch.
option(AGENT_UNITY_BUILD "Compile each module's and test's sources in batches (faster full builds)" OFF)
set(AGENT_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of AGENT_UNITY_BUILD")
if(NOT AGENT_UNITY_BATCH_SIZE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "AGENT_UNITY_BATCH_SIZE must be a positive whole number")
endif()

# agent_batched_sources(<name> <out-var> <sources...>): with AGENT_UNITY_BUILD,
# the repository's .cpp files among the sources are replaced by generated
# batches of AGENT_UNITY_BATCH_SIZE, each including its files by a path
# relative to itself (so the batches, like every other source, compile the
# same in any checkout and the compiler cache serves them across checkouts);
# other sources (generated ones, other languages) stay as they are.
function(agent_batched_sources name out)
  if(NOT AGENT_UNITY_BUILD)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/batches)
  set(kept "")
  set(batches "")
  set(includes "")
  set(count 0)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH in_repo ${PROJECT_SOURCE_DIR} ${abs})
    file(RELATIVE_PATH in_build ${PROJECT_BINARY_DIR} ${abs})
    if(NOT abs MATCHES "\\.cpp$" OR in_repo MATCHES "^\\.\\./" OR NOT in_build MATCHES "^\\.\\./")
      list(APPEND kept ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${dir} ${abs})
    string(APPEND includes "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR rest "${count} % ${AGENT_UNITY_BATCH_SIZE}")
    if(rest EQUAL 0)
      list(APPEND batches "${includes}")
      set(includes "")
    endif()
  endforeach()
  if(NOT includes STREQUAL "")
    list(APPEND batches "${includes}")
  endif()
  set(files "")
  set(n 0)
  foreach(content IN LISTS batches)
    set(file ${dir}/${name}_${n}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: a batch of ${name}'s sources.\n${content}" @ONLY)
    list(APPEND files ${file})
    math(EXPR n "${n} + 1")
  endforeach()
  set(${out} ${files} ${kept} PARENT_SCOPE)
endfunction()

# agent_module(NAME <name> SOURCES <files...> [DEPS <targets...>] [UNBATCHED])
# Builds the static library agent_<name> with alias agent::<name>. UNBATCHED
# keeps one object per source even in a batched build, for a library whose
# objects an executable must be able to take one by one (some of them use what
# only the agent's executable defines, and tests take the others).
function(agent_module)
  cmake_parse_arguments(M "UNBATCHED" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT M_UNBATCHED)
    agent_batched_sources(agent_${M_NAME} M_SOURCES ${M_SOURCES})
  endif()
  add_library(agent_${M_NAME} STATIC ${M_SOURCES})
  add_library(agent::${M_NAME} ALIAS agent_${M_NAME})
  target_link_libraries(agent_${M_NAME} PUBLIC agent_options ${M_DEPS})
endfunction()

# The tests labelled `slow` (long end-to-end runs); a build that will not run
# them leaves them out.
option(AGENT_SLOW_TESTS "Build the tests labelled slow" ON)
# The GoogleTest executables. The CI's developer stage leaves them all out: they
# compile and run once, in its AddressSanitizer stage, which checks more than a
# plain run and costs the same.
option(AGENT_TEST_EXECUTABLES "Build the GoogleTest executables" ON)

# agent_pytest(NAME <name> PATH <file-or-folder> TIMEOUT <s> [ENVIRONMENT <VAR=value>...])
# Python tests run by Debian's python3 with pytest, labelled "python". They do
# not depend on how the C++ code is compiled, so only the plain build with
# tests runs them.
function(agent_pytest)
  cmake_parse_arguments(P "" "NAME;PATH;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT AGENT_BUILD_TESTS OR NOT AGENT_SANITIZE STREQUAL "" OR AGENT_FUZZ)
    return()
  endif()
  add_test(NAME ${P_NAME} COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${P_PATH}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  list(APPEND P_ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  set_tests_properties(${P_NAME} PROPERTIES ENVIRONMENT "${P_ENVIRONMENT}" TIMEOUT ${P_TIMEOUT} LABELS python)
endfunction()

# agent_test(NAME <name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#            [TIMEOUT <s>] [COST <s>])
# A GoogleTest executable registered as one ctest test, run from the build
# directory. COST is about how long it runs under ASan: ctest starts the
# costliest tests first, where a fresh build would start them in the order they
# were declared and the longest would end a parallel run alone.
function(agent_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  # Builds without tests or without these executables, the ThreadSanitizer
  # build for tests of code that is not threaded and builds without the slow
  # tests get a placeholder target that is never built or run, so that callers
  # may still set properties on it.
  if(NOT AGENT_BUILD_TESTS OR NOT AGENT_TEST_EXECUTABLES
     OR (AGENT_SANITIZE STREQUAL "thread" AND NOT "threaded" IN_LIST T_LABELS)
     OR (NOT AGENT_SLOW_TESTS AND "slow" IN_LIST T_LABELS))
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_DEFAULT_BUILD ON)
    return()
  endif()
  agent_batched_sources(${T_NAME} T_SOURCES ${T_SOURCES})
  add_executable(${T_NAME} ${T_SOURCES})
  # The test code itself gains nothing from optimisation and full debug
  # information: at -O0 with line tables it compiles in a third of the time of
  # -O2 -g (its cost is parsing and instantiating templates). The code under
  # test keeps the build's own flags.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${T_NAME} PRIVATE -O0 -g1)
  endif()
  # The code under test is built with AddressSanitizer and UBSan; the test code
  # itself (assertions, fixtures, JSON literals) keeps AddressSanitizer only.
  # UBSan's checks double the time it takes to compile, and what they would
  # find in test code is a fault of the test, not of the agent.
  if(AGENT_SANITIZE STREQUAL "address")
    target_compile_options(${T_NAME} PRIVATE -fno-sanitize=undefined)
  endif()
  # agent::testing (tests/support) says where the repository's files are; no
  # absolute path is compiled into the tests themselves, so their objects are
  # the same in every checkout and the compiler cache shares them.
  target_link_libraries(${T_NAME} PRIVATE agent_options ${T_DEPS} agent::testing GTest::gtest GTest::gmock
                        GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # Sanitized code runs several times slower: room for that, not a hidden skip.
  if(AGENT_SANITIZE STREQUAL "address")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  elseif(AGENT_SANITIZE STREQUAL "thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_COST)
    set_tests_properties(${T_NAME} PROPERTIES COST ${T_COST})
  endif()
endfunction()

# agent_fuzzer(NAME <name> SOURCES <files...> [DEPS <targets...>] [CORPUS <dirs...>] [MAX_LEN <bytes>])
# A libFuzzer harness; only built with AGENT_FUZZ=ON (clang). Its ctest test
# (label "fuzz") runs every seed first, then fuzzes for AGENT_FUZZ_SECONDS.
# Seeds: fuzz/corpus/<name>/ when present and the CORPUS folders (relative to
# the source root, e.g. the real captures under tests/fixtures/). -max_len is
# MAX_LEN, else twice the largest seed (at least 4096), so mutations can grow
# past every real input. New inputs go to a folder in the build tree.
set(AGENT_FUZZ_SECONDS 10 CACHE STRING "Fuzzing time of each harness's ctest run, after its seeds")
function(agent_fuzzer)
  if(NOT AGENT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;MAX_LEN" "SOURCES;DEPS;CORPUS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_libraries(${F_NAME} PRIVATE agent_options ${F_DEPS})
  add_dependencies(fuzzers ${F_NAME})

  set(seeds "")
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
    list(APPEND seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  endif()
  foreach(dir IN LISTS F_CORPUS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "${F_NAME}: corpus folder ${dir} does not exist")
    endif()
    list(APPEND seeds ${PROJECT_SOURCE_DIR}/${dir})
  endforeach()
  if(seeds STREQUAL "")
    message(FATAL_ERROR "${F_NAME} has no seeds: add fuzz/corpus/${F_NAME}/ or CORPUS folders")
  endif()
  if(NOT F_MAX_LEN)
    set(largest 0)
    foreach(dir IN LISTS seeds)
      file(GLOB_RECURSE files ${dir}/*)
      foreach(f IN LISTS files)
        file(SIZE ${f} n)
        if(n GREATER largest)
          set(largest ${n})
        endif()
      endforeach()
    endforeach()
    math(EXPR F_MAX_LEN "${largest} * 2")
    if(F_MAX_LEN LESS 4096)
      set(F_MAX_LEN 4096)
    endif()
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus/${F_NAME})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} -max_total_time=${AGENT_FUZZ_SECONDS} -max_len=${F_MAX_LEN}
    -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# Adds every immediate sub-folder of the current source folder that has a
# CMakeLists.txt (module children and the module's tests/).
macro(agent_add_subdirs)
  file(GLOB _agent_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _agent_children)
  foreach(_child IN LISTS _agent_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt
       AND NOT _child IN_LIST AGENT_SKIP_DIRS)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# agent_only_for_tests(<target>): sanitizer builds make the executable only when
# a test that runs there needs it (its add_dependencies pulls it in).
function(agent_only_for_tests target)
  if(NOT AGENT_SANITIZE STREQUAL "")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# agent_variant(NAME <exe> [RUN_MODE m] [CONTROLLER_URL u] [EXTRA_CA_BUNDLE f] [SENTRY_DSN d]
#               [CERT_PIN p] [BENCHMARK_PRESET b] [PORTAL_URL u] [DEBUG_BUILD ON|OFF]
#               [WORKER_TIMEOUT_S s] [IMAGE_REGISTRY h] [MEMTEST_TIMEOUT_S_PER_GIB s]
#               [HF_HUB_URL u] [SERVING_CLIENT_REPO r] [SERVING_CLIENT_REVISION v]
#               [DCGM_PHASE_TIMEOUT_S s] [CUDA_MEMTEST_REPO r] [CUDA_MEMTEST_REVISION c]
#               [INFERENCE_STALL_TIMEOUT_S s] [NGC_REGISTRY h] [NIM_READY_TIMEOUT_S s]
#               [INFERENCE_SERVER_PORT p] [NIM_HOST_PORT p] [RESULTS_IN_SHM ON|OFF] [NIM_NETWORK n]
#               [ROCM_DIR d])
# Another `agent` executable with some build settings changed, for integration
# tests (a scripted run mode, a test controller with its own CA, ...). The
# settings object is linked into the executable itself, so it takes the place
# of the default one in agent_config.
function(agent_variant)
  set(keys RUN_MODE CONTROLLER_URL EXTRA_CA_BUNDLE SENTRY_DSN CERT_PIN BENCHMARK_PRESET PORTAL_URL DEBUG_BUILD
           WORKER_TIMEOUT_S IMAGE_REGISTRY MEMTEST_TIMEOUT_S_PER_GIB HF_HUB_URL
           SERVING_CLIENT_REPO SERVING_CLIENT_REVISION DCGM_PHASE_TIMEOUT_S CUDA_MEMTEST_REPO
           CUDA_MEMTEST_REVISION INFERENCE_STALL_TIMEOUT_S NGC_REGISTRY NIM_READY_TIMEOUT_S
           INFERENCE_SERVER_PORT NIM_HOST_PORT RESULTS_IN_SHM NIM_NETWORK ROCM_DIR
           NEMO_REPO NEMO_REVISION MEGATRON_REPO MEGATRON_REVISION HF_TOKEN_PAGE)
  cmake_parse_arguments(V "" "NAME;${keys}" "" ${ARGN})
  foreach(k IN LISTS keys)
    if(DEFINED V_${k})
      set(AGENT_${k} "${V_${k}}")
    endif()
  endforeach()
  agent_configure_build_settings(${PROJECT_BINARY_DIR}/generated/config/settings_${V_NAME}.cpp)
  # main.cpp and wiring.cpp are compiled once (agent_main_objects) for all of them.
  add_executable(${V_NAME} ${PROJECT_BINARY_DIR}/generated/config/settings_${V_NAME}.cpp)
  target_link_libraries(${V_NAME} PRIVATE agent_main_objects agent_exe_deps)
  agent_static_runtime(${V_NAME})
  agent_only_for_tests(${V_NAME})
endfunction()

# Writes the build settings source for the current values of the AGENT_* variables.
function(agent_configure_build_settings output)
  if(AGENT_RUN_MODE STREQUAL "prod")
    # Nothing in a production build can be redirected to another trust anchor.
    set(AGENT_EXTRA_CA_BUNDLE_EFFECTIVE "")
    set(AGENT_INFERENCE_STALL_TIMEOUT_S_EFFECTIVE 0)
    set(AGENT_NIM_READY_TIMEOUT_S_EFFECTIVE 0)
    set(AGENT_INFERENCE_SERVER_PORT_EFFECTIVE 0)
    set(AGENT_NIM_HOST_PORT_EFFECTIVE 0)
    set(AGENT_RESULTS_IN_SHM_EFFECTIVE ON)
    set(AGENT_NIM_NETWORK_EFFECTIVE "")
    set(AGENT_ROCM_DIR_EFFECTIVE "/opt/rocm")
  else()
    set(AGENT_EXTRA_CA_BUNDLE_EFFECTIVE "${AGENT_EXTRA_CA_BUNDLE}")
    set(AGENT_INFERENCE_STALL_TIMEOUT_S_EFFECTIVE "${AGENT_INFERENCE_STALL_TIMEOUT_S}")
    set(AGENT_NIM_READY_TIMEOUT_S_EFFECTIVE "${AGENT_NIM_READY_TIMEOUT_S}")
    set(AGENT_INFERENCE_SERVER_PORT_EFFECTIVE "${AGENT_INFERENCE_SERVER_PORT}")
    set(AGENT_NIM_HOST_PORT_EFFECTIVE "${AGENT_NIM_HOST_PORT}")
    set(AGENT_RESULTS_IN_SHM_EFFECTIVE "${AGENT_RESULTS_IN_SHM}")
    set(AGENT_NIM_NETWORK_EFFECTIVE "${AGENT_NIM_NETWORK}")
    if(AGENT_ROCM_DIR STREQUAL "")
      set(AGENT_ROCM_DIR_EFFECTIVE "/opt/rocm")
    else()
      set(AGENT_ROCM_DIR_EFFECTIVE "${AGENT_ROCM_DIR}")
    endif()
  endif()
  if(AGENT_RESULTS_IN_SHM_EFFECTIVE)
    set(AGENT_RESULTS_IN_SHM_BOOL true)
  else()
    set(AGENT_RESULTS_IN_SHM_BOOL false)
  endif()
  if(AGENT_DEBUG_BUILD)
    set(AGENT_DEBUG_BUILD_BOOL true)
  else()
    set(AGENT_DEBUG_BUILD_BOOL false)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/src/config/build_settings.cpp.in ${output} @ONLY)
endfunction()
