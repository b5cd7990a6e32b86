#!/bin/bash
# make_repo.sh DEST [SOURCE_DIR]
# Creates a git repository at DEST holding the files of SOURCE_DIR (default:
# this directory's cuda_memtest.cu and CMakeLists.txt) in one commit, and
# prints the commit's identifier. Author, committer, dates and message are
# fixed, so the same files always give the same identifier: the build takes
# it as the revision the installer checks out, and the tests make the same
# repository again at run time.
set -euo pipefail
dest="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="${2:-}"
mkdir -p "${dest}"
if [[ -z "${src}" ]]; then
  install -m 0644 "${here}/cuda_memtest.cu" "${here}/CMakeLists.txt" "${dest}/"
else
  cp -R "${src}/." "${dest}/"
fi
export GIT_AUTHOR_NAME="Vettrix Tests" GIT_AUTHOR_EMAIL="tests@vettrix.invalid"
export GIT_COMMITTER_NAME="Vettrix Tests" GIT_COMMITTER_EMAIL="tests@vettrix.invalid"
export GIT_AUTHOR_DATE="2024-01-01T00:00:00Z" GIT_COMMITTER_DATE="2024-01-01T00:00:00Z"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
g() { git -C "${dest}" -c init.defaultBranch=main -c commit.gpgsign=false -c core.autocrlf=false -c core.fileMode=true "$@"; }
g init --quiet
g add --all
g commit --quiet --no-verify -m "cuda_memtest test fixture"
g rev-parse HEAD
