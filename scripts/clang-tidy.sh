#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's sources, or over the files given, with the
# compile commands of the normal build (configured here when missing). Not part of CI: a whole run
# takes minutes and the tree is not clean under every check yet (see .clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v run-clang-tidy >/dev/null || { echo "clang-tidy.sh: needs the clang-tidy package" >&2; exit 1; }
[ -f build/compile_commands.json ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=("$(pwd)/(platform|jpeg_picture|viewer|picconv|tests)/")
fi
# -Wno-unknown-warning-option: the build's GCC-only flags (-Werror=clobbered) mean nothing to clang.
run-clang-tidy -p build -j "${JOBS:-$(nproc)}" -quiet -extra-arg=-Wno-unknown-warning-option "${files[@]}"
