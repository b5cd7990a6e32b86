#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh <preset> [targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-dev}
shift || true
cd "$root"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "build/$preset" -j"$(nproc)" --target "$@"
else
  cmake --build "build/$preset" -j"$(nproc)"
fi
