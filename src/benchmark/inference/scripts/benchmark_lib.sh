# Shell functions shared by the serving scripts (sourced, not run).
#
# Standard output carries the phase markers, the serving client's own output
# and, while the server starts, a waiting notice every 30 s when the server's
# log has grown since the previous one (a model download, weights loading):
# the agent's stall watch reads standard output only, so a server that works
# through a long start is seen working, and one whose log has gone silent is
# not. The server's log itself and the notices of a silent server go to
# standard error.

# The serving benchmark client: a Git repository holding
# benchmarks/benchmark_serving.py, fetched at a fixed revision.
SERVING_CLIENT_REPO='@SERVING_CLIENT_REPO@'
SERVING_CLIENT_REVISION='@SERVING_CLIENT_REVISION@'

# check_env_vars NAME... : exits 1 listing every named variable that is empty.
check_env_vars() {
  local missing=() name
  for name in "$@"; do
    if [ -z "${!name:-}" ]; then
      missing+=("$name")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Error: The following required environment variables are not set:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
  fi
}

# require_uint NAME... : exits 1 unless every named variable is a plain decimal
# number (they reach arithmetic and command lines).
require_uint() {
  local name
  for name in "$@"; do
    if ! [[ "${!name}" =~ ^[0-9]{1,9}$ ]]; then
      echo "Error: $name must be a whole number, got: ${!name}" >&2
      exit 1
    fi
  done
}

# begin_run : checks the run's settings and fills in their defaults (PORT,
# NUM_PROMPTS, RESULT_DIR), then makes the run's work directory WORK_DIR; on
# exit the server started as SERVER_PID is stopped and WORK_DIR removed.
begin_run() {
  check_env_vars MODEL TP CONC ISL OSL RANDOM_RANGE_RATIO RESULT_FILENAME
  PORT=${PORT:-8888}
  require_uint TP CONC ISL OSL PORT
  NUM_PROMPTS=${NUM_PROMPTS:-$((10 * CONC))}
  require_uint NUM_PROMPTS
  if ! [[ "$RANDOM_RANGE_RATIO" =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    echo "Error: RANDOM_RANGE_RATIO must be a decimal number, got: ${RANDOM_RANGE_RATIO}" >&2
    exit 1
  fi
  RESULT_DIR=${RESULT_DIR:-/workspace/}
  if [ -n "${MAX_MODEL_LEN:-}" ]; then
    require_uint MAX_MODEL_LEN
  fi
  export PYTHONNOUSERSITE=1

  WORK_DIR=$(mktemp -d /tmp/vllm-run-XXXXXX)
  SERVER_PID=""
  trap end_run EXIT
}

end_run() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK_DIR"
}

# phase_marker NAME EVENT : the marker line the agent times phases by.
phase_marker() {
  echo "##PHASE:$1:$2##"
}

# wait_for_server_ready --port P --server-log FILE --server-pid PID
wait_for_server_ready() {
  local port="" server_log="" server_pid=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --port) port="$2"; shift 2 ;;
      --server-log) server_log="$2"; shift 2 ;;
      --server-pid) server_pid="$2"; shift 2 ;;
      *) echo "wait_for_server_ready: unknown argument: $1" >&2; exit 1 ;;
    esac
  done
  if [ -z "$port" ] || [ -z "$server_log" ] || [ -z "$server_pid" ]; then
    echo "wait_for_server_ready: --port, --server-log and --server-pid are required" >&2
    exit 1
  fi

  # The server's shell may not have opened its log yet; make sure the file
  # exists so that the follower does not give up on it (appending never
  # truncates what the server already wrote).
  : >>"$server_log"
  tail -n +1 -f "$server_log" >&2 &
  local tail_pid=$!
  local started=$SECONDS last_note=$SECONDS last_size size
  last_size=$(wc -c <"$server_log" 2>/dev/null) || last_size=0
  until curl -sf -o /dev/null "http://127.0.0.1:${port}/health"; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      kill "$tail_pid" 2>/dev/null || true
      echo "Server died before becoming healthy. Exiting." >&2
      exit 1
    fi
    if [ $((SECONDS - last_note)) -ge 30 ]; then
      size=$(wc -c <"$server_log" 2>/dev/null) || size=0
      if [ "$size" != "$last_size" ]; then
        echo "Still waiting for server on port ${port} ($((SECONDS - started))s elapsed, server log at ${size} bytes)"
      else
        echo "Still waiting for server on port ${port} ($((SECONDS - started))s elapsed, server log silent)" >&2
      fi
      last_size=$size
      last_note=$SECONDS
    fi
    sleep 1
  done
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
}

# run_benchmark_serving --model M --port P --backend B --input-len N --output-len N
#   --random-range-ratio R --num-prompts N --max-concurrency N --result-filename NAME
#   --result-dir DIR [--use-chat-template]
run_benchmark_serving() {
  local model="" port="" backend="" input_len="" output_len="" ratio="" num_prompts="" max_conc=""
  local result_filename="" result_dir="" chat=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --model) model="$2"; shift 2 ;;
      --port) port="$2"; shift 2 ;;
      --backend) backend="$2"; shift 2 ;;
      --input-len) input_len="$2"; shift 2 ;;
      --output-len) output_len="$2"; shift 2 ;;
      --random-range-ratio) ratio="$2"; shift 2 ;;
      --num-prompts) num_prompts="$2"; shift 2 ;;
      --max-concurrency) max_conc="$2"; shift 2 ;;
      --result-filename) result_filename="$2"; shift 2 ;;
      --result-dir) result_dir="$2"; shift 2 ;;
      --use-chat-template) chat=(--use-chat-template); shift ;;
      *) echo "run_benchmark_serving: unknown argument: $1" >&2; exit 1 ;;
    esac
  done
  local v
  for v in model port backend input_len output_len ratio num_prompts max_conc result_filename result_dir; do
    if [ -z "${!v}" ]; then
      echo "run_benchmark_serving: --${v//_/-} is required" >&2
      exit 1
    fi
  done

  mkdir -p "$result_dir"
  local args=(
    --model "$model"
    --backend "$backend"
    --base-url "http://0.0.0.0:${port}"
    --dataset-name random
    --random-input-len "$input_len"
    --random-output-len "$output_len"
    --random-range-ratio "$ratio"
    --num-prompts "$num_prompts"
    --max-concurrency "$max_conc"
    --request-rate inf
    --ignore-eos
    --save-result
    --percentile-metrics 'ttft,tpot,itl,e2el'
    --result-dir "$result_dir"
    --result-filename "${result_filename}.json"
    "${chat[@]}"
  )
  # The client of the image's own vLLM release (`vllm bench serve`, vLLM 0.10
  # and later) speaks to its server as that release does; the pinned client
  # below only serves images without one.
  if vllm bench serve --help >/dev/null 2>&1; then
    echo "Serving benchmark client: vllm bench serve of the image's vLLM"
    vllm bench serve "${args[@]}"
    return
  fi
  echo "Warning: the image's vLLM has no 'vllm bench serve'; using the serving client at ${SERVING_CLIENT_REVISION}, whose release may differ from the server's" >&2

  if ! command -v git >/dev/null 2>&1; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q && $sudo apt-get install -y --no-install-recommends git
  fi

  local client_dir
  client_dir=$(mktemp -d /tmp/bmk-XXXXXX)
  git -C "$client_dir" init -q
  git -C "$client_dir" fetch -q --depth 1 "$SERVING_CLIENT_REPO" "$SERVING_CLIENT_REVISION"
  git -C "$client_dir" checkout -q FETCH_HEAD

  local rc=0
  python3 "$client_dir/benchmarks/benchmark_serving.py" "${args[@]}" || rc=$?
  rm -rf "$client_dir"
  return "$rc"
}

# max_model_len ISL OSL [RATIO] : the context the server is started with. The
# client's random dataset draws each request's input and output lengths from
# [N * (1 - RATIO), N * (1 + RATIO)], so the context covers the longest request
# it can draw: ceil(ISL * (1 + RATIO)) + ceil(OSL * (1 + RATIO)).
max_model_len() {
  local longest
  longest=$(python3 -c 'import math, sys
i, o, r = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
print(math.ceil(i * (1 + r)) + math.ceil(o * (1 + r)))' "$1" "$2" "${3:-0}") || exit 1
  if [ "$1" -eq 1024 ] && [ "$2" -eq 1024 ]; then
    echo $((longest + 20))
  elif [ "$1" -eq 8192 ] || [ "$2" -eq 8192 ]; then
    echo $((longest + 200))
  else
    local given=${MAX_MODEL_LEN:-10240}
    if [ "$given" -lt $((longest + 20)) ]; then
      echo "Warning: max model length ${given} is shorter than the longest request (${longest} tokens); using $((longest + 20))" >&2
      given=$((longest + 20))
    fi
    echo "$given"
  fi
}
