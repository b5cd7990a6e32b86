#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the developer build with all unit, integration and Python tests;
#   2. the same tests under AddressSanitizer + UBSan;
#   3. the threaded tests under ThreadSanitizer;
#   4. a short run of every libFuzzer harness.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh"
for s in "$root"/scripts/setup.d/*.sh; do
  [ -e "$s" ] && bash "$s"
done
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so clones in other folders share the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
ccache --max-size=5G >/dev/null 2>&1 || true
jobs=$(nproc)

echo "== developer build"
scripts/build.sh dev
ctest --test-dir build/dev -j"$jobs" --output-on-failure -LE fuzz

echo "== AddressSanitizer + UBSan"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j"$jobs" --output-on-failure -LE 'fuzz|slow|nosan'

echo "== ThreadSanitizer (threaded parts)"
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j"$jobs" --output-on-failure -L threaded -LE 'fuzz|slow|nosan'

echo "== libFuzzer smoke runs"
scripts/build.sh fuzz fuzzers
ctest --test-dir build/fuzz -j"$jobs" --output-on-failure -L fuzz
