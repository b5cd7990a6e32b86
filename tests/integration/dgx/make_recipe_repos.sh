#!/bin/sh
# Stand-ins of the NeMo and Megatron-LM repositories for the fine-tuning
# recipe's end-to-end test: bare repositories DIR/nemo.git and
# DIR/megatron.git, one commit each. Names, dates and contents are fixed, so
# the commits are the same on every machine; prints them ("<nemo> <megatron>").
set -eu
dir="$1"
mkdir -p "$dir"
export GIT_AUTHOR_NAME=agent-tests GIT_AUTHOR_EMAIL=tests@agent.invalid
export GIT_COMMITTER_NAME=agent-tests GIT_COMMITTER_EMAIL=tests@agent.invalid
export GIT_AUTHOR_DATE="2025-01-01T00:00:00Z" GIT_COMMITTER_DATE="2025-01-01T00:00:00Z"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
out=""
for name in nemo megatron; do
  work="$dir/$name-work"
  rm -rf "$work" "$dir/$name.git"
  git init -q "$work"
  mkdir -p "$work/scripts/llm/performance"
  printf '%s: simulated source tree of the fine-tuning tests\n' "$name" > "$work/README.md"
  printf 'placeholder\n' > "$work/scripts/llm/performance/README"
  git -C "$work" add -A
  git -C "$work" commit -q -m "$name at its pinned revision"
  git clone -q --bare "$work" "$dir/$name.git"
  rm -rf "$work"
  out="$out $(git -C "$dir/$name.git" rev-parse HEAD)"
done
echo $out
