#!/usr/bin/env bash
# Runs GenAI-Perf against the NIM server for every concurrency of
# NIM_BENCHMARK_CONCURRENCY_RANGE with every use case of NIM_BENCHMARK_USE_CASES
# ("<name>:<isl>/<osl>"). Each run writes its artifacts into
# <results path>/<model>_<gpus>_<concurrency>_<use case>_<isl>_<osl>_<timestamp>.
set -e
set -o pipefail

timestamp=$(date +%s)
url="${NIM_BENCHMARK_URL:-http://127.0.0.1:8000}"
results="${NIM_BENCHMARK_RESULTS_PATH:-./results}"
multiplier="${NIM_BENCHMARK_total_request_multiplier:-5}"
min_requests="${NIM_BENCHMARK_MIN_REQUESTS:-20}"

number() {
  case "$2" in
    '' | *[!0-9]*)
      echo "ERROR: $1 is not a whole number: '$2'" >&2
      exit 1
      ;;
  esac
}
number NIM_BENCHMARK_total_request_multiplier "$multiplier"
number NIM_BENCHMARK_MIN_REQUESTS "$min_requests"
number NIM_BENCHMARK_NUM_GPUS "$NIM_BENCHMARK_NUM_GPUS"

for concurrency in ${NIM_BENCHMARK_CONCURRENCY_RANGE}; do
  number concurrency "$concurrency"
  for use_case in ${NIM_BENCHMARK_USE_CASES}; do
    name="${use_case%%:*}"
    lengths="${use_case#*:}"
    isl="${lengths%%/*}"
    osl="${lengths#*/}"
    number "input sequence length of $use_case" "$isl"
    number "output sequence length of $use_case" "$osl"
    echo "Concurrency: ${concurrency}, use case: ${name}, ISL: ${isl}, OSL: ${osl}"
    export_name="${NIM_BENCHMARK_MODEL_NAME_cleaned}_${NIM_BENCHMARK_NUM_GPUS}_${concurrency}_${name}_${isl}_${osl}_${timestamp}"
    total=$((10#$multiplier * 10#$concurrency))
    if [ "$total" -lt "$((10#$min_requests))" ]; then
      total=$((10#$min_requests))
    fi
    if ! genai-perf profile \
      -m "$NIM_BENCHMARK_MODEL_NAME" \
      --endpoint-type chat \
      --service-kind openai \
      --streaming \
      -u "$url" \
      --num-prompts "$total" \
      --synthetic-input-tokens-mean "$isl" \
      --synthetic-input-tokens-stddev 0 \
      --concurrency "$concurrency" \
      --output-tokens-mean "$osl" \
      --extra-inputs "max_tokens:${osl}" \
      --extra-inputs "min_tokens:${osl}" \
      --extra-inputs ignore_eos:true \
      --artifact-dir "${results}/${export_name}" \
      --tokenizer "$NIM_BENCHMARK_MODEL_TOKENIZER" \
      -- \
      -v \
      "--max-threads=${concurrency}" \
      --request-count "$total"; then
      echo "ERROR: genai-perf profile failed for ${use_case} at concurrency ${concurrency}" >&2
      exit 1
    fi
  done
done
echo "Finished Benchmarking"
