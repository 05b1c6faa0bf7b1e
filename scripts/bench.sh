#!/usr/bin/env bash
# Installs what the benchmarks need, builds them (Release, build-bench) and runs them: every
# Google Benchmark program in bench/, then the whole-process comparison (bench/compare.sh).
# Usage: bash scripts/bench.sh [--no-compare] [extra Google Benchmark flags...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
compare=1
if [[ ${1:-} == --no-compare ]]; then compare=0; shift; fi
bash "$here/scripts/deps.sh" --bench
build=$here/build-bench
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPICVIEW_BUILD_BENCH=ON -DPICVIEW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
for b in "$build"/bench/bench_*; do
    [[ -x $b && -f $b ]] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
if ((compare)); then
    echo "== bench/compare.sh"
    bash "$here/bench/compare.sh" "$build"
fi
