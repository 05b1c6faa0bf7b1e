#!/usr/bin/python3
"""Regenerates tests/data/bmp_expected.tsv: the pixels that an independent decoder sees in the BMP
test corpora, stored small as one hash per file.

Decoders: Pillow (Debian python3-pil) for most files; ImageMagick's `convert` for run-length
files (Pillow 9.4 misplaces the odd pixels of RLE4 runs: its g/pal4rle.bmp differs from its own
g/pal4.bmp, while ImageMagick's equals it; and it fills pixels that RLE deltas skip with other
colours than palette entry 0) and where Pillow refuses a file (52/56-byte and 16-byte headers).
Bit-field layouts that Pillow refuses are decoded here and checked against ImageMagick (see
bitfields()). Where `convert` reports an error but still gives a whole picture, the row says
"imagemagick-warned" (rle8-blank holds only an end marker; q/pal4rlecut ends early).
Files that neither reads get no row.

The hash is 64-bit FNV-1a over the RGB bytes, top row first. Channels with fewer than 8 bits are
first mapped back to their stored value (round(p * max / 255)), so that decoders which round the
scaling differently by one still agree; the test applies the same mapping to its own pixels and
checks separately that they are exactly round(v * 255 / max).

Run from the project root: /usr/bin/python3 scripts/bmp_expected.py [testdata-dir]
"""
import glob
import os
import struct
import subprocess
import sys

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, '..', 'shared', 'testdata')
OUT = os.path.join(ROOT, 'tests', 'data', 'bmp_expected.tsv')
SETS = ['bmpsuite-2.8/g', 'bmpsuite-2.8/q', 'bmptestsuite-0.9/bitmaps/valid',
        'bmptestsuite-0.9/bitmaps/questionable']


def channel_bits(raw):
    """Bits per red, green, blue channel as stored (8 for palettes and 24 bits)."""
    if len(raw) < 30:
        return (8, 8, 8)
    hsize = struct.unpack_from('<I', raw, 14)[0]
    if hsize < 40:
        return (8, 8, 8)
    bits, comp = struct.unpack_from('<HI', raw, 28)
    if bits not in (16, 32):
        return (8, 8, 8)
    if comp == 0:
        return (5, 5, 5) if bits == 16 else (8, 8, 8)
    masks = struct.unpack_from('<III', raw, 54)  # after a 40-byte header, or inside a larger one
    return tuple(bin(m).count('1') for m in masks)


def quantize(p, b):
    if b >= 8:
        return p
    mx = (1 << b) - 1
    return (p * mx * 2 + 255) // 510  # round(p * mx / 255)


def fnv(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def header_size(raw):
    """Width and height as the info header gives them."""
    if len(raw) < 26:
        return 0, 0
    if struct.unpack_from('<I', raw, 14)[0] == 12:
        return struct.unpack_from('<HH', raw, 18)
    w, h = struct.unpack_from('<ii', raw, 18)
    return w, abs(h)


def compression(raw):
    if len(raw) < 34 or struct.unpack_from('<I', raw, 14)[0] < 40:
        return 0
    return struct.unpack_from('<I', raw, 30)[0]


def imagemagick(path, raw, depth=8):
    p = subprocess.run(['convert', path, '-depth', str(depth), 'rgb:-'], capture_output=True)
    w, h = header_size(raw)
    if w > 0 and h > 0 and len(p.stdout) == w * h * 3 * depth // 8:
        return 'imagemagick' if p.returncode == 0 else 'imagemagick-warned', (w, h), p.stdout
    return None


def bitfields(path, raw):
    """Pixels of a bit-field file decoded here, scaled as v * 255 / max rounded, accepted only when
    ImageMagick's value of each channel is a function of the stored value found here at every
    pixel (the same pixels in the same places). ImageMagick itself shifts rather than scales, and
    wraps channels of more than 8 bits, so its values cannot be used directly."""
    off = struct.unpack_from('<I', raw, 10)[0]
    w, h = struct.unpack_from('<ii', raw, 18)
    bits = struct.unpack_from('<H', raw, 28)[0]
    masks = struct.unpack_from('<III', raw, 54)
    row = (w * bits + 31) // 32 * 4
    im = imagemagick(path, raw, 16)
    if im is None:
        return None
    q = struct.unpack('>%dH' % (len(im[2]) // 2), im[2])
    out = bytearray()
    seen = [{}, {}, {}]
    for y in range(abs(h)):
        r = y if h < 0 else abs(h) - 1 - y
        for x in range(w):
            at = off + r * row + x * bits // 8
            px = struct.unpack_from('<H' if bits == 16 else '<I', raw, at)[0]
            for k, m in enumerate(masks):
                shift = (m & -m).bit_length() - 1
                mx = m >> shift
                v = (px & m) >> shift
                out.append((v * 255 * 2 + mx) // (2 * mx))
                if seen[k].setdefault(v, q[(y * w + x) * 3 + k]) != q[(y * w + x) * 3 + k]:
                    return None
    return 'python-checked-by-imagemagick', (w, abs(h)), bytes(out)


def pillow(path):
    try:
        im = Image.open(path)
        im.load()
        return 'pillow', im.size, im.convert('RGB').tobytes()
    except Exception:
        return None


def decode(path, raw):
    c = compression(raw)
    if c in (1, 2):  # Pillow 9.4 misplaces RLE4 pixels and fills skipped RLE pixels differently
        return imagemagick(path, raw) or pillow(path)
    got = pillow(path)
    if got is None and c in (3, 6):
        got = bitfields(path, raw)
    return got or imagemagick(path, raw)


def main():
    rows = []
    for s in SETS:
        for path in sorted(glob.glob(os.path.join(DATA, s, '*.bmp'))):
            raw = open(path, 'rb').read()
            got = decode(path, raw)
            if got is None:
                continue
            oracle, (w, h), rgb = got
            bits = channel_bits(raw)
            q = bytes(quantize(v, bits[i % 3]) for i, v in enumerate(rgb))
            rel = os.path.relpath(path, DATA)
            rows.append(f'{rel}\t{oracle}\t{w}\t{h}\t{bits[0]},{bits[1]},{bits[2]}\t{fnv(q):016x}')
    with open(OUT, 'w') as f:
        f.write('# file\tdecoder\twidth\theight\tchannel_bits_rgb\tfnv1a64_of_rgb_rows_top_first\n')
        f.write('# generated by scripts/bmp_expected.py; do not edit\n')
        f.write('\n'.join(rows) + '\n')


if __name__ == '__main__':
    main()
