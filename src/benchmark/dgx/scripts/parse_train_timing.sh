#!/bin/bash
# Step times of NeMo fine-tuning runs, read from their training logs.
#
# usage: parse_train_timing.sh [--format=table|csv|json] [--full-names] [EXPERIMENTS_DIR]
#
# Every file below EXPERIMENTS_DIR (default: experiments) whose name ends in
# combined.log, stdout.log or benchmark_launch.log is read, except under
# checkpoint directories and NCCL traces. From the progress lines
#   Training epoch E, iteration I/N | ... | train_step_timing in s: T | ...
# the step times of iterations 11 to 44 are taken (the first iterations warm
# up). A log that reached iteration 44 is a Success with the mean and the
# population standard deviation of those times; one that stopped earlier, or a
# training log without timing lines, is Failed. Exits 1 when no log succeeded.
set -u

readonly MIN_ITERATION=11
readonly MAX_ITERATION=44

format=table
full_names=0
dir=experiments

usage() {
  echo "usage: $(basename "$0") [--format=table|csv|json] [--full-names] [EXPERIMENTS_DIR]"
}

for arg in "$@"; do
  case "$arg" in
    --format=*) format="${arg#--format=}" ;;
    --full-names) full_names=1 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "Error: unknown option: $arg" >&2; usage >&2; exit 1 ;;
    *) dir="$arg" ;;
  esac
done

case "$format" in
  table|csv|json) ;;
  *) echo "Error: Invalid format '$format' (use table, csv or json)" >&2; exit 1 ;;
esac

if [ ! -d "$dir" ]; then
  echo "Error: experiments directory not found: $dir" >&2
  exit 1
fi

mapfile -t files < <(find "$dir" -path '*checkpoint*' -prune -o -type f \
  \( -name '*combined.log' -o -name '*stdout.log' -o -name '*benchmark_launch.log' \) -print | LC_ALL=C sort)
echo "Found ${#files[@]} log files"

# One line per log: STATUS MEAN STD MAX_ITERATION (NONE: not a training log).
analyse() {
  awk -v lo="$MIN_ITERATION" -v hi="$MAX_ITERATION" '
    BEGIN { n = 0; maxit = -1; timing = 0; mention = 0 }
    {
      if (index($0, "Training epoch") || index($0, "NeMo") || index($0, "llama") || index($0, "fine-tun")) mention = 1
      t = index($0, "train_step_timing in s:")
      if (t == 0) next
      timing = 1
      e = index($0, "Training epoch")
      if (e == 0) next
      rest = substr($0, e + 14)
      i = index(rest, "iteration")
      if (i == 0) next
      rest = substr(rest, i + 9)
      sub(/^ */, "", rest)
      if (!match(rest, /^[0-9]+\//)) next
      it = substr(rest, 1, RLENGTH - 1) + 0
      if (it < lo || it > hi) next
      v = substr($0, t + 23)
      p = index(v, "|")
      if (p > 0) v = substr(v, 1, p - 1)
      gsub(/^[ \t]+/, "", v)
      gsub(/[ \t\r]+$/, "", v)
      if (v !~ /^[+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$/) next
      vals[n++] = v + 0
      if (it > maxit) maxit = it
    }
    END {
      if (!timing) { print (mention ? "Failed - - -" : "NONE - - -"); exit }
      if (maxit < hi) { print "Failed - - " (maxit < 0 ? "-" : maxit); exit }
      sum = 0
      for (k = 0; k < n; k++) sum += vals[k]
      mean = sum / n
      sq = 0
      for (k = 0; k < n; k++) sq += (vals[k] - mean) * (vals[k] - mean)
      printf "Success %.3f %.3f %d\n", mean, sqrt(sq / n), maxit
    }' "$1"
}

names=() statuses=() means=() stds=() iters=()
successes=0
for f in "${files[@]}"; do
  base="$(basename "$f")"
  case "$base" in *nccltrace*) continue ;; esac
  read -r status mean std maxit < <(analyse "$f")
  [ "$status" = NONE ] && continue
  if [ "$full_names" = 1 ]; then names+=("$f"); else names+=("$base"); fi
  statuses+=("$status")
  if [ "$status" = Success ]; then
    successes=$((successes + 1))
    means+=("$mean") stds+=("$std") iters+=("")
  else
    means+=("") stds+=("")
    if [ "$maxit" = - ]; then iters+=(""); else iters+=("$maxit"); fi
  fi
done

count=${#names[@]}
json_text() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  printf '"%s"' "$s"
}

case "$format" in
  csv)
    echo "filename,status,time_mean_seconds,time_std_dev_seconds,max_iteration"
    for ((i = 0; i < count; i++)); do
      echo "${names[i]},${statuses[i]},${means[i]},${stds[i]},${iters[i]}"
    done
    echo "# Summary: $successes of $count logs succeeded (iterations $MIN_ITERATION-$MAX_ITERATION)"
    ;;
  json)
    echo "["
    for ((i = 0; i < count; i++)); do
      sep=","
      [ $((i + 1)) -eq "$count" ] && sep=""
      printf '  {"filename": %s, "status": "%s"' "$(json_text "${names[i]}")" "${statuses[i]}"
      if [ "${statuses[i]}" = Success ]; then
        printf ', "time_mean_seconds": %s, "time_std_dev_seconds": %s' "${means[i]}" "${stds[i]}"
      elif [ -n "${iters[i]}" ]; then
        printf ', "max_iteration": %s' "${iters[i]}"
      fi
      printf '}%s\n' "$sep"
    done
    echo "]"
    ;;
  table)
    printf '%-60s %-8s %12s %12s %8s\n' "log" "status" "mean (s)" "std (s)" "max iter"
    for ((i = 0; i < count; i++)); do
      printf '%-60s %-8s %12s %12s %8s\n' "${names[i]}" "${statuses[i]}" "${means[i]:--}" "${stds[i]:--}" \
        "${iters[i]:--}"
    done
    echo "Summary: $successes of $count logs succeeded (iterations $MIN_ITERATION-$MAX_ITERATION)"
    ;;
esac

if [ "$successes" -eq 0 ]; then
  echo "Error: no successful training run found in $dir" >&2
  exit 1
fi
exit 0
