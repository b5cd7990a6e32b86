#!/usr/bin/env bash
# Health check of a vLLM image, run first in the set-up container: a GPU
# management tool that answers, Ubuntu, a GPU the tensor library can compute
# on, and importable triton and vllm. Any failure exits non-zero (the set-up
# command turns it into exit status 10).
set -euo pipefail

if command -v rocm-smi >/dev/null 2>&1; then
  rocm-smi --showproductname
elif command -v nvidia-smi >/dev/null 2>&1; then
  nvidia-smi -L
else
  echo "No GPU management tool found (rocm-smi or nvidia-smi required)." >&2
  exit 1
fi

if [ ! -r /etc/os-release ]; then
  echo "Cannot detect OS (missing /etc/os-release)." >&2
  exit 1
fi
# Read, never sourced: the file belongs to the image.
os_id=$(sed -n 's/^ID=//p' /etc/os-release | head -n 1 | tr -d "\"'")
if [ "$os_id" != "ubuntu" ]; then
  echo "Expected Ubuntu, got ${os_id}" >&2
  exit 1
fi

python3 - <<'PY'
import sys

import torch

if not torch.cuda.is_available():
    sys.exit("No GPU available to torch.")
a = torch.rand(1024, 1024, device="cuda")
b = a @ a
torch.cuda.synchronize()
del a, b

import triton  # noqa: F401
import vllm

runtime = getattr(torch.version, "cuda", None) or getattr(torch.version, "hip", None) or "unknown"
print(f"VLLM container is healthy: torch={torch.__version__} cuda={runtime} vllm={vllm.__version__}")
PY
