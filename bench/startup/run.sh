#!/usr/bin/env bash
# bench/startup/run.sh <build dir>
set -euo pipefail
build=${1:?build dir}
"$build/bench/startup/bench_startup" "$build/src/app/agent" 50
