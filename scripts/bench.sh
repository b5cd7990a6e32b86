#!/usr/bin/env bash
# Builds a release-like tree and runs every benchmark under bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh dev
for s in bench/*/run.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  bash "$s" "$root/build/dev"
done
