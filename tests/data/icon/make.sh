#!/usr/bin/env bash
# Remakes the icons and PNG pictures here (tests/platform/icon_test.cpp reads them) with Pillow
# 9.4 (Debian 12 python3-pil), every one of whose icons holds PNG entries, and one interlaced PNG
# with ImageMagick 6.9.11. The test draws the same pictures to compare with: keep them in step.
set -euo pipefail
cd "$(dirname "$0")"
/usr/bin/python3 - <<'PY'
from PIL import Image

# The issue's own example: one red 48 x 48 picture, written as 16, 24, 32 and 48 pixel entries.
Image.new('RGBA', (48, 48), 'red').save('pillow-48-red.ico')

# 64 x 64: red rises to the right, green downwards, blue 128; the top-left 8 x 8 corner is
# transparent. Written as 16, 32 and 64 pixel entries.
def picture(mode, w, h):
    im = Image.new('RGBA', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = (x * 4 % 256, y * 4 % 256, 128, 0 if x < 8 and y < 8 else 255)
    return im
picture('RGBA', 64, 64).save('pillow-64-three-sizes.ico', sizes=[(16, 16), (32, 32), (64, 64)])

# One 16 x 16 PNG of each colour type: gray, gray and alpha, palette with a transparent entry,
# RGB, and 16-bit gray.
base = picture('RGBA', 16, 16)
base.convert('L').save('kind-gray.png')
base.convert('LA').save('kind-gray-alpha.png')
pal = base.convert('RGB').quantize(colors=16)
pal.info['transparency'] = 0
pal.save('kind-palette.png', transparency=0)
base.convert('RGB').save('kind-rgb.png')
base.convert('L').convert('I').point(lambda v: v * 257).convert('I;16').save('kind-gray16.png')
base.save('kind-rgba.png')
PY
/usr/bin/convert kind-rgba.png -strip -interlace PNG PNG32:kind-rgba-interlaced.png
# The pixels Pillow decodes from each (red, green, blue, alpha bytes, top row first), as an
# FNV-1a 64-bit hash. Pillow clips 16-bit gray instead of scaling it, so that file is held to
# its 8-bit twin's pixels instead.
/usr/bin/python3 - > kinds.tsv <<'PY'
import glob
from PIL import Image
print('# file\tfnv1a64 of the RGBA rows, top first, as Pillow decodes them (make.sh)')
for name in sorted(glob.glob('kind-*.png')):
    source = 'kind-gray.png' if name == 'kind-gray16.png' else name
    h = 0xcbf29ce484222325
    for byte in Image.open(source).convert('RGBA').tobytes():
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    print(f'{name}\t{h:016x}')
PY
