#!/usr/bin/env bash
# bench/kestrun/run.sh <build dir>
set -euo pipefail
build=${1:?build dir}
"$build/bench/kestrun/bench_kestrun" merge 5
"$build/bench/kestrun/bench_kestrun" run "$build/tests/integration/kestrun/agent_kestrun_e2e" 8 0
root=$(cd "$(dirname "$0")/../.." && pwd)
/usr/bin/python3 "$root/bench/kestrun/transfer_wall.py" 933db18 8 4
