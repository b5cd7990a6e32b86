#!/usr/bin/env bash
# bench/inventory/run.sh <build dir>
set -euo pipefail
build=${1:?build dir}
"$build/bench/inventory/bench_inventory" dump 20
"$build/bench/inventory/bench_inventory" scale 7
"$build/bench/inventory/bench_inventory" disk 3
