#!/usr/bin/env bash
# bench/inference/run.sh <build dir> [minutes]
set -euo pipefail
build=${1:?build dir}
"$build/bench/inference/bench_inference_watch" "${2:-2}"
"$build/bench/inference/bench_inference_start" "${2:-3}"
