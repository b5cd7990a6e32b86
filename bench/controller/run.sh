#!/usr/bin/env bash
# bench/controller/run.sh <build dir> [actions]
set -euo pipefail
build=${1:?build dir}
"$build/bench/controller/bench_controller" "${2:-2000}"
