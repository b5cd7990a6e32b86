#!/bin/bash
# Source trees of the NeMo fine-tuning recipe, in the current directory (the
# stage directory): Megatron-LM/ at $MEGATRON_COMMIT from $MEGATRON_REPO and
# NeMo/ at $NEMO_COMMIT from $NEMO_REPO. A missing tree is cloned; one at
# another revision is fetched and checked out; one already at its revision is
# left alone. Ends with a summary of the stage directory.
set -euo pipefail

: "${STAGE_PATH:?STAGE_PATH is not set}"
: "${NEMO_REPO:?NEMO_REPO is not set}"
: "${NEMO_COMMIT:?NEMO_COMMIT is not set}"
: "${MEGATRON_REPO:?MEGATRON_REPO is not set}"
: "${MEGATRON_COMMIT:?MEGATRON_COMMIT is not set}"

# No prompt for credentials: a repository that needs them fails at once.
export GIT_TERMINAL_PROMPT=0

# $1 directory, $2 repository, $3 commit
ensure_tree() {
  local dir="$1" repo="$2" commit="$3"
  if [ ! -d "$dir/.git" ]; then
    if [ -e "$dir" ]; then
      echo "Error: $dir exists but is not a Git working tree" >&2
      return 1
    fi
    echo "Cloning $repo into $dir"
    git clone --quiet --no-checkout -- "$repo" "$dir"
    git -C "$dir" checkout --quiet --detach "$commit"
  else
    local current
    current="$(git -C "$dir" rev-parse HEAD 2>/dev/null || true)"
    if [ "$current" = "$commit" ]; then
      echo "$dir already at $commit"
    else
      echo "Updating $dir from ${current:-nothing} to $commit"
      git -C "$dir" fetch --quiet -- "$repo" "$commit" 2>/dev/null || git -C "$dir" fetch --quiet -- "$repo"
      git -C "$dir" checkout --quiet --force --detach "$commit"
    fi
  fi
  local got
  got="$(git -C "$dir" rev-parse HEAD)"
  if [ "$got" != "$commit" ]; then
    echo "Error: $dir is at $got instead of $commit" >&2
    return 1
  fi
}

ensure_tree Megatron-LM "$MEGATRON_REPO" "$MEGATRON_COMMIT"
ensure_tree NeMo "$NEMO_REPO" "$NEMO_COMMIT"

here="$(pwd)"
echo
echo "Stage directory: $STAGE_PATH"
echo "  Megatron-LM: $here/Megatron-LM ($MEGATRON_COMMIT)"
echo "  NeMo:        $here/NeMo ($NEMO_COMMIT)"
echo "  Recipes:     $here/NeMo/scripts/llm/performance"
for sqsh in "$here"/*.sqsh; do
  if [ -f "$sqsh" ]; then echo "  Squash file: $sqsh"; fi
done
echo "DONE SETUP. Proceed to launch script."
