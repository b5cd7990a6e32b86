#!/usr/bin/env bash
# Installs what is missing, builds the agent, and runs the quick benchmark on a
# simulated host of 2 GPUs against the local fake controller; the results page
# follows the progress view.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset dev >/dev/null
exec tests/fakes/simhost/run_demo.sh "$root/build/dev"
