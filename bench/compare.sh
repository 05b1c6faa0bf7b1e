#!/usr/bin/env bash
# Whole-process timings of picconv beside djpeg, cjpeg, ImageMagick and Pillow on the same
# 1-, 12- and 48-megapixel files, each pair alternated side by side (bench/compare.py), with peak
# memory, a hyperfine table and callgrind instruction counts of the decode.
#
# Usage: bench/compare.sh [BUILD_DIR] [PAIRS]    (BUILD_DIR defaults to build-bench, PAIRS to 21)
#   WORKDIR (env) keeps the generated pictures between runs (default /tmp/picview-compare).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
pairs=${2:-21}
for tool in djpeg cjpeg python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/deps.sh --bench)" >&2; exit 2; }
done
work=${WORKDIR:-/tmp/picview-compare}
args=(--picconv "$build/picconv/picconv" --work "$work" --pairs "$pairs" --json "$work/results.json")
[[ -x $build/bench/bench_jpeg_decode ]] && args+=(--decode-bench "$build/bench/bench_jpeg_decode")
exec python3 "$here/bench/compare.py" "${args[@]}"
