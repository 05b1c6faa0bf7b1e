#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz, replays every regression input once, then
# fuzzes each target for a short fixed time (FUZZ_SMOKE_SECONDS, default 30) on its seeds and the
# regression inputs. Any crash, sanitizer report, leak, timeout or out-of-memory report fails it.
# Beside them, for the same time, the JPEG target runs under the program's default limits (1 GiB
# budget) instead of the small fuzzing ones, so that the large-size paths and the memory and
# work budgets are reached; there an input taking more than 5 s or 2 GiB fails it too.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SMOKE_SECONDS:-30}
targets=(bmp icon jpeg roundtrip)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPICVIEW_BUILD_FUZZ=ON -DPICVIEW_BUILD_TESTS=OFF -DPICVIEW_BUILD_VIEWER=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" fuzz_replay

dict_of() { case $1 in bmp) echo fuzz/bmp.dict ;; icon) echo fuzz/ico.dict ;; jpeg) echo fuzz/jpeg.dict ;; *) echo "" ;; esac; }

work=fuzz/corpus-work/smoke
mkdir -p "$work/artifacts"
status=0
for t in "${targets[@]}"; do
  mapfile -t inputs < <(find "fuzz/regressions/$t" -type f ! -name '.*' 2>/dev/null | sort)
  if ((${#inputs[@]})); then
    # The expected outcome of each is checked by the corpus tests; here: no crash, no report.
    if ! build-fuzz/fuzz/fuzz_$t -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$work/$t-replay.log" 2>&1; then
      echo "fuzz_$t: a regression input fails, see $work/$t-replay.log"; status=1
    fi
  fi
done

pids=()
runs=("${targets[@]}" jpeg-default)
for t in "${runs[@]}"; do
  target=${t%-default}
  rm -rf "$work/$t" && mkdir -p "$work/$t" "fuzz/seeds/$target" "fuzz/regressions/$target"
  dict=$(dict_of "$target")
  if [[ $t == *-default ]]; then env=(PICVIEW_FUZZ_DEFAULT_LIMITS=1); timeout=5; else env=(); timeout=10; fi
  env "${env[@]}" build-fuzz/fuzz/fuzz_$target -max_total_time="$secs" -timeout=$timeout -rss_limit_mb=2048 \
    -print_final_stats=1 ${dict:+-dict=$dict} -artifact_prefix="$work/artifacts/$t-" \
    "$work/$t" "fuzz/seeds/$target" "fuzz/regressions/$target" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!runs[@]}"; do
  t=${runs[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs, no findings"
  else
    echo "fuzz_$t: FAILED, see $work/$t.log and $work/artifacts/"; status=1
    grep -E 'ERROR|FAULT|SUMMARY' "$work/$t.log" | head -5 || true
  fi
done
exit $status
