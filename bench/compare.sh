#!/usr/bin/env bash
# Whole-process timings of picconv beside djpeg, cjpeg, vips, ImageMagick and Pillow on the same
# 1-, 12- and 48-megapixel files, each pair alternated side by side (bench/compare.py), back-to-back
# and after an idle pause, on all cores and on two; then a 200-file batch, peak memory, a hyperfine
# table and callgrind instruction counts of the decode.
#
# Usage: bench/compare.sh [BUILD_DIR] [compare.py options: --quick, --pairs N, --cpus 'all;0,1', ...]
#   BUILD_DIR defaults to build-bench. WORKDIR (env) keeps the generated pictures between runs
#   (default /tmp/picview-compare).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-bench
if [[ $# -gt 0 && $1 != -* ]]; then build=$1; shift; fi
for tool in djpeg cjpeg jpegtran taskset python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/deps.sh --bench)" >&2; exit 2; }
done
work=${WORKDIR:-/tmp/picview-compare}
args=(--picconv "$build/picconv/picconv" --work "$work" --json "$work/results.json")
[[ -x $build/bench/bench_jpeg_decode ]] && args+=(--decode-bench "$build/bench/bench_jpeg_decode")
exec python3 "$here/bench/compare.py" "${args[@]}" "$@"
