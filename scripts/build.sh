#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh <preset> [-D<VAR>=<value>...] [targets...]
# The -D settings are passed to the configure step (and stay in the build's cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-dev}
shift || true
settings=()
while [ $# -gt 0 ] && [[ $1 == -D* ]]; do
  settings+=("$1")
  shift
done
cd "$root"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake --preset "$preset" "${settings[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "build/$preset" -j"$(nproc)" --target "$@"
else
  cmake --build "build/$preset" -j"$(nproc)"
fi
