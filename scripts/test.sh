#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Every stage always
# runs, and any failure (a test, a sanitizer finding, a fuzzer crash) fails
# the whole script:
#   1. the developer build: the agent, its benchmarks and the header check,
#      optimised, warnings as errors, and the tests that are not GoogleTest
#      executables (the terminal in tmux, the Python scripts' own tests, the
#      checks of the repository and of this build's objects);
#   2. every GoogleTest executable under AddressSanitizer + UBSan, the `slow`
#      ones included (the long runs of the simulated host and of the whole
#      executable, and the container engine's end-to-end runs). They compile
#      and run once, in the build that checks the agent most: on two cores a
#      second, plain run of them cost a tenth of the whole script;
#   3. the threaded tests, the simulated host's included, under ThreadSanitizer;
#   4. every libFuzzer harness over its seed corpus, then a short fuzzing run;
#   5. the release build and its checks (label "release": its dependencies,
#      its Debian package, the demo on an executable linked like it).
# They run in the order 1, 3, 2, with 5 and then 4 beside 2: each build after the first runs beside the
# previous stage's tests at the lowest CPU priority, and the fuzz harnesses are
# built and run beside the ASan tests, the longest stage, which mostly waits.
# Each stage's wall and CPU time (user+sys) is printed, for its build and its
# tests apart; the table at the end lists them (stages side by side add up to
# more than the whole).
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

# beside <function>: runs a function of timed steps in the background, at the
# lowest CPU priority, with its output kept apart; `rejoin` waits for it, then
# prints its output and records its timings. A test stage mostly waits (on the
# container engine, on simulated tools' pauses, on child processes), so the
# next stage's build goes on beside it on the cores it leaves idle, and yields
# them to the tests whenever they want them.
bg_pid="" bg_log=""
set -m  # a background stage is a process group of its own, ended with the script
trap 'if [ -n "$bg_pid" ]; then kill -- -"$bg_pid" 2>/dev/null || true; fi' EXIT
beside() {
  bg_log=$(mktemp)
  ( "$@" ) >"$bg_log" 2>&1 &
  bg_pid=$!
}
rejoin() {
  local rc=0 line
  wait "$bg_pid" || rc=$?
  bg_pid=""
  cat "$bg_log"
  while IFS= read -r line; do timings+=("${line#== }"); done < <(grep -E '^== .* wall +[0-9]+ s' "$bg_log" || true)
  rm -f "$bg_log"
  if (( rc != 0 )); then
    echo "== a background stage FAILED (exit $rc) after $(( ($(date +%s) - start) / 60 )) min"
    printf '%s\n' "${timings[@]}"
    exit "$rc"
  fi
}

tsan_build() { timed "tsan build" nice -n 19 scripts/build.sh tsan; }
asan_build() { timed "asan build" nice -n 19 scripts/build.sh asan; }
# The harnesses fuzz for seconds here, where coverage counts and speed hardly
# does: at -O0 they compile in 60 % of the time of the preset's -O1. Fuzzing
# runs for a set time, so beside the ASan tests it only tries fewer inputs;
# every seed still runs.
fuzz_build_and_runs() {
  timed "fuzz build" nice -n 19 scripts/build.sh fuzz \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only" fuzzers
  timed "fuzz runs" nice -n 19 ctest --test-dir build/fuzz -j"$jobs" --output-on-failure --no-tests=error -L fuzz
}
# The release build, as operators get it (static runtime, no tests), and its own
# checks: what the executable needs from the machine, the Debian package, the
# demo's quick benchmark on an executable linked the same way. Cheap beside the
# ASan tests: about 200 s of CPU from an empty compiler cache, seconds from a
# warm one; the demo's runs mostly wait.
release_build_and_checks() {
  timed "release build" nice -n 19 scripts/build.sh release
  timed "release tests" nice -n 19 ctest --test-dir build/release -j"$jobs" --output-on-failure --no-tests=error -L release
}
release_then_fuzz() {
  release_build_and_checks
  fuzz_build_and_runs
}

echo "== developer build and the tests only it runs; beside them the ThreadSanitizer build"
# The GoogleTest executables run in the sanitizer stages only: this build leaves
# them out. Line tables are all the debug information a failure here needs,
# and full debug information costs a quarter of the optimised build's compile
# time (-g changes no generated code).
timed "dev build" scripts/build.sh dev -DAGENT_TEST_EXECUTABLES=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
beside tsan_build
timed "dev tests" ctest --test-dir build/dev -j"$test_jobs" --output-on-failure --no-tests=error -LE 'fuzz|slow'
rejoin

echo "== ThreadSanitizer: the threaded tests; beside them the ASan build"
beside asan_build
timed "tsan tests" ctest --test-dir build/tsan -j"$jobs" --output-on-failure --no-tests=error -L threaded -LE fuzz
rejoin

echo "== AddressSanitizer + UBSan: every GoogleTest executable; beside them the release build with its checks, then every libFuzzer harness, built, over its corpus, then fuzzing"
beside release_then_fuzz
timed "asan tests" ctest --test-dir build/asan -j"$test_jobs" --output-on-failure --no-tests=error -LE fuzz
rejoin

echo "== timings"
printf '%s\n' "${timings[@]}"
echo "All stages passed in $(( ($(date +%s) - start) / 60 )) min."
