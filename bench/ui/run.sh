#!/usr/bin/env bash
# bench/ui/run.sh <build dir>: CPU cost of the step view beside plain output.
set -euo pipefail
build=${1:?build dir}
/usr/bin/python3 "$(dirname "$0")/bench_ui.py" "$build/tests/integration/ui/ui_demo" 20
