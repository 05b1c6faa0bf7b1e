#!/usr/bin/env bash
# Builds picview, starts it under Xvfb with a picture given on its command line and saves what
# the screen shows of its window as docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j "$(nproc)" --target picview > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A picture of our own making, so that the screenshot carries nobody else's image.
python3 - "$work/picture.ppm" <<'PY'
import sys, math
w, h = 480, 320
out = bytearray()
for y in range(h):
    for x in range(w):
        r = int(127 + 127 * math.sin(x / 40.0))
        g = int(127 + 127 * math.sin(y / 30.0))
        b = int(255 * x / w)
        out += bytes((r, g, b))
open(sys.argv[1], "wb").write(b"P6 %d %d 255\n" % (w, h) + out)
PY
cjpeg -quality 90 "$work/picture.ppm" > "$work/photo.jpg"

export PICTURE="$work/photo.jpg" PICVIEW_BIN="$root/$build/viewer/picview" OUT="$root/docs/screenshot.png"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  "$PICVIEW_BIN" "$PICTURE" & pid=$!
  for _ in $(seq 50); do
    xwininfo -name Form1 > /dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
  info=$(xwininfo -name Form1)
  x=$(sed -n "s/.*Absolute upper-left X: *//p" <<< "$info")
  y=$(sed -n "s/.*Absolute upper-left Y: *//p" <<< "$info")
  w=$(sed -n "s/.*Width: *//p" <<< "$info")
  h=$(sed -n "s/.*Height: *//p" <<< "$info")
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$OUT"
  kill "$pid"
  wait "$pid" 2> /dev/null || true
'
echo "wrote $OUT"
