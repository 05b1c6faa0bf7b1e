#!/usr/bin/env bash
# Whole-process comparison of picconv with the codec's own tools on the same 12-megapixel files:
#   JPEG -> BMP: picconv IN.jpg -o OUT.bmp     against  djpeg -bmp
#   BMP -> JPEG: picconv IN.bmp -o OUT.jpg     against  cjpeg -quality 90
# The pictures are generated deterministically (ImageMagick plasma with a fixed seed, then cjpeg).
# Each pair runs in several hyperfine rounds, the order of the two swapped every round so that
# neither always runs on a warmer machine; the ratio is of the medians over all rounds.
#
# Usage: bench/picconv_vs_djpeg.sh [PICCONV] [ROUNDS] [RUNS_PER_ROUND]
#   PICCONV defaults to build/picconv/picconv; WORKDIR (env) to a new folder under /tmp.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
picconv=${1:-$here/build/picconv/picconv}
rounds=${2:-4}
runs=${3:-5}
for tool in "$picconv" djpeg cjpeg hyperfine convert python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
picconv=$(cd "$(dirname "$picconv")" && pwd)/$(basename "$picconv")

work=${WORKDIR:-$(mktemp -d /tmp/picconv_bench.XXXXXX)}
mkdir -p "$work"
cd "$work"

if [[ ! -s big.bmp || ! -s big.jpg ]]; then
    echo "generating 4000x3000 pictures in $work" >&2
    # -units/-density 0 keeps the BMP's resolution fields zero, as cjpeg and our writer expect.
    convert -seed 7 -size 4000x3000 plasma:fractal -units Undefined -density 0 \
        -type truecolor BMP3:big.bmp
    cjpeg -quality 90 -outfile big.jpg big.bmp
fi

# compare NAME OURS THEIRS: prints median times and the ratio OURS/THEIRS.
compare() {
    local name=$1 ours=$2 theirs=$3 r
    local jsons=()
    for ((r = 0; r < rounds; r++)); do
        local json="$work/$name.$r.json"
        if ((r % 2 == 0)); then
            hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" -n ours "$ours" -n theirs "$theirs" >/dev/null
        else
            hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" -n theirs "$theirs" -n ours "$ours" >/dev/null
        fi
        jsons+=("$json")
    done
    python3 - "$name" "${jsons[@]}" <<'EOF'
import json, statistics, sys
name, files = sys.argv[1], sys.argv[2:]
times = {"ours": [], "theirs": []}
for f in files:
    for result in json.load(open(f))["results"]:
        times[result["command"]] += result["times"]
ours, theirs = statistics.median(times["ours"]), statistics.median(times["theirs"])
print(f"{name}: picconv {ours * 1000:.1f} ms, reference {theirs * 1000:.1f} ms, "
      f"ratio {ours / theirs:.3f} ({len(times['ours'])} runs each)")
EOF
}

compare "jpeg-to-bmp" "$picconv big.jpg -o $work/ours.bmp" "djpeg -bmp -outfile $work/theirs.bmp big.jpg"
compare "bmp-to-jpeg" "$picconv big.bmp -o $work/ours.jpg" "cjpeg -quality 90 -outfile $work/theirs.jpg big.bmp"

# The outputs are the same pictures (djpeg leaves the BMP image-size field 0; ours fills it).
cmp -s ours.jpg theirs.jpg && echo "bmp-to-jpeg: outputs identical" || echo "bmp-to-jpeg: outputs DIFFER"
cmp -s <(tail -c +39 ours.bmp) <(tail -c +39 theirs.bmp) && cmp -s <(head -c 34 ours.bmp) <(head -c 34 theirs.bmp) \
    && echo "jpeg-to-bmp: outputs identical but for the image-size field" || echo "jpeg-to-bmp: outputs DIFFER"
[[ -n ${WORKDIR:-} ]] || rm -rf "$work"
