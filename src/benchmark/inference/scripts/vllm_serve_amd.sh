#!/usr/bin/env bash
# One inference benchmark run on AMD GPUs: start the vLLM server with the ROCm
# settings of the GPU family and firmware, wait until it is healthy, install
# the client's dependencies and run the serving benchmark client against it.
# Each phase is bracketed by marker lines on standard output.
set -euo pipefail
source "$(dirname "$0")/benchmark_lib.sh"

begin_run

phase_marker env_setup start
if [ -z "${GPU_FAMILY:-}" ]; then
  if ! command -v rocm-smi >/dev/null 2>&1; then
    echo "rocm-smi not found: set GPU_FAMILY to one of mi300x, mi325x, mi355x" >&2
    exit 1
  fi
  product=$(rocm-smi --showproductname | grep -i card | head -n 1 || true)
  case "$product" in
    *MI300X*) GPU_FAMILY=mi300x ;;
    *MI325X*) GPU_FAMILY=mi325x ;;
    *MI355X*) GPU_FAMILY=mi355x ;;
    *)
      echo "Warning: unrecognised GPU '${product}', using the mi300x settings" >&2
      GPU_FAMILY=mi300x
      ;;
  esac
fi

mec=""
if command -v rocm-smi >/dev/null 2>&1; then
  mec=$(rocm-smi --showfw 2>/dev/null | awk '/MEC/ && !/MEC2/ { print $NF; exit }' || true)
fi
if ! [[ "$mec" =~ ^[0-9]+$ ]] || [ "$mec" -lt 177 ]; then
  export HSA_NO_SCRATCH_RECLAIM=1
fi
if [ -n "${ROCR_VISIBLE_DEVICES:-}" ]; then
  export HIP_VISIBLE_DEVICES="$ROCR_VISIBLE_DEVICES"
fi
export VLLM_ROCM_USE_AITER=1
export VLLM_ROCM_USE_AITER_UNIFIED_ATTENTION=1
export VLLM_ROCM_USE_AITER_MHA=0
export VLLM_ROCM_QUICK_REDUCE_QUANTIZATION=INT4

MODEL_LEN=$(max_model_len "$ISL" "$OSL" "$RANDOM_RANGE_RATIO")
echo "GPU family: ${GPU_FAMILY}, MEC firmware: ${mec:-unknown}, max model length: ${MODEL_LEN}" >&2
phase_marker env_setup end

phase_marker server_starting start
SERVER_LOG="$WORK_DIR/server.log"
vllm serve "$MODEL" \
  --host 0.0.0.0 \
  --port "$PORT" \
  --tensor-parallel-size "$TP" \
  --gpu-memory-utilization 0.95 \
  --max-model-len "$MODEL_LEN" \
  --compilation-config '{"cudagraph_mode": "FULL_AND_PIECEWISE"}' \
  --block-size=64 \
  --no-enable-prefix-caching \
  --disable-log-requests >"$SERVER_LOG" 2>&1 &
SERVER_PID=$!
wait_for_server_ready --port "$PORT" --server-log "$SERVER_LOG" --server-pid "$SERVER_PID"
phase_marker server_starting end

phase_marker dep_install start
pip install -q datasets==3.2.0 pandas==2.2.3
phase_marker dep_install end

phase_marker benchmark_running start
run_benchmark_serving \
  --model "$MODEL" \
  --port "$PORT" \
  --backend vllm \
  --input-len "$ISL" \
  --output-len "$OSL" \
  --random-range-ratio "$RANDOM_RANGE_RATIO" \
  --num-prompts "$NUM_PROMPTS" \
  --max-concurrency "$CONC" \
  --result-filename "$RESULT_FILENAME" \
  --result-dir "$RESULT_DIR"
phase_marker benchmark_running end
