#!/usr/bin/env bash
# Checks the C++ lines a change touches against .clang-format; lines nobody touched are left as
# they are (the tree predates the format and is not reformatted wholesale).
#
# The change is everything since BASE, uncommitted edits included. BASE is, in this order:
#   - $PICVIEW_FORMAT_BASE, when set;
#   - the fork point from main (or origin/main), when HEAD is a branch ahead of it;
#   - otherwise the parent of the last commit (its first parent for a merge): a fresh clone of main,
#     as CI has, checks what its newest commit brought.
# With --fix the same lines are rewritten instead of reported.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${PICVIEW_FORMAT_BASE:-}
if [ -z "$base" ]; then
  for ref in main origin/main; do
    if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
      fork=$(git merge-base HEAD "$ref")
      if [ "$fork" != "$(git rev-parse HEAD)" ]; then base=$fork; fi
      break
    fi
  done
fi
if [ -z "$base" ]; then
  if ! base=$(git rev-parse -q --verify "HEAD~1^{commit}"); then
    echo "check-format: no earlier commit to compare with; nothing to check"
    exit 0
  fi
fi

if [ "${1:-}" = "--fix" ]; then
  git clang-format --force "$base"
  exit 0
fi
out=$(git clang-format --diff "$base" 2>&1)
case $out in
  "no modified files to format"* | "clang-format did not modify any files"*)
    echo "check-format: lines changed since $(git rev-parse --short "$base") are formatted"
    ;;
  *)
    printf '%s\n' "$out"
    echo "check-format: the lines above, changed since $(git rev-parse --short "$base"), are not in the" \
      "project's format: run scripts/check-format.sh --fix" >&2
    exit 1
    ;;
esac
