#!/usr/bin/env bash
# Remakes the run-length BMP files here (tests/platform/bmp_read_test.cpp reads them) with the
# writers of Debian 12: ImageMagick 6.9.11 (imagemagick) and GraphicsMagick 1.3.40
# (graphicsmagick), from a 40-colour palette picture that Pillow (python3-pil) draws. Both writers
# encode each row's padding as pixels, so every width that is not a multiple of 4 has runs past
# the row's end. The test draws the same picture to compare with: keep the two in step.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for w in 29 70 127 331 333; do
  /usr/bin/python3 - "$w" "$tmp/src.png" <<'PY'
import sys
from PIL import Image
w, out = int(sys.argv[1]), sys.argv[2]
colours = 40
im = Image.new('P', (w, 7))
im.putpalette([v for i in range(colours) for v in ((i * 53) % 256, (i * 97) % 256, (i * 31 + 40) % 256)])
px = im.load()
for y in range(7):
    for x in range(w):
        px[x, y] = (x // 5 + 3 * y + x * y // 17) % colours
im.save(out)
PY
  /usr/bin/convert "$tmp/src.png" -compress RLE "bmp3:im-rle8-w$w.bmp"
  gm convert "$tmp/src.png" -compress RLE "bmp3:gm-rle8-w$w.bmp"
done
# A gray picture that ImageMagick's bmp3 writer run-length encodes by itself (8-bit gray: it picks
# RLE8 when that is smaller) with a run of one for each noisy pixel, padding included: more data
# than two bytes a pixel of the picture's width. Its uncompressed twin is the expected picture.
/usr/bin/python3 - "$tmp/gray.png" <<'PY'
import sys
from PIL import Image
w, h = 31, 17
im = Image.new('RGB', (w, h))
px = im.load()
for y in range(h):
    for x in range(w):
        px[x, y] = (x * 255 // (w - 1), y * 255 // (h - 1), (x * 7 + y * 13) % 256)
im.convert('L').save(sys.argv[1])
PY
/usr/bin/convert "$tmp/gray.png" "bmp3:im-gray-w31-auto-rle8.bmp"
/usr/bin/convert "$tmp/gray.png" -compress None "bmp3:im-gray-w31-plain.bmp"
