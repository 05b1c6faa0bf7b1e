#!/usr/bin/env python3
"""Writes the files that cost more than they hold into a folder, for measuring the work and memory
budgets with picconv (bench/hostile_measure.sh). Built from markers the way
tests/corpus/hostile_files_test.cpp builds its fixtures: every DC difference is 0 (a 1-bit code)
and every AC band is empty (end-of-band runs), so a scan of any size takes a few bytes.

    python3 bench/hostile_files.py OUT_DIR
"""
import os
import struct
import sys
import zlib


def marker(code, body):
    return bytes([0xFF, code]) + struct.pack(">H", len(body) + 2) + body


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, bits, count):
        for i in range(count - 1, -1, -1):
            self.acc = ((self.acc << 1) | ((bits >> i) & 1)) & 0xFF
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = 0
                self.n = 0

    def finish(self):
        while self.n:
            self.put(1, 1)
        return bytes(self.out)


def frame_header(w, h, components=1, progressive=False, full_chroma=False):
    """SOI, tables and the frame header; 3 components sample 4:2:0 (4:4:4 with full_chroma), 4 are
    CMYK (Adobe marker)."""
    b = b"\xFF\xD8"
    if components == 4:
        b += marker(0xEE, b"Adobe\x00" + bytes([100, 0, 0, 0, 0, 0]))
    b += marker(0xDB, bytes([0]) + bytes([1] * 64))
    sof = bytes([8]) + struct.pack(">HH", h, w) + bytes([components])
    for c in range(components):
        sof += bytes([c + 1, 0x22 if components == 3 and c == 0 and not full_chroma else 0x11, 0])
    b += marker(0xC2 if progressive else 0xC0, sof)
    # DC table 0: one 1-bit code, category 0. AC table 0: 4-bit codes for EOB0..EOB14.
    dht = bytes([0x00, 1]) + bytes(15) + bytes([0])
    dht += bytes([0x10, 0, 0, 0, 15]) + bytes(12) + bytes(k << 4 for k in range(15))
    return b + marker(0xC4, dht)


def scan_header(components, ss, se, ah=0, al=0):
    sos = bytes([components])
    for c in range(components):
        sos += bytes([c + 1, 0x00])
    return marker(0xDA, sos + bytes([ss, se, (ah << 4) | al]))


def header_only(w, h, components, progressive):
    """A header that claims the picture and holds nothing else: the data ends at the first scan."""
    sos = scan_header(components, 0, 0) if progressive else scan_header(components, 0, 63)
    return frame_header(w, h, components, progressive) + sos


def end_of_band_runs(blocks):
    """An AC scan's data that ends the band of every one of the blocks (runs of at most 32767)."""
    runs = BitWriter()
    left = blocks
    while left > 0:
        run = min(left, 32767)
        k = run.bit_length() - 1
        runs.put(k, 4)
        runs.put(run - (1 << k), k)
        left -= run
    return runs.finish()


def full_scans(w, h, scans, repeated=True):
    """A gray progressive picture: a DC scan, then full-picture AC scans of end-of-band runs.
    Repeated: each sends coefficients 1-63 again at full precision; else each refines a bit."""
    blocks = ((w + 7) // 8) * ((h + 7) // 8)
    b = frame_header(w, h, 1, True) + scan_header(1, 0, 0)
    dc = BitWriter()
    for _ in range(blocks // 8):
        dc.put(0, 8)
    dc.put(0, blocks % 8)
    b += dc.finish()
    body = end_of_band_runs(blocks)
    for i in range(scans):
        header = scan_header(1, 1, 63) if repeated else scan_header(1, 1, 63, 0 if i == 0 else 14 - i, 13 - i)
        b += header + body
    return b + b"\xFF\xD9"


def one_coefficient_scans(w, h, scans):
    """A DC scan, then scans of one new AC coefficient each: within the scan work, but a staged
    decode would make a full-size pass for each."""
    b = full_scans(w, h, 0)[:-2]
    blocks = ((w + 7) // 8) * ((h + 7) // 8)
    body = end_of_band_runs(blocks)
    for i in range(1, scans + 1):
        b += scan_header(1, i, i) + body
    return b + b"\xFF\xD9"


def colour_coefficient_scans(w, h, scans):
    """A 4:4:4 colour picture: one DC scan of all three components, then scans of one new AC
    coefficient of one component each (the components in turn). Within the scan work, but each
    staged pass costs a full-size output pass while the scans cost almost nothing."""
    blocks = ((w + 7) // 8) * ((h + 7) // 8)
    b = frame_header(w, h, 3, True, full_chroma=True) + scan_header(3, 0, 0)
    dc = BitWriter()
    for _ in range(3 * blocks // 8):
        dc.put(0, 8)
    dc.put(0, 3 * blocks % 8)
    b += dc.finish()
    body = end_of_band_runs(blocks)
    for i in range(scans):
        k = i // 3 + 1
        b += marker(0xDA, bytes([1, i % 3 + 1, 0x00, k, k, 0])) + body
    return b + b"\xFF\xD9"


def icon_bomb():
    """65535 directory entries all naming one 1024 x 1024 PNG whose pixel data decodes to its last
    row and then fails its checksum (as tests/corpus/hostile_files_test.cpp makes it)."""
    def chunk(kind, data, spoil=False):
        crc = zlib.crc32(kind + data) ^ (1 if spoil else 0)
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)
    raw = b"".join(b"\0" + b"".join(bytes([x & 255, y, 7, 255]) for x in range(1024))
                   for y in range(256)) * 4
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1024, 1024, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6), spoil=True) + chunk(b"IEND", b""))
    at = 6 + 16 * 65535
    entry = bytes([32, 32, 0, 0]) + struct.pack("<HHII", 1, 32, len(png), at)
    return struct.pack("<HHH", 0, 1, 65535) + entry * 65535 + png


FILES = {
    "scans1000-4000.jpg": lambda: full_scans(4000, 4000, 1000),
    "scans1000-16000.jpg": lambda: full_scans(16000, 16000, 1000),
    "bits14-4000.jpg": lambda: full_scans(4000, 4000, 14, repeated=False),
    "bits14-16000.jpg": lambda: full_scans(16000, 16000, 14, repeated=False),
    "coef14-4000.jpg": lambda: one_coefficient_scans(4000, 4000, 14),
    "coef14-16000.jpg": lambda: one_coefficient_scans(16000, 16000, 14),
    "colour14-10900.jpg": lambda: colour_coefficient_scans(10900, 10900, 13),
    "prog420-18900.jpg": lambda: header_only(18900, 18900, 3, True),
    "cmyk-65500.jpg": lambda: header_only(65500, 65500, 4, False),
    "baseline-18900.jpg": lambda: header_only(18900, 18900, 3, False),
    "baseline-18900-eoi.jpg": lambda: header_only(18900, 18900, 3, False) + b"\xFF\xD9",
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    with open(os.path.join(sys.argv[1], "icon-bomb.ico"), "wb") as f:
        f.write(icon_bomb())
    for name, build in FILES.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(build())


if __name__ == "__main__":
    main()
