#!/usr/bin/env python3
"""Builds fuzz/seeds/ from ../shared/testdata: only the suites whose licences let the project
ship them, each with its licence beside it, small files only. Icons and round-trip inputs are
made here (icons wrap bmpsuite's public-domain pictures and the project's own PNG fixtures of
tests/data/icon), and so are JPEGs with restart markers
(cjpeg). Run from anywhere; it replaces
fuzz/seeds/ entirely.

JPEG seeds carry two settings bytes in front of the original file (see fuzz/harness.h): each
file appears with settings 00 00 and with one other pair derived from its name, so that the
corpus starts out covering every scale, gray, 8-bit, speed, staged and abort choice.
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(os.path.dirname(ROOT), "shared", "testdata")
SEEDS = os.path.join(ROOT, "fuzz", "seeds")
MAX_SEED = 40 * 1024  # bytes; larger files slow fuzzing and add little


def small_files(folder, exts=None):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or os.path.getsize(path) > MAX_SEED:
            continue
        if exts and os.path.splitext(name)[1].lower() not in exts:
            continue
        yield name, path


def copy_with(folder_out, files, licences=()):
    os.makedirs(folder_out, exist_ok=True)
    for name, path in files:
        shutil.copyfile(path, os.path.join(folder_out, name))
    for lic in licences:
        shutil.copyfile(lic, os.path.join(folder_out, os.path.basename(lic)))


def bmp_seeds():
    out = os.path.join(SEEDS, "bmp")
    suite = os.path.join(DATA, "bmpsuite-2.8")
    for cls in ("g", "q", "b"):
        # rgb24prof*.bmp embed ICC profiles whose licence is not settled: left out.
        files = [(n, p) for n, p in small_files(os.path.join(suite, cls), {".bmp"}) if "prof" not in n]
        copy_with(os.path.join(out, "bmpsuite", cls), files)
    afl = os.path.join(DATA, "libjpeg-turbo-seed-corpora", "afl-testcases")
    copy_with(os.path.join(out, "afl"), small_files(os.path.join(afl, "bmp", "edges-only", "images")),
              [os.path.join(afl, "LICENSE")])
    bts = os.path.join(DATA, "bmptestsuite-0.9")
    for cls in ("corrupt", "questionable"):
        copy_with(os.path.join(out, "bmptestsuite", cls),
                  small_files(os.path.join(bts, "bitmaps", cls), {".bmp"}))
    shutil.copyfile(os.path.join(bts, "COPYING"), os.path.join(out, "bmptestsuite", "COPYING"))


def settings_for(name):
    digest = hashlib.sha256(name.encode()).digest()
    return [b"\x00\x00", digest[:2]]


def jpeg_seeds():
    out = os.path.join(SEEDS, "jpeg")

    def prefixed(folder_out, files, licences=()):
        os.makedirs(folder_out, exist_ok=True)
        for name, path in files:
            body = open(path, "rb").read()
            for i, prefix in enumerate(settings_for(name)):
                with open(os.path.join(folder_out, f"{name}.s{i}"), "wb") as f:
                    f.write(prefix + body)
        for lic in licences:
            shutil.copyfile(lic, os.path.join(folder_out, os.path.basename(lic)))

    afl = os.path.join(DATA, "libjpeg-turbo-seed-corpora", "afl-testcases")
    for sub in ("jpeg", "jpeg_turbo"):
        prefixed(os.path.join(out, "afl-" + sub), small_files(os.path.join(afl, sub, "edges-only", "images")),
                 [os.path.join(afl, "LICENSE")])
    # The codec's own test images are not copied: the corpus sweep reads them from the test data.
    jd = os.path.join(DATA, "jpeg-decoder")
    files = list(small_files(os.path.join(jd, "tests", "crashtest", "images"), {".jpg"}))
    files += list(small_files(os.path.join(jd, "tests", "reftest", "images"), {".jpg"}))
    prefixed(os.path.join(out, "jpeg-decoder"), files,
             [os.path.join(jd, "LICENSE-MIT"), os.path.join(jd, "LICENSE-APACHE")])


def strip_seeds():
    """JPEGs with restart markers, just large enough for the decode in strips on several threads
    (256 K output pixels within the targets' 1 MiB pixel limit), made here with cjpeg."""
    out = os.path.join(SEEDS, "jpeg", "restart")
    os.makedirs(out, exist_ok=True)
    w, h = 608, 432
    pixels = bytes(v for y in range(h) for x in range(w) for v in (x * 255 // w, y * 255 // h, (x + y) * 127 // (w + h)))
    ppm = b"P6 %d %d 255\n" % (w, h) + pixels
    for name, options in (("rows-420", ["-restart", "1"]), ("mcus-444", ["-sample", "1x1", "-restart", "5B"])):
        body = subprocess.run(["cjpeg", "-quality", "50"] + options, input=ppm, stdout=subprocess.PIPE,
                              check=True).stdout
        for i, prefix in enumerate(settings_for(name)):
            with open(os.path.join(out, f"{name}.jpg.s{i}"), "wb") as f:
                f.write(prefix + body)


def ico_from_bmp(bmp, extra_png=False):
    """One icon entry made of a BMP file's info header, colour table and rows, plus an AND mask."""
    size, width, height = struct.unpack_from("<Iii", bmp, 14)
    if size != 40 or height <= 0:
        return None
    bits = struct.unpack_from("<H", bmp, 28)[0]
    dib = bytearray(bmp[14:])
    struct.pack_into("<i", dib, 8, 2 * height)  # XOR rows, then the AND rows
    mask_row = ((width + 31) // 32) * 4
    rng = random.Random(width * 31 + height)
    mask = bytes(rng.choice((0x00, 0x0F, 0xFF)) for _ in range(mask_row * height))
    dib += mask
    entries = [(width, height, bits, bytes(dib))]
    if extra_png:
        entries.insert(0, (0, 0, 32, b"\x89PNG\r\n\x1a\n" + bytes(24)))
    return pack_icon(entries)


def pack_icon(entries):
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dir_bytes, body = b"", b""
    for w, h, bits, data in entries:
        dir_bytes += struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, 0, 0, 1, bits, len(data), offset + len(body))
        body += data
    return head + dir_bytes + body


def plain_dib(width, height, bits, rng):
    colours = 1 << bits if bits <= 8 else 0
    row = ((width * bits + 31) // 32) * 4
    mask_row = ((width + 31) // 32) * 4
    hdr = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, 0, 0, 0, 0, 0, 0)
    table = bytes(rng.randrange(256) if i % 4 != 3 else 0 for i in range(4 * colours))
    return hdr + table + bytes(rng.randrange(256) for _ in range(row * height)) + \
        bytes(rng.randrange(256) for _ in range(mask_row * height))


def icon_seeds():
    out = os.path.join(SEEDS, "icon")
    os.makedirs(out, exist_ok=True)
    suite = os.path.join(DATA, "bmpsuite-2.8", "g")
    for i, name in enumerate(("pal1.bmp", "pal4.bmp", "pal8.bmp", "rgb16.bmp", "rgb24.bmp", "rgb32.bmp",
                              "pal8topdown.bmp", "rgb16-565.bmp", "rgb32bf.bmp")):
        ico = ico_from_bmp(open(os.path.join(suite, name), "rb").read(), extra_png=(i % 3 == 0))
        if ico:
            with open(os.path.join(out, name.replace(".bmp", ".ico")), "wb") as f:
                f.write(ico)
    rng = random.Random(7)
    for bits in (1, 4, 8, 24, 32):
        entries = [(16, 16, bits, plain_dib(16, 16, bits, rng)), (32, 32, bits, plain_dib(32, 32, bits, rng))]
        with open(os.path.join(out, f"two-sizes-{bits}bit.ico"), "wb") as f:
            f.write(pack_icon(entries))
    with open(os.path.join(out, "png-only.ico"), "wb") as f:
        f.write(pack_icon([(0, 0, 32, b"\x89PNG\r\n\x1a\n" + bytes(24))]))
    with open(os.path.join(out, "256px-8bit.ico"), "wb") as f:
        f.write(pack_icon([(256, 256, 8, plain_dib(256, 256, 8, rng)[:40 + 1024 + 600])]))
    png_icon_seeds(out)


def png_icon_seeds(out):
    """Icons of PNG entries: Pillow's own (tests/data/icon, made by its make.sh), one of each PNG
    colour type and interlacing, one that mixes a DIB and a PNG entry, and one cut inside its PNG
    data."""
    rng = random.Random(13)
    fixtures = os.path.join(ROOT, "tests", "data", "icon")
    for name in ("pillow-48-red.ico", "pillow-64-three-sizes.ico"):
        shutil.copyfile(os.path.join(fixtures, name), os.path.join(out, name))
    kinds = sorted(n for n in os.listdir(fixtures) if n.startswith("kind-") and n.endswith(".png"))
    pngs = [open(os.path.join(fixtures, n), "rb").read() for n in kinds]
    with open(os.path.join(out, "png-kinds.ico"), "wb") as f:
        f.write(pack_icon([(16, 16, 32, png) for png in pngs]))
    for name, png in zip(kinds, pngs):
        with open(os.path.join(out, "png-" + name.replace(".png", ".ico")), "wb") as f:
            f.write(pack_icon([(16, 16, 32, png)]))
    mixed = pack_icon([(32, 32, 24, plain_dib(32, 32, 24, rng)), (16, 16, 32, pngs[-1])])
    with open(os.path.join(out, "png-and-dib.ico"), "wb") as f:
        f.write(mixed)
    whole = open(os.path.join(fixtures, "pillow-64-three-sizes.ico"), "rb").read()
    with open(os.path.join(out, "png-cut.ico"), "wb") as f:
        f.write(whole[:-40])


def roundtrip_seeds():
    out = os.path.join(SEEDS, "roundtrip")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(11)
    # shape (format, top-down, own masks, own palette), width, height, quality, flags, then bytes
    for fmt in range(6):
        for variant in range(3):
            shape = fmt | (variant & 1) * 8 | (variant == 2) * 48
            head = bytes([shape, rng.randrange(64), rng.randrange(64), rng.randrange(100), variant * 5])
            with open(os.path.join(out, f"format{fmt}-v{variant}"), "wb") as f:
                f.write(head + bytes(rng.randrange(256) for _ in range(rng.randrange(16, 3000))))


def main():
    if not os.path.isdir(DATA):
        sys.exit(f"{DATA} is missing")
    shutil.rmtree(SEEDS, ignore_errors=True)
    bmp_seeds()
    jpeg_seeds()
    strip_seeds()
    icon_seeds()
    roundtrip_seeds()
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(SEEDS) for f in fs)
    count = sum(len(fs) for _, _, fs in os.walk(SEEDS))
    print(f"{count} files, {total / 1e6:.2f} MB in {SEEDS}")


if __name__ == "__main__":
    main()
