#!/usr/bin/env bash
# Verifies that everything a benchmark run calls is on the path.
set -euo pipefail

for t in vllm curl pip git; do
  if ! command -v "$t" >/dev/null 2>&1; then
    echo "Missing dependency: $t" >&2
    exit 1
  fi
done

echo "=== vLLM stage 2 VERIFIED ==="
