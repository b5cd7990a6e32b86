#!/bin/bash
# README command 1 (scripts/demo.sh ends in run_demo.sh) must end with a
# non-zero status and say why whenever the quick benchmark fails, and with 0
# when it succeeds.
#
#   demo_exit_test.sh BUILD_DIR REPOSITORY_ROOT
set -u
build=${1:?build dir}
root=${2:?repository root}
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-exit-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# case name | host description | expected status (0 or "nonzero") | text expected in the output
run_case() {
  local name=$1 desc=$2 want=$3 text=$4
  printf '%s\n' "$desc" > "$work/$name.json"
  local out rc=0
  out=$(bash "$root/tests/fakes/simhost/run_demo.sh" "$build" "$work/$name.json" 2>&1) || rc=$?
  local ok=1
  if [ "$want" = 0 ] && [ "$rc" -ne 0 ]; then ok=0; fi
  if [ "$want" = nonzero ] && [ "$rc" -eq 0 ]; then ok=0; fi
  if ! grep -qF -- "$text" <<<"$out"; then ok=0; fi
  if [ "$ok" = 1 ]; then
    echo "ok: $name (status $rc)"
  else
    echo "FAILED: $name: status $rc, expected $want and the text: $text"
    echo "---- output (last 40 lines) ----"
    tail -n 40 <<<"$out"
    failures=$((failures + 1))
  fi
}

# A driver that sees no GPU: nvidia-smi says "No devices were found", and the
# agent refuses to start.
run_case no-gpus '{"vendor": "nvidia", "gpu_count": 0}' nonzero \
  "No GPU detected (CPU-Only)"
# The benchmark action itself fails: the only GPU's worker dies.
run_case worker-fails '{"vendor": "nvidia", "gpu_count": 1, "faults": {"workers": {"0": {"stderr": "CUDA error: an illegal memory access was encountered\n", "exit": 1}}}}' nonzero \
  "demo failed: kestrun action run_benchmark failed: benchmark execution failed: benchmark failed on GPUs [0] of 1 total"
run_case two-gpus '{"vendor": "nvidia", "gpu_count": 2, "gpu": {"name": "NVIDIA H100 80GB HBM3"}}' 0 \
  "NVIDIA H100 80GB HBM3"

exit $((failures > 0))
