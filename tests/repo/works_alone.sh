#!/bin/bash
# Fails when anything outside docs/ reaches for files beside the repository
# (the team's folder beside the checkout where new captures first arrive): a
# clone must build and test alone, from its own tests/fixtures.
set -u
root=${1:?usage: works_alone.sh REPOSITORY_ROOT}
cd "$root" || exit 2
# The folder's name is put together here so that this script does not name it.
name=sha; name+=red
pattern="\\.\\./$name|/work/$name|AGENT_${name^^}|\"$name\", *\"fixtures\"|/ *\"$name\" */"
self=tests/repo/works_alone.sh
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  hits=$(git grep -n -I --untracked -E "$pattern" -- . ':!docs' ":!$self")
else
  hits=$(grep -rnI -E "$pattern" --exclude-dir=.git --exclude-dir=docs --exclude-dir=build . | grep -v "^\./$self:")
fi
if [ -n "$hits" ]; then
  echo "these files read from outside the repository (copy the capture into tests/fixtures instead):"
  echo "$hits"
  exit 1
fi
echo "nothing outside docs/ refers to the folder beside the checkout"
