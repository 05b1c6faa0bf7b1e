#!/usr/bin/env bash
# Wall time and peak resident memory of picconv on each file of bench/hostile_files.py, at every
# scale, at 24 and 8 bits, in gray, and staged (each depth), one line of a Markdown table each.
#
#   bash bench/hostile_measure.sh PICCONV [OUT_DIR] [FILE...]
#
# Files are made in OUT_DIR (default: a temporary folder) unless named; the output bitmap is
# thrown away. Extra picconv options may be given in PICCONV_OPTIONS.
set -euo pipefail

picconv=${1:?usage: hostile_measure.sh PICCONV [OUT_DIR] [FILE...]}
dir=${2:-$(mktemp -d)}
shift $(($# >= 2 ? 2 : 1))
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
    python3 "$here/hostile_files.py" "$dir"
    set -- "$dir"/*.jpg
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

settings=("" "--depth 8" "--gray" "--staged" "--staged --depth 8" "--staged --gray")
echo "| file | bytes | scale | setting | status | wall s | peak MiB | message |"
echo "|---|---|---|---|---|---|---|---|"
for f in "$@"; do
    for scale in 1 2 4 8; do
        for s in "${settings[@]}"; do
            # shellcheck disable=SC2086  # the options are words
            set +e
            /usr/bin/time -v -o "$out/time" "$picconv" -q --scale "$scale" $s ${PICCONV_OPTIONS:-} "$f" \
                -o "$out/o.bmp" 2>"$out/err" >/dev/null
            status=$?
            set -e
            wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0;
                   for (i = 1; i <= n; i++) s = s * 60 + t[i]; printf "%.2f", s}' "$out/time")
            rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$out/time")
            msg=$(head -c 120 "$out/err" | tr '\n|' ' /')
            echo "| $(basename "$f") | $(stat -c %s "$f") | 1:$scale | ${s:-24-bit} | $status | $wall | $rss | $msg |"
            rm -f "$out/o.bmp"
        done
    done
done
