#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Every stage always
# runs, and any failure (a test, a sanitizer finding, a fuzzer crash) fails
# the whole script:
#   1. the developer build, with every test not labelled `slow`;
#   2. every test under AddressSanitizer + UBSan, the `slow` ones included: the
#      long runs of the simulated host and of the whole executable, and the
#      container engine's end-to-end runs. Those spend their time in the
#      simulated tools and the engine, not in the agent, so they run once, in
#      the build that checks the agent most;
#   3. the threaded tests, the simulated host's included, under ThreadSanitizer;
#   4. every libFuzzer harness over its seed corpus, then a short fuzzing run.
# Each stage's wall and CPU time (user+sys) is printed, for its build and its
# tests apart; the table at the end sums them up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
"$root/scripts/deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
ccache --max-size=10G >/dev/null 2>&1 || true
jobs=$(nproc)
# The developer and ASan tests spend most of their time waiting (on the
# container engine, on simulated tools' pauses, on child processes): one test
# more than there are cores keeps the cores busy.
test_jobs=$((jobs + 1))

# Sanitizer findings are fatal everywhere, with a stack to read.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1

timings=()
# timed <label> <command...>: runs the command, prints and records its wall
# and CPU time. A failing command ends the script (set -e) after the report.
timed() {
  local label=$1 t0 rc=0 out
  shift
  out=$(mktemp)
  t0=$(date +%s)
  /usr/bin/time -f '%e %U %S' -o "$out" "$@" || rc=$?
  local wall user sys
  read -r wall user sys < <(tail -n 1 "$out")
  rm -f "$out"
  local line
  line=$(awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%-12s wall %6.0f s   cpu %6.0f s (user %.0f + sys %.0f)", l, w, u + s, u, s }')
  echo "== $line"
  timings+=("$line")
  if (( rc != 0 )); then
    echo "== $label FAILED (exit $rc) after $(( ($(date +%s) - start) / 60 )) min"
    printf '%s\n' "${timings[@]}"
    exit "$rc"
  fi
}

echo "== developer build and every quick test"
# The slow tests run in the sanitizer stage only: this build leaves them out.
# Line tables are all the debug information a failure here needs, and full
# debug information costs a quarter of the optimised build's compile time
# (-g changes no generated code).
timed "dev build" scripts/build.sh dev -DAGENT_SLOW_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
timed "dev tests" ctest --test-dir build/dev -j"$test_jobs" --output-on-failure --no-tests=error -LE 'fuzz|slow'

echo "== AddressSanitizer + UBSan: every test"
timed "asan build" scripts/build.sh asan
timed "asan tests" ctest --test-dir build/asan -j"$test_jobs" --output-on-failure --no-tests=error -LE fuzz

echo "== ThreadSanitizer: the threaded tests"
timed "tsan build" scripts/build.sh tsan
timed "tsan tests" ctest --test-dir build/tsan -j"$jobs" --output-on-failure --no-tests=error -L threaded -LE fuzz

echo "== libFuzzer: every harness over its corpus, then fuzzing"
timed "fuzz build" scripts/build.sh fuzz fuzzers
timed "fuzz runs" ctest --test-dir build/fuzz -j"$jobs" --output-on-failure --no-tests=error -L fuzz

echo "== timings"
printf '%s\n' "${timings[@]}"
echo "All stages passed in $(( ($(date +%s) - start) / 60 )) min."
