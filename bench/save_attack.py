#!/usr/bin/env python3
"""Signals against picconv's saves, path by path: how many targets are damaged, how many stray
names are left.

    unshare -m python3 bench/save_attack.py PICCONV [TRIALS [PATH...]]

SAVE_ATTACK_FILES (default 8) sets the outputs of a batch, SAVE_ATTACK_JOBS (default "1 8") its
-j values. Run as root in a mount namespace of its own (unshare -m): the FUSE view (bindfs) and the small
ext4 image it mounts are then seen nowhere else and go when it ends. For each path a batch of
JPEG files is converted to BMP over existing outputs, with -j 1 and -j 8, and SIGINT, SIGTERM or
SIGHUP is sent either at a random moment or the moment the outputs first change (the first write
to an output, a name made in the output folder). Each output must then be its old content or
the complete new one, and the folder must hold nothing else. Prints one table row per path,
-j and moment: damaged outputs and stray names out of the outputs tried.
"""
import ctypes
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

PICCONV = os.path.abspath(sys.argv[1])
TRIALS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
ONLY = sys.argv[3:]  # the paths whose names contain one of these words; all without any
FILES = int(os.environ.get("SAVE_ATTACK_FILES", "8"))  # outputs of a batch
JOBS = [int(j) for j in os.environ.get("SAVE_ATTACK_JOBS", "1 8").split()]  # its -j values
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

libc = ctypes.CDLL(None, use_errno=True)
IN_MODIFY, IN_CREATE, IN_MOVED_TO = 0x2, 0x100, 0x80


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_bmp(path, w, h, seed):
    """A 24-bit BMP of smooth colour ramps, a different shift on each row."""
    row = (w * 3 + 3) & ~3
    base = bytes(((i * (seed + 3)) // 17) & 255 for i in range(2 * row + 2 * h))
    rows = b"".join(base[(y * (seed + 1)) % row:(y * (seed + 1)) % row + row] for y in range(h))
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + row * h, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, row * h, 0, 0, 0, 0))
        f.write(rows)


class Scenario:
    """An output folder with existing outputs, and how picconv is run against it."""

    def __init__(self, name, out, prefix=(), links=None, owner=None, folder_mode=None,
                 expect_new=True):
        self.name, self.out, self.prefix = name, out, list(prefix)
        self.links, self.owner, self.folder_mode = links, owner, folder_mode
        self.expect_new = expect_new

    def reset(self, old):
        if self.folder_mode is not None:
            os.chmod(self.out, 0o755)
        for entry in os.listdir(self.out):
            p = os.path.join(self.out, entry)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.remove(p)
        if self.links:
            for entry in os.listdir(self.links):
                os.remove(os.path.join(self.links, entry))
        for i in range(FILES):
            p = os.path.join(self.out, f"in{i}.bmp")
            with open(p, "wb") as f:
                f.write(old)
            os.chmod(p, 0o666)
            if self.owner is not None:
                os.chown(p, self.owner, self.owner)
            if self.links:
                os.link(p, os.path.join(self.links, f"in{i}.bmp"))
        if self.folder_mode is not None:
            os.chmod(self.out, self.folder_mode)


def first_change(fd, timeout):
    import select
    r, _, _ = select.select([fd], [], [], timeout)
    return bool(r)


def trial(sc, jobs, sig, moment, inputs, new, old, full_time):
    sc.reset(old)
    watch = libc.inotify_init1(os.O_CLOEXEC)
    libc.inotify_add_watch(watch, sc.out.encode(), IN_CREATE | IN_MOVED_TO)
    for i in range(FILES):
        libc.inotify_add_watch(watch, os.path.join(sc.out, f"in{i}.bmp").encode(), IN_MODIFY)
    cmd = sc.prefix + [PICCONV, "-q", "-j", str(jobs), "-d", sc.out, "--to", "bmp"] + inputs
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if moment == "copy starts":
        first_change(watch, 30)
    else:
        time.sleep(random.uniform(0, full_time))
    proc.send_signal(sig)
    proc.wait()
    os.close(watch)
    damaged = 0
    for i in range(FILES):
        with open(os.path.join(sc.out, f"in{i}.bmp"), "rb") as f:
            now = f.read()
        if now != old and now != new[i]:
            damaged += 1
    expected = {f"in{i}.bmp" for i in range(FILES)}
    stray = len(set(os.listdir(sc.out)) - expected)
    return damaged, stray


def main():
    if os.geteuid() != 0:
        sys.exit("run as root (in unshare -m)")
    run("mount", "--make-rprivate", "/")
    top = tempfile.mkdtemp(prefix="save-attack-")
    os.chmod(top, 0o755)
    mounts = []
    try:
        src = os.path.join(top, "src")
        os.mkdir(src)
        inputs = []
        for i in range(FILES):
            b = os.path.join(src, f"in{i}.bmp")
            make_bmp(b, 1600 + 16 * i, 1200, i)
            run(PICCONV, "-q", "-o", os.path.join(src, f"in{i}.jpg"), b)
            os.remove(b)
            inputs.append(os.path.join(src, f"in{i}.jpg"))
        os.chmod(src, 0o755)
        ref = os.path.join(top, "ref")
        run(PICCONV, "-q", "-d", ref, "--to", "bmp", *inputs)
        new = []
        for i in range(FILES):
            with open(os.path.join(ref, f"in{i}.bmp"), "rb") as f:
                new.append(f.read())
        old = b"old!" * (len(new[0]) // 4)

        def folder(name, mode=0o755):
            p = os.path.join(top, name)
            os.mkdir(p)
            os.chmod(p, mode)
            return p

        scenarios = [Scenario("unnamed temporary", folder("plain"))]
        fuse_src, fuse_view = folder("fuse-src"), folder("fuse-view")
        fuse = subprocess.Popen(["bindfs", "-f", "-o", "allow_other", fuse_src, fuse_view],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mounts.append(fuse_view)
        for _ in range(300):
            if os.stat(fuse_view).st_dev != os.stat(top).st_dev:
                break
            time.sleep(0.01)
        scenarios.append(Scenario("named temporary (FUSE)", folder("fuse-view/named")))
        scenarios.append(Scenario("in place: hard links", folder("linked"), links=folder("links")))
        scenarios.append(Scenario("in place: hard links (FUSE)", folder("fuse-view/out"),
                                  links=folder("fuse-view/links")))
        scenarios.append(Scenario("in place: folder without new entries", folder("locked"),
                                  prefix=NOBODY, folder_mode=0o555))
        scenarios.append(Scenario("in place: another's file, sticky folder", folder("sticky", 0o1777),
                                  prefix=NOBODY, owner=1234, folder_mode=0o1777))
        scenarios.append(Scenario("in place: another's file, shared folder", folder("shared", 0o777),
                                  prefix=NOBODY, owner=1234, folder_mode=0o777))
        small = folder("small")
        img = os.path.join(top, "small.img")
        run("truncate", "-s", f"{len(new[0]) * (FILES + 2) // (1 << 20) + 16}M", img)
        run("mkfs.ext4", "-q", "-F", "-N", "64", img)
        run("mount", "-o", "loop", img, small)
        mounts.append(small)
        ext_out = os.path.join(small, "out")
        os.mkdir(ext_out)
        os.chmod(ext_out, 0o755)
        sc_inodes = Scenario("no free inodes", ext_out)
        scenarios.append(sc_inodes)

        # How long an undisturbed batch takes, for the random moments.
        sc = scenarios[0]
        sc.reset(old)
        start = time.monotonic()
        run(PICCONV, "-q", "-j", "1", "-d", sc.out, "--to", "bmp", *inputs)
        full = time.monotonic() - start

        print("| path | -j | moment | damaged | stray names | outputs |")
        print("|---|---|---|---|---|---|")
        for sc in scenarios:
            if ONLY and not any(word in sc.name for word in ONLY):
                continue
            for jobs in JOBS:
                for moment in ("copy starts", "random"):
                    damaged = stray = total = 0
                    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                        for _ in range(TRIALS):
                            if sc is sc_inodes:
                                sc.reset(old)
                                k = 0
                                while True:  # fill the inodes left
                                    try:
                                        open(os.path.join(small, f"fill{k}"), "xb").close()
                                    except OSError:
                                        break
                                    k += 1
                            d, s = trial(sc, jobs, sig, moment, inputs, new, old, full)
                            if sc is sc_inodes:
                                for entry in os.listdir(small):
                                    if entry.startswith("fill"):
                                        os.remove(os.path.join(small, entry))
                            damaged += d
                            stray += s
                            total += FILES
                    print(f"| {sc.name} | {jobs} | {moment} | {damaged} | {stray} | {total} |",
                          flush=True)
    finally:
        for m in reversed(mounts):
            subprocess.run(["umount", "-l", m], stderr=subprocess.DEVNULL)
        if "fuse" in dir():
            fuse.kill()
        for root, dirs, _ in os.walk(top):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
