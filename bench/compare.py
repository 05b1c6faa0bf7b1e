#!/usr/bin/env python3
"""Whole-process comparison of picconv with djpeg, cjpeg, vips, ImageMagick and Pillow on the same files.

For each pair the two commands run alternately (A B, then B A, ...) for --pairs pairs, and each
pair gives one ratio A/B; the median ratio is quoted with its quartiles and extremes. A pair of
djpeg against itself shows how quiet the machine was (its median should lie in 0.97-1.03).

Every table is taken in two regimes: back-to-back ("warm": one run straight after the other) and
after an idle pause ("idle": --idle-seconds of sleep before every run, as when a user types a
command on a machine that sat idle), and on each CPU set of --cpus (taskset; "all" is every core
this process may use). The single conversions are followed, in a full run, by a batch of 200
JPEGs (2-12 MP) to BMP and back on 4 cores (picconv -j, when it has it, against xargs -P 4 of
djpeg/cjpeg and of vips), then hyperfine, peak memory and callgrind.

The pictures are made deterministically in the work folder and kept there for later runs:
ImageMagick plasma (seed 7), and "photo" the same with Gaussian noise (sigma 10, vips) so that
its JPEG is as large as a camera's; cjpeg encodes both at quality 90, 4:2:0. vips reads the
same pixels from a PPM copy (it has no BMP reader of its own).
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
PHOTOS = ("12mp", "48mp")  # also made as "<size>-photo"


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
    if not shutil.which("vips"):
        return
    for name in SIZES:
        ppm = os.path.join(work, name + ".ppm")
        if not os.path.exists(ppm):
            run(["convert", os.path.join(work, name + ".bmp"), ppm])
    for name in PHOTOS:
        w, h = SIZES[name]
        base = os.path.join(work, name + "-photo")
        if os.path.exists(base + ".jpg") and os.path.getsize(base + ".jpg") > 0:
            continue
        print(f"generating {name}-photo", file=sys.stderr)
        noise, noisy = base + ".noise.v", base + ".sum.v"
        run(["vips", "gaussnoise", noise, str(w), str(h), "--sigma", "10", "--mean", "0"])
        run(["vips", "add", os.path.join(work, name + ".ppm"), noise, noisy])
        run(["vips", "cast", noisy, base + ".ppm", "uchar"])
        os.remove(noise), os.remove(noisy)
        run(["convert", base + ".ppm", "-units", "Undefined", "-density", "0", "-type", "truecolor",
             "BMP3:" + base + ".bmp"])
        run(["cjpeg", "-quality", "90", "-outfile", base + ".jpg", base + ".bmp"])
    for name in PHOTOS:
        # The same coefficients with a restart marker after every MCU row, as many cameras write.
        base = os.path.join(work, name + "-photo")
        if not (os.path.exists(base + "-rst.jpg") and os.path.getsize(base + "-rst.jpg") > 0):
            run(["jpegtran", "-restart", "1", "-outfile", base + "-rst.jpg", base + ".jpg"])


def output_of(cmd):
    """The file a command writes: after -o or -outfile; vips OP IN OUT; else its last argument
    (ImageMagick, Pillow). A leading taskset is skipped."""
    if cmd[0] == "taskset":
        cmd = cmd[3:]
    for flag in ("-o", "-outfile"):
        if flag in cmd:
            return cmd[cmd.index(flag) + 1]
    if os.path.basename(cmd[0]) == "vips":
        return cmd[3]
    return cmd[-1].split(":", 1)[-1] if cmd[-1].startswith("BMP3:") else cmd[-1]


def timed(cmd, replace=False, idle=0.0):
    """Wall time of one run. Unless replace is set the output is removed first, outside the timed
    part, so that every program writes a new file: replacing one costs picconv a flush to disk
    (it must not lose the old file) that djpeg and cjpeg never pay. With idle, the machine is
    left alone that many seconds first."""
    if not replace:
        try:
            os.remove(output_of(cmd))
        except FileNotFoundError:
            pass
    if idle:
        time.sleep(idle)
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def quantiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


def side_by_side(a, b, pairs, replace=False, idle=0.0):
    """Alternates a and b; gives the per-pair ratios a/b and the times of each."""
    timed(a), timed(b)  # warm the page cache and the binaries (and leave outputs to replace)
    ta, tb, ratios = [], [], []
    for i in range(pairs):
        if i % 2 == 0:
            x = timed(a, replace, idle)
            y = timed(b, replace, idle)
        else:
            y = timed(b, replace, idle)
            x = timed(a, replace, idle)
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


def single_cases(w, pc, full, have_vips):
    """(name, ours, theirs, aim back-to-back, aim after idle): aims are upper bounds on ours/theirs."""
    cases = []

    def dec(size, opts, djpeg_opts, aim, idle_aim, label):
        cases.append((f"{size} jpeg->bmp {label}",
                      [pc] + opts + [w(size + ".jpg"), "-o", w("ours.bmp")],
                      ["djpeg"] + djpeg_opts + ["-bmp", "-outfile", w("theirs.bmp"), w(size + ".jpg")], aim,
                      idle_aim))

    def enc(size, opts, cjpeg_opts, aim, idle_aim, label):
        cases.append((f"{size} bmp->jpeg {label}",
                      [pc] + opts + [w(size + ".bmp"), "-o", w("ours.jpg")],
                      ["cjpeg", "-quality", "90"] + cjpeg_opts + ["-outfile", w("theirs.jpg"), w(size + ".bmp")],
                      aim, idle_aim))

    def vips(size, kind, aim, label):
        if not have_vips:
            return
        if kind == "dec":
            ours = [pc, w(size + ".jpg"), "-o", w("ours.bmp")]
            theirs = ["vips", "copy", w(size + ".jpg"), w("vips.ppm")]
        elif kind == "enc":
            ours = [pc, w(size + ".bmp"), "-o", w("ours.jpg")]
            # vips keeps full-resolution colour at quality 90 unless told: ask for 4:2:0, as ours.
            theirs = ["vips", "jpegsave", w(size + ".ppm"), w("vips.jpg"), "--Q", "90", "--subsample-mode", "on"]
        else:
            ours = [pc, "--scale", "8", w(size + ".jpg"), "-o", w("ours.bmp")]
            theirs = ["vips", "jpegload", w(size + ".jpg"), w("vips.ppm"), "--shrink", "8"]
        cases.append((f"{size} {label}", ours, theirs, aim, None))

    cases.append(("quiet check: djpeg vs djpeg (12mp)", ["djpeg", "-bmp", "-outfile", w("theirs.bmp"), w("12mp.jpg")],
                  ["djpeg", "-bmp", "-outfile", w("theirs2.bmp"), w("12mp.jpg")], None, None))
    for size in ("12mp", "48mp", "48mp-photo") if have_vips else ("12mp", "48mp"):
        big = size.startswith("48")
        dec(size, [], [], 0.70 if big else 1.05, 0.85, "1:1 vs djpeg -bmp")
        enc(size, [], [], 0.70 if big else 1.05, 0.85, "q90 vs cjpeg -quality 90")
    if have_vips and full:
        dec("12mp-photo", [], [], 1.05, 0.85, "1:1 vs djpeg -bmp")
        enc("12mp-photo", [], [], 1.05, 0.85, "q90 vs cjpeg -quality 90")
    vips("48mp", "dec", 0.85, "jpeg->bmp 1:1 vs vips copy to .ppm")
    vips("48mp", "enc", 0.85, "bmp->jpeg q90 vs vips jpegsave (.ppm in)")
    # At 1:8 the codec's work is djpeg's and the output small: no better than even, in both regimes.
    dec("48mp", ["--scale", "8"], ["-scale", "1/8"], 1.0, 1.0, "1:8 vs djpeg -scale 1/8")
    if have_vips:
        # Restart markers let the decode run in strips on every core it may use.
        dec("48mp-photo-rst", [], [], 0.70, 0.85, "1:1 vs djpeg -bmp (strips)")
        dec("48mp-photo-rst", ["--scale", "8"], ["-scale", "1/8"], 1.0, 1.0, "1:8 vs djpeg -scale 1/8 (strips)")
        cases.append(("48mp-photo-rst jpeg->bmp 1:1 vs vips copy to .ppm (strips)",
                      [pc, w("48mp-photo-rst.jpg"), "-o", w("ours.bmp")],
                      ["vips", "copy", w("48mp-photo-rst.jpg"), w("vips.ppm")], 0.85, None))
    if not full:
        return cases
    vips("48mp", "shrink", None, "jpeg->bmp 1:8 vs vips jpegload --shrink 8")
    dec("12mp", ["--gray"], ["-grayscale", "-colors", "236"], 1.05, None, "gray vs djpeg -grayscale -colors 236")
    dec("12mp", ["--depth", "8"], ["-colors", "236"], 1.05, None, "Depth8 vs djpeg -colors 236")
    for n in (2, 4, 8):
        dec("12mp", ["--scale", str(n)], ["-scale", f"1/{n}"], 1.05, 1.05 if n == 8 else None,
            f"1:{n} vs djpeg -scale 1/{n}")
    enc("12mp", ["--gray"], ["-grayscale"], 1.05, None, "gray vs cjpeg -grayscale")
    enc("12mp", ["--progressive"], ["-progressive"], 1.05, None, "progressive vs cjpeg -progressive")
    dec("1mp", [], [], 1.10, None, "1:1 vs djpeg -bmp")
    enc("1mp", [], [], 1.10, None, "q90 vs cjpeg -quality 90")
    cases.append(("48mp jpeg->bmp 1:8 vs djpeg -bmp at 1:1",
                  [pc, "--scale", "8", w("48mp.jpg"), "-o", w("ours.bmp")],
                  ["djpeg", "-bmp", "-outfile", w("theirs.bmp"), w("48mp.jpg")], 0.40, None))
    pil_python = next((py for py in ("/usr/bin/python3", "python3") if shutil.which(py) and subprocess.run(
        [py, "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0), None)
    if shutil.which("convert"):
        # ImageMagick subsamples 4:2:0 below quality 90 only: ask for it, to do the same work.
        cases.append(("12mp jpeg->bmp vs ImageMagick", [pc, w("12mp.jpg"), "-o", w("ours.bmp")],
                      ["convert", w("12mp.jpg"), "BMP3:" + w("im.bmp")], None, None))
        cases.append(("12mp bmp->jpeg vs ImageMagick", [pc, w("12mp.bmp"), "-o", w("ours.jpg")],
                      ["convert", w("12mp.bmp"), "-quality", "90", "-sampling-factor", "2x2", w("im.jpg")], None,
                      None))
    if pil_python:
        cases.append(("12mp jpeg->bmp vs Pillow", [pc, w("12mp.jpg"), "-o", w("ours.bmp")],
                      [pil_python, "-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])",
                       w("12mp.jpg"), w("pil.bmp")], None, None))
        cases.append(("12mp bmp->jpeg vs Pillow", [pc, w("12mp.bmp"), "-o", w("ours.jpg")],
                      [pil_python, "-c",
                       "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], quality=90)",
                       w("12mp.bmp"), w("pil.jpg")], None, None))
    # The same work writing over an existing output: picconv then flushes the new file and the
    # folder before the old content is gone.
    for name, ours, theirs, _, _ in list(cases):
        if name.startswith(("12mp jpeg->bmp 1:1", "12mp jpeg->bmp 1:8", "12mp bmp->jpeg q90", "1mp ")):
            cases.append((name + " (replacing)", ours, theirs, None, None))
    return cases


def pinned(cmd, cpus):
    return cmd if cpus == "all" else ["taskset", "-c", cpus] + cmd


def compare_table(cases, pairs, cpus, idle, results):
    regime = f"after {idle:g} s idle" if idle else "back-to-back"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"\n== {regime}, cpus {cpus}, {pairs} pairs (load average before: {load})")
    print(f"{'comparison':58} {'A ms':>7} {'B ms':>7} {'ratio':>6}  {'q1-q3':>11}  {'min-max':>11}  aim")
    for name, ours, theirs, aim_warm, aim_idle in cases:
        aim = aim_idle if idle else aim_warm
        if idle and aim is None and "quiet" not in name:
            continue  # after idle only the cases with an aim there (and the quiet check)
        ta, tb, ratios = side_by_side(pinned(ours, cpus), pinned(theirs, cpus), pairs,
                                      replace=name.endswith("(replacing)"), idle=idle)
        q1, med, q3 = quantiles(ratios)
        ok = ""
        if aim is not None:
            ok = ("ok" if med <= aim else "MISSED") + f" (<= {aim:.2f})"
            if q1 < 0.9 * med or q3 > 1.1 * med:
                ok += ", quartiles past +-10%"
        print(f"{name:58} {statistics.median(ta) * 1e3:7.1f} {statistics.median(tb) * 1e3:7.1f} {med:6.3f}  "
              f"{q1:.3f}-{q3:.3f}  {min(ratios):.3f}-{max(ratios):.3f}  {ok}", flush=True)
        results["cases"].append({"name": name, "cpus": cpus, "idle_s": idle, "ours": ours, "theirs": theirs,
                                 "aim": aim, "median_a_s": statistics.median(ta),
                                 "median_b_s": statistics.median(tb), "ratio_median": med, "ratio_q1": q1,
                                 "ratio_q3": q3, "ratio_min": min(ratios), "ratio_max": max(ratios),
                                 "times_a_s": ta, "times_b_s": tb})


def check_outputs(w, pc):
    """The 1:1 outputs against djpeg's and cjpeg's (djpeg leaves the BMP image-size field 0)."""
    print("\noutputs against the codec's tools")
    for size in ("12mp", "48mp"):
        run([pc, w(size + ".jpg"), "-o", w("ours.bmp")])
        run(["djpeg", "-bmp", "-outfile", w("theirs.bmp"), w(size + ".jpg")])
        a, b = open(w("ours.bmp"), "rb").read(), open(w("theirs.bmp"), "rb").read()
        same = len(a) == len(b) and a[:34] == b[:34] and a[38:] == b[38:]
        print(f"  {size} jpeg->bmp: {'identical but for the image-size field' if same else 'DIFFER'}")
        run([pc, w(size + ".bmp"), "-o", w("ours.jpg")])
        run(["cjpeg", "-quality", "90", "-outfile", w("theirs.jpg"), w(size + ".bmp")])
        same = open(w("ours.jpg"), "rb").read() == open(w("theirs.jpg"), "rb").read()
        print(f"  {size} bmp->jpeg: {'identical' if same else 'DIFFER'}")
    if os.path.exists(w("48mp-photo-rst.jpg")):
        for scale in ("1", "8"):
            run([pc, "--scale", scale, w("48mp-photo-rst.jpg"), "-o", w("ours.bmp")])
            run(["djpeg", "-scale", "1/" + scale, "-bmp", "-outfile", w("theirs.bmp"), w("48mp-photo-rst.jpg")])
            a, b = open(w("ours.bmp"), "rb").read(), open(w("theirs.bmp"), "rb").read()
            same = len(a) == len(b) and a[:34] == b[:34] and a[38:] == b[38:]
            print(f"  48mp-photo-rst jpeg->bmp 1:{scale} (strips): "
                  f"{'identical but for the image-size field' if same else 'DIFFER'}")


def make_batch(work, count=200):
    """count JPEGs of 2 to 12 MP, lossless crops (jpegtran) at fixed places of the 48 MP photo."""
    folder = os.path.join(work, "batch", "in")
    if os.path.isdir(folder) and len(os.listdir(folder)) == count:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print(f"generating {count} batch pictures", file=sys.stderr)
    seed = 7
    for i in range(count):
        seed = (seed * 1103515245 + 12345) % 2**31
        mp = 2 + (seed % 1001) / 100  # 2.00 .. 12.00 megapixels, 4:3
        h = int((mp * 1e6 * 3 / 4) ** 0.5) // 16 * 16
        wd = h * 4 // 3 // 16 * 16
        x, y = (seed // 1001) % (8000 - wd) // 16 * 16, (seed // 7) % (6000 - h) // 16 * 16
        run(["jpegtran", "-crop", f"{wd}x{h}+{x}+{y}", "-outfile", os.path.join(folder, f"p{i:03}.jpg"),
             os.path.join(work, "48mp-photo.jpg")])
    return folder


def batch(a, work, pc, results):
    """200 JPEGs to BMP and the BMPs back to JPEG, on 4 cores (or all, when fewer)."""
    have_jobs = b"--jobs" in subprocess.run([pc, "--help"], stdout=subprocess.PIPE).stdout
    if not have_jobs:
        print("\nbatch: skipped, this picconv has no -j")
        return
    src = make_batch(work)
    cores = os.sched_getaffinity(0)
    cpus = ",".join(str(c) for c in sorted(cores)[:4])
    n = min(4, len(cores))
    out, back = os.path.join(work, "batch", "out"), os.path.join(work, "batch", "back")
    q = shlex.quote
    cmds = {
        f"picconv -j {n}": f"{q(pc)} -j {n} -d {out} --to bmp {src}/*.jpg && {q(pc)} -j {n} -d {back} --to jpg {out}/*.bmp",
        "picconv -j 1": f"{q(pc)} -j 1 -d {out} --to bmp {src}/*.jpg && {q(pc)} -j 1 -d {back} --to jpg {out}/*.bmp",
        # Not an aim: how far the four workers scale over one core, since -j 1 on four cores already
        # keeps more than one busy with its helper threads.
        "picconv -j 1, one core": f"{q(pc)} -j 1 -d {out} --to bmp {src}/*.jpg && {q(pc)} -j 1 -d {back} --to jpg {out}/*.bmp",
        f"xargs -P {n} djpeg/cjpeg": f"cd {src} && ls | xargs -P {n} -I{{}} djpeg -bmp -outfile {out}/{{}}.bmp {{}} && "
                                   f"cd {out} && ls | xargs -P {n} -I{{}} cjpeg -quality 90 -outfile {back}/{{}}.jpg {{}}",
    }
    if shutil.which("vips"):
        cmds[f"xargs -P {n} vips"] = (
            f"cd {src} && ls | xargs -P {n} -I{{}} vips copy {{}} {out}/{{}}.ppm && cd {out} && "
            f"ls | xargs -P {n} -I{{}} vips jpegsave {{}} {back}/{{}}.jpg --Q 90 --subsample-mode on")
    names = list(cmds)
    times = {k: [] for k in names}
    for r in range(a.batch_rounds):
        for k in (names if r % 2 == 0 else names[::-1]):
            for d in (out, back):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            subprocess.run(["sync"])
            t = time.perf_counter()
            on = cpus.split(",")[0] if k.endswith("one core") else cpus
            subprocess.run(["taskset", "-c", on, "bash", "-c", cmds[k]], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times[k].append(time.perf_counter() - t)
    for d in (out, back):
        shutil.rmtree(d, ignore_errors=True)
    ref = names[0]
    print(f"\n== batch: 200 JPEGs (2-12 MP) to BMP and back, cpus {cpus}, {a.batch_rounds} rounds")
    for k in names:
        ratios = [x / y for x, y in zip(times[ref], times[k])]
        print(f"  {k:28} {statistics.median(times[k]):7.2f} s   {ref} / this: {statistics.median(ratios):.3f} "
              f"({min(ratios):.3f}-{max(ratios):.3f})")
        results.setdefault("batch", []).append({"command": cmds[k], "name": k, "times_s": times[k]})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--picconv", required=True)
    p.add_argument("--work", default="/tmp/picview-compare")
    p.add_argument("--quick", action="store_true",
                   help="the aims' conversions only, 5 pairs, all cores, no batch or extra measurements")
    p.add_argument("--pairs", type=int, help="pairs back-to-back (default 21, quick 5)")
    p.add_argument("--idle-pairs", type=int, help="pairs after idle (default 7, quick 5)")
    p.add_argument("--idle-seconds", type=float, default=3.0)
    p.add_argument("--regime", choices=("warm", "idle", "both"), default="both")
    p.add_argument("--cpus", help="CPU sets, ';'-separated: 'all' or a taskset list (default 'all;0,1', quick 'all')")
    p.add_argument("--batch-rounds", type=int, default=5)
    p.add_argument("--no-batch", action="store_true")
    p.add_argument("--batch-only", action="store_true", help="the 200-file batch alone")
    p.add_argument("--decode-bench", help="bench_jpeg_decode, for the callgrind counts")
    p.add_argument("--only", help="run only the comparisons whose name contains this ('|' between alternatives)")
    p.add_argument("--json", help="write all results here")
    a = p.parse_args()
    pairs = a.pairs or (5 if a.quick else 21)
    idle_pairs = a.idle_pairs or (5 if a.quick else 7)
    cpu_sets = (a.cpus or ("all" if a.quick else "all;0,1")).split(";")
    os.makedirs(a.work, exist_ok=True)
    make_inputs(a.work)
    w = lambda n: os.path.join(a.work, n)
    pc = os.path.abspath(a.picconv)
    cases = single_cases(w, pc, not a.quick, shutil.which("vips") is not None)
    if a.only:
        cases = [c for c in cases if any(part in c[0] for part in a.only.split("|"))]

    results = {"machine": machine(), "pairs": pairs, "idle_pairs": idle_pairs, "cases": [], "memory": [],
               "callgrind": None}
    if a.batch_only:
        batch(a, a.work, pc, results)
        if a.json:
            with open(a.json, "w") as f:
                json.dump(results, f, indent=1)
        return
    for cpus in cpu_sets:
        if a.regime in ("warm", "both"):
            compare_table(cases, pairs, cpus, 0.0, results)
        if a.regime in ("idle", "both"):
            compare_table(cases, idle_pairs, cpus, a.idle_seconds, results)
    if not a.only:
        check_outputs(w, pc)
    if not a.quick and not a.only and not a.no_batch:
        batch(a, a.work, pc, results)

    if not a.quick and not a.only:
        print("\npeak memory (maximum resident set size)")
        for name, ours, theirs, _, _ in cases:
            if "quiet" in name or "replacing" in name:
                continue
            mine, other = peak_rss_kib(ours), peak_rss_kib(theirs)
            src = [x for x in ours if x.endswith((".jpg", ".bmp")) and "ours" not in x][0]
            print(f"  {name:58} picconv {mine / 1024:7.1f} MiB   other {other / 1024:7.1f} MiB   "
                  f"(input {os.path.getsize(src) / 2**20:.1f} MiB)")
            results["memory"].append({"name": name, "ours_kib": mine, "theirs_kib": other,
                                      "input_bytes": os.path.getsize(src)})
        if shutil.which("hyperfine"):
            print("\nhyperfine medians (each command alone, back-to-back)")
            md = w("hyperfine.md")
            cmds = {}  # command -> its output, removed before each run (one --prepare per command)
            for name, ours, theirs, _, _ in cases:
                if "quiet" not in name and "replacing" not in name and name.startswith("12mp "):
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
