#!/usr/bin/env bash
# Installs what the benchmarks need, builds them (Release, build-bench) and runs them: every
# Google Benchmark program in bench/, then the whole-process comparison (bench/compare.sh), which
# measures each pair back-to-back and after an idle pause.
# Usage: bash scripts/bench.sh [--quick | --full] [--no-compare] [extra Google Benchmark flags...]
#   --quick (the default): the comparison's aims only, 5 pairs, all cores (some 5 minutes), and
#           the Google Benchmark programs with few repetitions.
#   --full: every comparison, 21 pairs back-to-back and 7 after idle, on all cores and on two
#           (taskset -c 0,1), the 200-file batch, memory, hyperfine and callgrind (about an hour).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
compare=1
mode=--quick
while [[ $# -gt 0 ]]; do
    case $1 in
        --no-compare) compare=0; shift ;;
        --quick) mode=--quick; shift ;;
        --full) mode=--full; shift ;;
        *) break ;;
    esac
done
bash "$here/scripts/deps.sh" --bench
build=$here/build-bench
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPICVIEW_BUILD_BENCH=ON -DPICVIEW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
gbench=("$@")
[[ $mode == --quick ]] && gbench=(--benchmark_min_time=0.1 "${gbench[@]}")
for b in "$build"/bench/bench_*; do
    [[ -x $b && -f $b ]] || continue
    echo "== $(basename "$b")"
    "$b" "${gbench[@]}"
done
if ((compare)); then
    echo "== bench/compare.sh $mode"
    if [[ $mode == --quick ]]; then
        bash "$here/bench/compare.sh" "$build" --quick
    else
        bash "$here/bench/compare.sh" "$build"
    fi
fi
