#!/usr/bin/env bash
# Installs what is missing, builds the agent and shows what it can do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
scripts/build.sh dev agent
build/dev/src/app/agent --help
