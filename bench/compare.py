#!/usr/bin/env python3
"""Whole-process comparison of picconv with djpeg, cjpeg, ImageMagick and Pillow on the same files.

For each pair the two commands run alternately (A B, then B A, ...) for --pairs pairs, and each
pair gives one ratio A/B; the median ratio is quoted with its quartiles and extremes. A pair of
djpeg against itself shows how quiet the machine was (its median should lie in 0.97-1.03).
Then hyperfine times every command on its own for the table of medians, /usr/bin/time -v gives
each conversion's peak memory, and callgrind counts the instructions of decoding into the bitmap
beside libjpeg-turbo alone (bench_jpeg_decode).

The pictures are made deterministically (ImageMagick plasma with a fixed seed, then cjpeg at
quality 90, 4:2:0) in the work folder and kept there for later runs.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

SIZES = {"1mp": (1200, 834), "12mp": (4000, 3000), "48mp": (8000, 6000)}


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_inputs(work):
    for name, (w, h) in SIZES.items():
        bmp, jpg = os.path.join(work, name + ".bmp"), os.path.join(work, name + ".jpg")
        if not (os.path.exists(bmp) and os.path.getsize(bmp) > 0):
            print(f"generating {name} ({w}x{h})", file=sys.stderr)
            # -units/-density 0 keeps the resolution fields zero, as cjpeg and our writer do.
            run(["convert", "-seed", "7", "-size", f"{w}x{h}", "plasma:fractal", "-units", "Undefined",
                 "-density", "0", "-type", "truecolor", "BMP3:" + bmp])
        if not (os.path.exists(jpg) and os.path.getsize(jpg) > 0):
            run(["cjpeg", "-quality", "90", "-outfile", jpg, bmp])


def output_of(cmd):
    """The file a command writes: after -o or -outfile, else its last argument (ImageMagick, Pillow)."""
    for flag in ("-o", "-outfile"):
        if flag in cmd:
            return cmd[cmd.index(flag) + 1]
    return cmd[-1].split(":", 1)[-1] if cmd[-1].startswith("BMP3:") else cmd[-1]


def timed(cmd, replace=False):
    """Wall time of one run. Unless replace is set the output is removed first, outside the timed
    part, so that every program writes a new file: replacing one costs picconv a flush to disk
    (it must not lose the old file) that djpeg and cjpeg never pay."""
    if not replace:
        try:
            os.remove(output_of(cmd))
        except FileNotFoundError:
            pass
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def quantiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


def side_by_side(a, b, pairs, replace=False):
    """Alternates a and b; gives the per-pair ratios a/b and the times of each."""
    timed(a), timed(b)  # warm the page cache and the binaries (and leave outputs to replace)
    ta, tb, ratios = [], [], []
    for i in range(pairs):
        if i % 2 == 0:
            x = timed(a, replace)
            y = timed(b, replace)
        else:
            y = timed(b, replace)
            x = timed(a, replace)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    return ta, tb, ratios


def peak_rss_kib(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, check=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)) if m else None


def callgrind(bench, work):
    """Instructions of the picture's whole decode (EnsureBitmap, inclusive) beside those spent in
    the codec's own calls within it, colour 1:1, in one callgrind run. Both come from the same
    decodes, so Google Benchmark's probe iterations do not enter the ratio."""
    cg = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg, bench,
                    "--benchmark_filter=^BM_DecodeTJPEGImage/kind:0/ratio:0/"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", cg], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True, check=True)
    out = {"TJPEGImage decode": 0, "codec calls": 0}
    codec = ("jpeg_read_header", "jpeg_start_decompress", "jpeg_read_scanlines", "jpeg_finish_decompress",
             "jpeg_CreateDecompress", "jpeg_destroy_decompress", "jpeg_abort_decompress")
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+\S*?:(\S+)", line)
        if not m:
            continue
        n, fn = int(m.group(1).replace(",", "")), m.group(2)
        if fn.startswith("jpegpic::TJPEGImage::EnsureBitmap"):
            out["TJPEGImage decode"] = max(out["TJPEGImage decode"], n)
        elif fn in codec:
            out["codec calls"] += n
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--picconv", required=True)
    p.add_argument("--work", default="/tmp/picview-compare")
    p.add_argument("--pairs", type=int, default=21)
    p.add_argument("--decode-bench", help="bench_jpeg_decode, for the callgrind counts")
    p.add_argument("--only", help="run only the comparisons whose name contains this")
    p.add_argument("--json", help="write all results here")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    make_inputs(a.work)
    w = lambda n: os.path.join(a.work, n)
    pc = os.path.abspath(a.picconv)
    # Debian's Pillow belongs to the system's python3, which need not be the first on PATH.
    pil_python = next((py for py in ("/usr/bin/python3", "python3") if shutil.which(py) and subprocess.run(
        [py, "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0), None)
    have_pil = pil_python is not None
    have_im = shutil.which("convert") is not None

    # name, ours, theirs, aim (upper bound on ours/theirs; None: for information)
    cases = []

    def dec(size, opts, djpeg_opts, aim, label):
        cases.append((f"{size} jpeg->bmp {label}",
                      [pc] + opts + [w(size + ".jpg"), "-o", w("ours.bmp")],
                      ["djpeg"] + djpeg_opts + ["-bmp", "-outfile", w("theirs.bmp"), w(size + ".jpg")], aim))

    def enc(size, opts, cjpeg_opts, aim, label):
        cases.append((f"{size} bmp->jpeg {label}",
                      [pc] + opts + [w(size + ".bmp"), "-o", w("ours.jpg")],
                      ["cjpeg", "-quality", "90"] + cjpeg_opts + ["-outfile", w("theirs.jpg"), w(size + ".bmp")],
                      aim))

    djpeg12 = ["djpeg", "-bmp", "-outfile", w("theirs.bmp"), w("12mp.jpg")]
    cases.append(("quiet check: djpeg vs djpeg (12mp)", djpeg12,
                  ["djpeg", "-bmp", "-outfile", w("theirs2.bmp"), w("12mp.jpg")], None))
    dec("12mp", [], [], 1.05, "1:1 vs djpeg -bmp")
    dec("12mp", ["--gray"], ["-grayscale", "-colors", "236"], 1.05, "gray vs djpeg -grayscale -colors 236")
    dec("12mp", ["--depth", "8"], ["-colors", "236"], 1.05, "Depth8 vs djpeg -colors 236")
    for n in (2, 4, 8):
        dec("12mp", ["--scale", str(n)], ["-scale", f"1/{n}"], 1.05, f"1:{n} vs djpeg -scale 1/{n}")
    enc("12mp", [], [], 1.05, "q90 vs cjpeg -quality 90")
    enc("12mp", ["--gray"], ["-grayscale"], 1.05, "gray vs cjpeg -grayscale")
    enc("12mp", ["--progressive"], ["-progressive"], 1.05, "progressive vs cjpeg -progressive")
    dec("1mp", [], [], 1.10, "1:1 vs djpeg -bmp")
    enc("1mp", [], [], 1.10, "q90 vs cjpeg -quality 90")
    dec("48mp", [], [], 1.05, "1:1 vs djpeg -bmp")
    cases.append(("48mp jpeg->bmp 1:8 vs djpeg -bmp at 1:1",
                  [pc, "--scale", "8", w("48mp.jpg"), "-o", w("ours.bmp")],
                  ["djpeg", "-bmp", "-outfile", w("theirs.bmp"), w("48mp.jpg")], 0.40))
    dec("48mp", ["--scale", "8"], ["-scale", "1/8"], 1.05, "1:8 vs djpeg -scale 1/8")
    if have_im:
        # ImageMagick subsamples 4:2:0 below quality 90 only: ask for it, to do the same work.
        cases.append(("12mp jpeg->bmp vs ImageMagick", [pc, w("12mp.jpg"), "-o", w("ours.bmp")],
                      ["convert", w("12mp.jpg"), "BMP3:" + w("im.bmp")], None))
        cases.append(("12mp bmp->jpeg vs ImageMagick", [pc, w("12mp.bmp"), "-o", w("ours.jpg")],
                      ["convert", w("12mp.bmp"), "-quality", "90", "-sampling-factor", "2x2", w("im.jpg")], None))
    if have_pil:
        cases.append(("12mp jpeg->bmp vs Pillow", [pc, w("12mp.jpg"), "-o", w("ours.bmp")],
                      [pil_python, "-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])",
                       w("12mp.jpg"), w("pil.bmp")], None))
        cases.append(("12mp bmp->jpeg vs Pillow", [pc, w("12mp.bmp"), "-o", w("ours.jpg")],
                      [pil_python, "-c",
                       "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], quality=90)",
                       w("12mp.bmp"), w("pil.jpg")], None))
    # The same work writing over an existing output: picconv then flushes the new file and the
    # folder before the old content is gone.
    for name, ours, theirs, aim in list(cases):
        if name.startswith(("12mp jpeg->bmp 1:1", "12mp jpeg->bmp 1:8", "12mp bmp->jpeg q90", "1mp ")):
            cases.append((name + " (replacing)", ours, theirs, None))
    if a.only:
        cases = [c for c in cases if a.only in c[0]]

    results = {"machine": machine(), "pairs": a.pairs, "cases": [], "memory": [], "callgrind": None}
    print(f"{'comparison':58} {'A ms':>7} {'B ms':>7} {'ratio':>6}  {'q1-q3':>11}  {'min-max':>11}  aim")
    for name, ours, theirs, aim in cases:
        ta, tb, ratios = side_by_side(ours, theirs, a.pairs, replace=name.endswith("(replacing)"))
        q1, med, q3 = quantiles(ratios)
        ok = "" if aim is None else ("ok" if med <= aim else "MISSED") + f" (<= {aim:.2f})"
        print(f"{name:58} {statistics.median(ta) * 1e3:7.1f} {statistics.median(tb) * 1e3:7.1f} {med:6.3f}  "
              f"{q1:.3f}-{q3:.3f}  {min(ratios):.3f}-{max(ratios):.3f}  {ok}", flush=True)
        results["cases"].append({"name": name, "ours": ours, "theirs": theirs, "aim": aim,
                                 "median_a_s": statistics.median(ta), "median_b_s": statistics.median(tb),
                                 "ratio_median": med, "ratio_q1": q1, "ratio_q3": q3,
                                 "ratio_min": min(ratios), "ratio_max": max(ratios)})

    if not a.only:
        print("\npeak memory (maximum resident set size)")
        for name, ours, theirs, _ in cases:
            if "quiet" in name or "replacing" in name:
                continue
            mine, other = peak_rss_kib(ours), peak_rss_kib(theirs)
            src = [x for x in ours if x.endswith((".jpg", ".bmp")) and "ours" not in x][0]
            print(f"  {name:58} picconv {mine / 1024:7.1f} MiB   other {other / 1024:7.1f} MiB   "
                  f"(input {os.path.getsize(src) / 2**20:.1f} MiB)")
            results["memory"].append({"name": name, "ours_kib": mine, "theirs_kib": other,
                                      "input_bytes": os.path.getsize(src)})
        if shutil.which("hyperfine"):
            print("\nhyperfine medians (each command alone)")
            md = w("hyperfine.md")
            cmds = {}  # command -> its output, removed before each run (one --prepare per command)
            for name, ours, theirs, _ in cases:
                if "quiet" not in name and "replacing" not in name and "12mp" in name:
                    # Quoted: hyperfine -N splits words as a shell would (Pillow's -c script).
                    cmds.setdefault(shlex.join(ours), output_of(ours))
                    cmds.setdefault(shlex.join(theirs), output_of(theirs))
            prepare = [x for out in cmds.values() for x in ("--prepare", "rm -f " + out)]
            subprocess.run(["hyperfine", "-N", "--warmup", "2", "--runs", "15", "--export-json", w("hyperfine.json"),
                            "--export-markdown", md] + prepare + list(cmds), stdout=subprocess.DEVNULL, check=True)
            for r in json.load(open(w("hyperfine.json")))["results"]:
                print(f"  {r['median'] * 1e3:8.1f} ms  {r['command'].replace(a.work + '/', '')}")
                results.setdefault("hyperfine", []).append({"command": r["command"], "median_s": r["median"]})
        if a.decode_bench and shutil.which("valgrind"):
            print("\ninstructions of 12-megapixel colour decodes at 1:1 (callgrind, all iterations)")
            counts = callgrind(a.decode_bench, a.work)
            for k, v in counts.items():
                print(f"  {k:36} {v / 1e6:9.1f} M")
            print(f"  whole decode / codec calls: {counts['TJPEGImage decode'] / counts['codec calls']:.4f} "
                  "(aim <= 1.05)")
            results["callgrind"] = counts
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": os.cpu_count(), "cpu": model}


if __name__ == "__main__":
    main()
