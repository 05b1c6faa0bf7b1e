#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's own sources (products, tests, benchmarks, fuzz
# targets), or over the files given, and fails on any finding. The compile commands come from
# build-tidy, configured here with clang and every optional part on; nothing is built. A whole run
# takes a little over two minutes on 8 cores, so scripts/test.sh runs it whole.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v run-clang-tidy >/dev/null || { echo "clang-tidy.sh: needs the clang-tidy package" >&2; exit 1; }
dir=build-tidy
# Configured every time (a few seconds), so that a new source file is in the compile commands.
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DPICVIEW_BUILD_BENCH=ON \
  -DPICVIEW_BUILD_FUZZ=ON >/dev/null
if [ "$#" -gt 0 ]; then
  files=()
  for f in "$@"; do files+=("$(realpath "$f")"); done
else
  files=("$(pwd)/(platform|jpeg_picture|viewer|picconv|tests|fuzz|bench)/")
fi
# Only the findings are shown: not each command line, nor the count of warnings in other code.
esc=$'\e'
noise="^(${esc}\\[[0-9;]*m)*(clang-tidy(-[0-9]+)? |[0-9]+ warnings? (and [0-9]+ errors? )?generated\\.$)"
status=0
run-clang-tidy -p "$dir" -j "${JOBS:-$(nproc)}" -quiet "${files[@]}" 2>&1 | { grep -v -E "$noise" || true; } ||
  status=$?
[ "$status" -eq 0 ] || echo "clang-tidy.sh: findings above (see .clang-tidy)" >&2
exit "$status"
