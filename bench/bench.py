#!/usr/bin/env python3
"""Times imagewright's create, list and unpack beside peer tools.

Trees: (a) a copy of /usr/share/zoneinfo with links followed, (b) 2,000
generated files of 1-8 KiB in 40 directories, (c) four files of 2 MiB. Each
goes into a 16 MiB image with 4096-byte blocks. Peers: mkfs.jffs2
--compression-mode=none and genext2fs for create; unsquashfs -l and
unsquashfs -d on an uncompressed squashfs of the same tree for list and
unpack. Prints the median wall time of each, the ratio to the first peer,
the tool's median CPU time (steadier than wall time on a busy host) and its
peak memory.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

IMAGE_SIZE = 16 * 1024 * 1024
BLOCK_SIZE = 4096
# Targets on the zoneinfo tree: ratio to the first peer of each operation.
TARGETS = {"create": 3.0, "list": 2.0, "unpack": 1.5}


def run_timed(argv, cwd):
    """Runs argv; returns (wall seconds, CPU seconds, peak resident KiB).
    Standard output is discarded; standard error goes to a file (a pipe left
    unread while waiting could fill up and stall the run)."""
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    with tempfile.TemporaryFile() as err_file:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=err_file)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            err_file.seek(0)
            err = err_file.read(500).decode(errors="replace")
            sys.exit(f"bench: {' '.join(argv)} failed ({code}): {err}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def make_zoneinfo(dest):
    src = "/usr/share/zoneinfo"
    if not os.path.isdir(src):
        return False
    subprocess.run(["cp", "-rL", "--preserve=timestamps", src, dest], check=True)
    return True


def make_generated(dest):
    rng = random.Random(2026)
    for d in range(40):
        path = os.path.join(dest, f"dir{d:02d}")
        os.makedirs(path)
        for f in range(50):
            with open(os.path.join(path, f"file{f:03d}.dat"), "wb") as out:
                out.write(rng.randbytes(rng.randint(1024, 8192)))
    return True


def make_large(dest):
    rng = random.Random(7)
    os.makedirs(dest)
    for i in range(4):
        with open(os.path.join(dest, f"large{i}.bin"), "wb") as out:
            out.write(rng.randbytes(2 * 1024 * 1024))
    return True


def have(tool):
    return shutil.which(tool) is not None


class Bench:
    def __init__(self, tool, work, runs):
        self.tool = tool
        self.work = work
        self.runs = runs
        self.rows = []

    def median(self, make_argv, prepare=None):
        """Median wall time, median CPU time and the largest peak of the runs."""
        times, cpus, peaks = [], [], []
        for _ in range(self.runs):
            if prepare:
                prepare()
            t, cpu, peak = run_timed(make_argv(), self.work)
            times.append(t)
            cpus.append(cpu)
            peaks.append(peak)
        return statistics.median(times), statistics.median(cpus), max(peaks)

    def tree(self, name, tree_dir):
        image = os.path.join(self.work, f"{name}.img")
        dest = os.path.join(self.work, f"{name}.out")
        sqfs = os.path.join(self.work, f"{name}.sqfs")
        sq_dest = os.path.join(self.work, f"{name}.sqout")

        def clear(path):
            return lambda: shutil.rmtree(path, ignore_errors=True)

        ops = {}
        ops["create"] = self.median(lambda: [self.tool, "-c", tree_dir, "-s", str(IMAGE_SIZE),
                                             "-b", str(BLOCK_SIZE), image])
        ops["list"] = self.median(lambda: [self.tool, "-l", image, "-b", str(BLOCK_SIZE)])
        ops["unpack"] = self.median(lambda: [self.tool, "-u", dest, "-b", str(BLOCK_SIZE),
                                             image], clear(dest))
        peers = {"create": [], "list": [], "unpack": []}
        if have("mkfs.jffs2"):
            peers["create"].append(("mkfs.jffs2", self.median(lambda: [
                "mkfs.jffs2", "--compression-mode=none", "-r", tree_dir,
                "-o", os.path.join(self.work, f"{name}.jffs2")])))
        if have("genext2fs"):
            peers["create"].append(("genext2fs", self.median(lambda: [
                "genext2fs", "-q", "-b", str(IMAGE_SIZE // 1024), "-d", tree_dir,
                os.path.join(self.work, f"{name}.ext2")])))
        if have("mksquashfs") and have("unsquashfs"):
            subprocess.run(["mksquashfs", tree_dir, sqfs, "-noI", "-noId", "-noD", "-noF",
                            "-noX", "-noappend", "-quiet", "-no-progress"], check=True,
                           stdout=subprocess.DEVNULL)
            peers["list"].append(("unsquashfs -l", self.median(
                lambda: ["unsquashfs", "-l", sqfs])))
            peers["unpack"].append(("unsquashfs -d", self.median(
                lambda: ["unsquashfs", "-d", sq_dest, sqfs], clear(sq_dest))))
        for op in ("create", "list", "unpack"):
            self.rows.append((name, op, ops[op], peers[op]))

    def report(self):
        limit_kib = (IMAGE_SIZE + 16 * 1024 * 1024) // 1024
        print(f"{'tree':10} {'op':7} {'imagewright':>12} {'(cpu)':>10} {'peak MiB':>9}  "
              "peers (median wall time, ratio)")
        for name, op, (t, cpu, peak), peers in self.rows:
            cells = []
            for peer, (pt, _, _) in peers:
                ratio = t / pt if pt > 0 else float("inf")
                cells.append(f"{peer} {pt * 1000:.1f} ms ({ratio:.1f}x)")
            mem = f"{peak / 1024:.1f}" + ("" if peak <= limit_kib else " !")
            print(f"{name:10} {op:7} {t * 1000:9.1f} ms {cpu * 1000:7.1f} ms {mem:>9}  "
                  + "; ".join(cells))
        print()
        print(f"targets on zoneinfo: create <= {TARGETS['create']}x mkfs.jffs2, "
              f"list <= {TARGETS['list']}x unsquashfs -l, unpack <= {TARGETS['unpack']}x "
              f"unsquashfs -d; peak memory <= image + 16 MiB ({limit_kib / 1024:.0f} MiB)")
        for name, op, (t, _, peak), peers in self.rows:
            if name != "zoneinfo" or not peers:
                continue
            ratio = t / peers[0][1][0] if peers[0][1][0] > 0 else float("inf")
            verdict = "met" if ratio <= TARGETS[op] and peak <= limit_kib else "missed"
            print(f"  {op:7} {ratio:6.1f}x  {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="work directory to use and keep")
    args = parser.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="iw-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        bench = Bench(os.path.abspath(args.tool), work, args.runs)
        for name, make in (("zoneinfo", make_zoneinfo), ("generated", make_generated),
                           ("large", make_large)):
            tree_dir = os.path.join(work, f"{name}.tree")
            shutil.rmtree(tree_dir, ignore_errors=True)
            if not make(tree_dir):
                print(f"bench: no {name} tree on this host; skipped")
                continue
            bench.tree(name, tree_dir)
        bench.report()
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
