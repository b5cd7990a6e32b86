#!/bin/bash
# Installs the error tracker's JavaScript SDK (pinned in the lock file) that the
# tracker tests use as an independent envelope parser. Needs node and npm.
set -euo pipefail
cd "$(dirname "$0")/../tests/fakes/sentry"
if [ -d node_modules/@sentry/core ]; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
