#!/usr/bin/env bash
# Completes a vLLM image for a benchmark run: Python with pip, the shell tools
# the run uses, a writable /tmp and the results folder /workspace. Installs
# what is missing with apt-get (as root, or through sudo).
set -euo pipefail

SUDO=""
CAN_INSTALL=1
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    CAN_INSTALL=0
  fi
fi

APT_UPDATED=0
install_packages() {
  if [ "$CAN_INSTALL" -ne 1 ]; then
    echo "Need sudo/root to install packages." >&2
    exit 1
  fi
  if [ "$APT_UPDATED" -eq 0 ]; then
    $SUDO apt-get update -q
    APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$@"
}

if ! command -v python3 >/dev/null 2>&1 || ! command -v pip3 >/dev/null 2>&1; then
  install_packages python3 python3-pip
fi
if ! command -v python >/dev/null 2>&1; then
  $SUDO ln -sf "$(command -v python3)" /usr/local/bin/python
fi
if ! command -v pip >/dev/null 2>&1; then
  $SUDO ln -sf "$(command -v pip3)" /usr/local/bin/pip
fi

tools=(git curl bash mktemp tail kill)
missing=0
for t in "${tools[@]}"; do
  command -v "$t" >/dev/null 2>&1 || missing=1
done
if [ "$missing" -eq 1 ]; then
  install_packages git curl bash coreutils procps
  for t in "${tools[@]}"; do
    if ! command -v "$t" >/dev/null 2>&1; then
      echo "Missing dependency after install: $t" >&2
      exit 1
    fi
  done
fi

if [ ! -d /tmp ]; then
  $SUDO mkdir -p /tmp
  $SUDO chmod 1777 /tmp
fi
if [ ! -w /tmp ]; then
  echo "/tmp is not writable." >&2
  exit 1
fi

if [ ! -d /workspace ]; then
  echo "/workspace not found; mount it for results." >&2
  exit 1
fi
if [ ! -w /workspace ]; then
  echo "/workspace is not writable." >&2
  exit 1
fi

echo "=== vLLM stage 2 INSTALLED ==="
