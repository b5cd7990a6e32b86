#!/usr/bin/env bash
# bench/vettrix/run.sh <build dir>
set -euo pipefail
build=${1:?build dir}
"$build/bench/vettrix/bench_vettrix" parse 5
