#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the developer build with all unit, integration and Python tests;
#   2. the same tests under AddressSanitizer + UBSan;
#   3. the threaded tests under ThreadSanitizer;
#   4. a short run of every libFuzzer harness.
# AGENT_TEST_BUDGET_MIN (default 75) bounds the whole run: a later stage that
# could not finish inside it is skipped, and says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
budget=$(( ${AGENT_TEST_BUDGET_MIN:-75} * 60 ))
"$root/scripts/deps.sh"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
ccache --max-size=10G >/dev/null 2>&1 || true
jobs=$(nproc)
skipped=()

# stage <name> <minutes it needs at most>: true when there is time left for it.
stage() {
  local elapsed=$(( $(date +%s) - start ))
  if (( elapsed + $2 * 60 > budget )); then
    echo "== $1: SKIPPED, $(( elapsed / 60 )) min spent of a ${AGENT_TEST_BUDGET_MIN:-75} min budget"
    skipped+=("$1")
    return 1
  fi
  echo "== $1 (after $(( elapsed / 60 )) min)"
}

stage "developer build and every test" 0
scripts/build.sh dev
ctest --test-dir build/dev -j"$jobs" --output-on-failure -LE fuzz

if stage "AddressSanitizer + UBSan" 35; then
  scripts/build.sh asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -j"$jobs" --output-on-failure -LE 'fuzz|slow|nosan'
fi

if stage "ThreadSanitizer (threaded parts)" 20; then
  scripts/build.sh tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan -j"$jobs" --output-on-failure -L threaded -LE 'fuzz|slow|nosan'
fi

if stage "libFuzzer smoke runs" 15; then
  scripts/build.sh fuzz fuzzers
  ctest --test-dir build/fuzz -j"$jobs" --output-on-failure -L fuzz
fi

if (( ${#skipped[@]} > 0 )); then
  echo "Stages skipped for time: ${skipped[*]}"
fi
echo "All run stages passed in $(( ($(date +%s) - start) / 60 )) min."
