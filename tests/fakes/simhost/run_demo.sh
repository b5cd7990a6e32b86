#!/usr/bin/env bash
# The quick benchmark end to end on this machine, without a GPU or a network:
# a simulated host of 2 GPUs (fake nvidia-smi, simulated torch/pynvml), the
# agent's demo build ("test_api" mode, short thermal preset) and the local fake
# controller over HTTPS, whose task summary is built from what the agent
# submitted. The agent's results page follows its progress view.
#
#   tests/fakes/simhost/run_demo.sh [BUILD_DIR] [HOST_DESCRIPTION.json]
#
# BUILD_DIR defaults to build/dev (configured with the dev preset when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/dev}
host_desc=$(realpath "${2:-$root/tests/fakes/simhost/hosts/demo-2xH100.json}")
py=/usr/bin/python3

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset dev -B "$build" >/dev/null
fi
build=$(cd "$build" && pwd)
cmake --build "$build" --target agent_kestrun_demo -j"${JOBS:-2}"
exe="$build/tests/integration/kestrun/agent_kestrun_demo"
port=$(cat "$build/tests/integration/kestrun/port.txt")
ca="$build/tests/integration/kestrun/demo-ca"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-demo-XXXXXX")
controller_pid=""
cleanup() {
  if [ -n "$controller_pid" ]; then
    kill "$controller_pid" 2>/dev/null || true
    wait "$controller_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$py" "$root/tests/fakes/tls/certs.py" "$work/chain" --ca-dir "$ca" >/dev/null
"$py" "$root/tests/fakes/simhost/make_host.py" "$host_desc" "$work/host" >/dev/null
cat > "$work/script.json" <<'JSON'
{
  "anonymous_job": {"id": 1001, "token": "demo-anonymous-token"},
  "job": {"id": "1001", "name": "Quick benchmark demo", "state": "running", "node_count": 1,
          "benchmarks": ["kestrun"], "benchmark_sequence": [{"benchmark_id": "kestrun", "config": null}]},
  "task": {"task_id": "2001", "job_id": "1001"},
  "actions": [
    {"next_action": "run_inventory", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}},
    {"next_action": "run_benchmark", "action_args": [], "benchmark_id": "kestrun", "keyword_args": {}}
  ]
}
JSON

"$py" "$root/tests/fakes/controller/fake_controller.py" --script "$work/script.json" \
  --record "$work/record.json" --port "$port" \
  --cert "$work/chain/server.pem" --key "$work/chain/server.key" \
  --summary-hook "$root/tests/fakes/simhost/kestrun_summary.py:build" > "$work/controller.out" 2>&1 &
controller_pid=$!
for _ in $(seq 1 100); do
  grep -q '^READY' "$work/controller.out" 2>/dev/null && break
  kill -0 "$controller_pid" 2>/dev/null || { cat "$work/controller.out" >&2; exit 1; }
  sleep 0.1
done
grep -q '^READY' "$work/controller.out" || { echo "fake controller did not start" >&2; exit 1; }

mkdir -p "$work/tmp"
cd "$work"
status=0
env -u CUDA_VISIBLE_DEVICES -u LD_PRELOAD PATH="$work/host/bin:$PATH" HOME="$work/host/home" \
  LD_LIBRARY_PATH="$work/host/lib" TMPDIR="$work/tmp" "$exe" benchmark || status=$?
# What the agent submitted says which action failed and why (the agent exits 1
# after a failed action); a run whose record falls short fails even when the
# agent's status is 0.
checked=0
"$py" "$root/tests/fakes/simhost/check_demo.py" "$work/record.json" run_inventory run_benchmark || checked=$?
if [ "$status" -ne 0 ]; then
  echo "demo failed: the agent exited with status $status" >&2
  exit "$status"
fi
exit "$checked"
