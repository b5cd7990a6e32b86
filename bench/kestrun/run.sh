#!/usr/bin/env bash
# bench/kestrun/run.sh <build dir>
set -euo pipefail
build=${1:?build dir}
"$build/bench/kestrun/bench_kestrun" merge 5
"$build/bench/kestrun/bench_kestrun" cpu 120 8
root=$(cd "$(dirname "$0")/../.." && pwd)
PYTHONPATH="$root/tests/fakes/gpusim" python3 "$root/bench/kestrun/window_cost.py" 30 8
