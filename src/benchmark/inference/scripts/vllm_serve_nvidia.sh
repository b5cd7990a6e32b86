#!/usr/bin/env bash
# One inference benchmark run on NVIDIA GPUs: start the vLLM server with the
# settings of the GPU family, wait until it is healthy, install the client's
# dependencies and run the serving benchmark client against it. Each phase is
# bracketed by marker lines on standard output.
set -euo pipefail
source "$(dirname "$0")/benchmark_lib.sh"

begin_run

phase_marker env_setup start
if [ -z "${GPU_FAMILY:-}" ]; then
  if ! command -v nvidia-smi >/dev/null 2>&1; then
    echo "nvidia-smi not found: set GPU_FAMILY to one of a100, h100, h200, b200" >&2
    exit 1
  fi
  gpu_name=$(nvidia-smi --query-gpu=name --format=csv,noheader | head -n 1)
  case "$gpu_name" in
    *A100*) GPU_FAMILY=a100 ;;
    *H100*) GPU_FAMILY=h100 ;;
    *H200*) GPU_FAMILY=h200 ;;
    *B200*) GPU_FAMILY=b200 ;;
    *)
      echo "Warning: unrecognised GPU '${gpu_name}', using the a100 settings" >&2
      GPU_FAMILY=a100
      ;;
  esac
fi

MAX_SEQS=$CONC
case "$GPU_FAMILY" in
  a100)
    export TORCH_CUDA_ARCH_LIST=${TORCH_CUDA_ARCH_LIST:-8.0}
    export VLLM_MXFP4_USE_MARLIN=1
    ;;
  h100 | h200)
    export TORCH_CUDA_ARCH_LIST=${TORCH_CUDA_ARCH_LIST:-9.0}
    export VLLM_MXFP4_USE_MARLIN=1
    ;;
  b200)
    export TORCH_CUDA_ARCH_LIST=${TORCH_CUDA_ARCH_LIST:-10.0}
    export VLLM_USE_FLASHINFER_MOE_MXFP4_MXFP8=1
    MAX_SEQS=512
    ;;
  *)
    echo "Warning: unknown GPU family '${GPU_FAMILY}', using the a100 settings" >&2
    GPU_FAMILY=a100
    export TORCH_CUDA_ARCH_LIST=${TORCH_CUDA_ARCH_LIST:-8.0}
    export VLLM_MXFP4_USE_MARLIN=1
    ;;
esac

MODEL_LEN=$(max_model_len "$ISL" "$OSL" "$RANDOM_RANGE_RATIO")
CONFIG_FILE="$WORK_DIR/vllm_config.yaml"
{
  echo "async-scheduling: true"
  echo "no-enable-prefix-caching: true"
  echo "max-cudagraph-capture-size: 2048"
  echo "max-num-batched-tokens: 8192"
  echo "max-model-len: ${MODEL_LEN}"
  if [ "$GPU_FAMILY" = b200 ]; then
    echo "kv-cache-dtype: fp8"
    echo "compilation-config: '{\"pass_config\": {\"fuse_allreduce_rms\": true, \"eliminate_noops\": true}}'"
  fi
} >"$CONFIG_FILE"

# The share of GPU 0's memory the server may take: all but the 3072 MiB reserve.
total_mib=$(nvidia-smi --query-gpu=memory.total --format=csv,noheader,nounits -i 0 2>/dev/null | head -n 1 | tr -dc '0-9' || true)
if [ -n "$total_mib" ] && [ "$total_mib" -gt 3072 ]; then
  GPU_MEM_UTIL=$(awk -v t="$total_mib" 'BEGIN { printf "%.4f", (t - 3072) / t }')
else
  echo "Warning: cannot read GPU 0's memory size, using a memory share of 0.9000" >&2
  GPU_MEM_UTIL=0.9000
fi
echo "GPU family: ${GPU_FAMILY}, max model length: ${MODEL_LEN}, max sequences: ${MAX_SEQS}, memory share: ${GPU_MEM_UTIL}" >&2
phase_marker env_setup end

phase_marker server_starting start
SERVER_LOG="$WORK_DIR/server.log"
vllm serve "$MODEL" \
  --host 0.0.0.0 \
  --port "$PORT" \
  --config "$CONFIG_FILE" \
  --gpu-memory-utilization "$GPU_MEM_UTIL" \
  --tensor-parallel-size "$TP" \
  --max-num-seqs "$MAX_SEQS" >"$SERVER_LOG" 2>&1 &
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
