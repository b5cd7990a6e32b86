#!/usr/bin/env bash
# bench/containers/run.sh <build dir>
set -euo pipefail
build=${1:?build dir}
"$build/bench/containers/bench_containers"
