#!/usr/bin/env python3
"""Times imagewright's create, list and unpack beside peer tools, in one run.

Trees (generated deterministically, except zoneinfo which is the host's):
  zoneinfo   copy of /usr/share/zoneinfo with links followed (16 MiB image)
  generated  2,000 files of 1-8 KiB in 40 directories (16 MiB)
  many       20,000 files of 0.5-3.5 KiB in 400 directories (100 MiB)
  dir5000    5,000 files of 16-512 bytes in one directory (32 MiB)
  dir8000    one directory of 8,000 files of 40 bytes (16 MiB)
  deep       a tree 10,000 directories deep (block 128, 2.5 MiB image); its
             host paths pass PATH_MAX, so create is not timed and the image
             comes from bench/deep_image (the core's own lfs_mkdir)
  dir20000   20,000 files of 16-128 bytes in one directory (64 MiB; larger
             files would not fit it, each past 64 bytes taking a block)
  doc        copy of /usr/share/doc, include  copy of /usr/include: links
             followed, entries whose names pass 32 bytes left out; each image
             sized so that the tree fills 75% of it
Blocks are 4096 bytes unless noted.

Peers, each run in the same round as the tool so that load on the host
falls on both (paired medians):
  create  genext2fs (same image size), mkfs.jffs2 --compression-mode=none
          -e 8192 without and with --pad (to the image size), mksquashfs
          -noI -noD -noF -noX, cp -r
  list    unsquashfs -l on that squashfs image, tar cf - TREE | cat
  unpack  unsquashfs -d on that image, cp -r; and the tool itself on two
          cores (taskset -c 0,1), its default writers against -j 1
Ratios are imagewright / peer. Peak memory is the largest resident size of
the command and the children it waited for (wait4 in GNU time, which forks it;
without /usr/bin/time, this script's own wait4, whose figure has this
script's size as a floor). A counting build of the
tool (IW_COUNTERS) runs each action once more for the cost counters: CRC
bytes per byte of metadata on the image and fetch scans per path lookup.
"""

import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024
GNU_TIME = "/usr/bin/time"


class Tree:
    # image_size None: sized after the tree is made, so that it is 75% full
    def __init__(self, name, make, image_size, block_size=4096, quick=True, levels=0):
        self.name = name
        self.make = make
        self.image_size = image_size
        self.block_size = block_size
        self.quick = quick
        # a chain this deep passes PATH_MAX on the host: create cannot walk
        # it, so its image is made through the core by bench/deep_image
        self.levels = levels


NAME_MAX = 32


# Labels of unpack on two cores (taskset -c 0,1).
TWO_CORES = "imagewright, 2 cores"
TWO_CORES_ONE_WRITER = "imagewright -j 1, 2 cores"


def copy_host_tree(src, dest):
    """A host tree with links followed (cp reports the dangling ones and goes
    on), without the entries whose names are longer than the image takes."""
    if not os.path.isdir(src):
        return False
    subprocess.run(["cp", "-rL", "--preserve=timestamps", src, dest],
                   stderr=subprocess.DEVNULL, check=False)
    for top, dirs, files in os.walk(dest, topdown=False):
        for name in dirs + files:
            path = os.path.join(top, name)
            if len(os.fsencode(name)) > NAME_MAX or not (
                    os.path.isfile(path) or os.path.isdir(path)) or os.path.islink(path):
                remove(path)
    return True


def make_doc(dest):
    return copy_host_tree("/usr/share/doc", dest)


def make_include(dest):
    return copy_host_tree("/usr/include", dest)


def make_zoneinfo(dest):
    src = "/usr/share/zoneinfo"
    if not os.path.isdir(src):
        return False
    subprocess.run(["cp", "-rL", "--preserve=timestamps", src, dest], check=True)
    return True


def write_files(dest, rng, dirs, per_dir, low, high):
    for d in range(dirs):
        path = os.path.join(dest, f"dir{d:03d}") if dirs > 1 else dest
        os.makedirs(path, exist_ok=True)
        for f in range(per_dir):
            with open(os.path.join(path, f"file{f:05d}.dat"), "wb") as out:
                out.write(rng.randbytes(rng.randint(low, high)))
    return True


def make_generated(dest):
    return write_files(dest, random.Random(2026), 40, 50, 1024, 8192)


def make_many(dest):
    return write_files(dest, random.Random(2027), 400, 50, 512, 3584)


def make_dir5000(dest):
    return write_files(dest, random.Random(2028), 1, 5000, 16, 512)


def make_dir8000(dest):
    return write_files(dest, random.Random(2029), 1, 8000, 40, 40)


def make_dir20000(dest):
    # 16-128 bytes: a file over the inline limit (64 bytes here) takes a whole
    # 4096-byte block, so 20,000 files of up to 512 bytes would not fit 64 MiB
    return write_files(dest, random.Random(2030), 1, 20000, 16, 128)


DEEP_LEVELS = 10000


def make_deep(dest):
    # Deeper than PATH_MAX: each level is made relative to the one above.
    os.makedirs(dest)
    fd = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(DEEP_LEVELS):
            os.mkdir("d", dir_fd=fd)
            nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)
    return True


TREES = [
    Tree("zoneinfo", make_zoneinfo, 16 * MiB),
    Tree("generated", make_generated, 16 * MiB),
    Tree("many", make_many, 100 * MiB, quick=False),
    Tree("dir5000", make_dir5000, 32 * MiB),
    Tree("dir8000", make_dir8000, 16 * MiB, quick=False),
    Tree("deep", make_deep, 2560 * 1024, block_size=128, quick=False, levels=DEEP_LEVELS),
    Tree("dir20000", make_dir20000, 64 * MiB, quick=False),
    Tree("doc", make_doc, None, quick=False),
    Tree("include", make_include, None, quick=False),
]


def image_info(tool, image, block):
    """The fields of the tool's info on an image ("Blocks used" -> "3266
    (...)"), or {} when it cannot be read."""
    proc = subprocess.run([tool, "-i", image, "-b", str(block)], capture_output=True,
                          text=True, check=False)
    fields = {}
    for line in proc.stdout.splitlines():
        key, sep, value = line.partition(":")
        if sep:
            fields[key.strip()] = value.strip()
    return fields


def first_number(text):
    return int(text.split()[0]) if text and text.split()[0].isdigit() else None


def size_to_fill(tool, tree, tree_dir, work):
    """Sets tree.image_size so that the tree takes 75% of the image's blocks,
    from a create into an image large enough for it."""
    total = sum(os.path.getsize(os.path.join(t, f)) for t, _, fs in os.walk(tree_dir)
                for f in fs)
    probe = os.path.join(work, f"{tree.name}.probe.img")
    size = min(4 * total + 64 * MiB, 2047 * MiB)
    subprocess.run([tool, "-q", "-c", tree_dir, "-s", str(size), "-b", str(tree.block_size),
                    probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    used = first_number(image_info(tool, probe, tree.block_size).get("Blocks used"))
    remove(probe)
    if not used:
        return False
    blocks = -(-used * 4 // 3)
    tree.image_size = -(-blocks * tree.block_size // MiB) * MiB
    return True


def remove(path):
    """Removes a tree of any depth (rm copes with paths past PATH_MAX)."""
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", path], check=False)


def run_timed(argv, cwd, timeout=None):
    """Runs argv (a list, or a string for sh -c). Returns (wall s, CPU s,
    peak KiB, exit code, standard error text); exit code None when it ran
    past `timeout` seconds and was killed. Standard output is discarded;
    standard error goes to a file (an unread pipe could stall the run)."""
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    if isinstance(argv, str):
        argv = ["sh", "-c", argv]
    # The kernel carries the peak of the forking process's memory into the
    # child's (this script's ~16 MiB would show as every command's floor), so
    # the peak comes from GNU time, whose small process forks the command.
    peak_file = None
    if os.path.exists(GNU_TIME):
        fd, peak_file = tempfile.mkstemp(prefix="iw-peak-")
        os.close(fd)
        argv = [GNU_TIME, "-f", "%M", "-o", peak_file, "--"] + argv
    with tempfile.TemporaryFile() as err_file:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                stderr=err_file, start_new_session=True)
        timed_out = False
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if timeout and time.perf_counter() - start > timeout:
                os.killpg(proc.pid, 9)
                timed_out = True
                _, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.002)
        elapsed = time.perf_counter() - start
        err_file.seek(0)
        err = err_file.read().decode(errors="replace")
    code = None if timed_out else os.waitstatus_to_exitcode(status)
    peak = usage.ru_maxrss
    if peak_file:
        with open(peak_file) as f:
            words = f.read().split()
        os.unlink(peak_file)
        # a command that fails makes time write a status line before the figure
        if words and words[-1].isdigit():
            peak = int(words[-1])
    return elapsed, usage.ru_utime + usage.ru_stime, peak, code, err


def have(tool):
    return shutil.which(tool) is not None


class Command:
    """One timed command of a tree: its samples over the rounds."""

    def __init__(self, op, label, argv, prepare=None, base=False):
        self.op = op
        self.label = label
        self.argv = argv
        self.prepare = prepare
        self.base = base  # the peer the tool's ratio is taken against
        self.times, self.cpus, self.peaks = [], [], []
        self.failure = None

    def run(self, cwd, timeout):
        if self.failure:
            return
        if self.prepare:
            self.prepare()
        t, cpu, peak, code, err = run_timed(self.argv, cwd, timeout)
        if code is None:
            self.failure = f"timed out after {timeout:g} s"
            return
        if code != 0:
            line = err.strip().splitlines()[-1] if err.strip() else ""
            self.failure = f"failed ({code}): {line[:70]}"
            return
        self.times.append(t)
        self.cpus.append(cpu)
        self.peaks.append(peak)

    def median(self):
        return statistics.median(self.times) if self.times else None


class Bench:
    def __init__(self, tool, counting_tool, work, runs, timeout, deep_image_tool=None):
        self.timeout = timeout
        self.tool = tool
        self.counting_tool = counting_tool
        self.deep_image_tool = deep_image_tool
        self.work = work
        self.runs = runs
        self.results = {}  # tree name -> list of Command
        self.counters = {}  # (tree name, op) -> dict
        self.info = {}  # tree name -> the tool's info fields of its image
        self.trees = {}

    def commands(self, tree, tree_dir):
        w = self.work
        n = tree.name
        image = os.path.join(w, f"{n}.img")
        sqfs = os.path.join(w, f"{n}.sqfs")
        size, block = str(tree.image_size), str(tree.block_size)
        iw = self.tool
        cmds = [
            Command("create", "imagewright", [iw, "-c", tree_dir, "-s", size, "-b", block,
                                              image]),
            Command("list", "imagewright", [iw, "-l", image, "-b", block]),
            Command("unpack", "imagewright", [iw, "-u", os.path.join(w, f"{n}.out"), "-b",
                                              block, image],
                    lambda: remove(os.path.join(w, f"{n}.out"))),
        ]
        if have("taskset"):
            # two cores: the default writers against a single writer
            for label, extra in ((TWO_CORES, []), (TWO_CORES_ONE_WRITER, ["-j", "1"])):
                out = os.path.join(w, f"{n}.out2")
                cmds.append(Command("unpack", label,
                                    ["taskset", "-c", "0,1", iw, "-u", out, "-b", block,
                                     image] + extra,
                                    lambda out=out: remove(out)))
        if have("genext2fs"):
            cmds.append(Command("create", "genext2fs", [
                "genext2fs", "-q", "-b", str(tree.image_size // 1024), "-d", tree_dir,
                os.path.join(w, f"{n}.ext2")], base=True))
        if have("mkfs.jffs2"):
            jffs2 = ["mkfs.jffs2", "--compression-mode=none", "-e", "8192", "-r", tree_dir,
                     "-o", os.path.join(w, f"{n}.jffs2")]
            cmds.append(Command("create", "mkfs.jffs2 -e 8192", jffs2))
            cmds.append(Command("create", "mkfs.jffs2 -e 8192 --pad",
                                jffs2 + [f"--pad={tree.image_size}"]))
        if have("mksquashfs") and have("unsquashfs"):
            cmds.append(Command("create", "mksquashfs -noI -noD -noF -noX", [
                "mksquashfs", tree_dir, sqfs, "-noI", "-noD", "-noF", "-noX", "-noappend",
                "-quiet", "-no-progress"]))
            cmds.append(Command("list", "unsquashfs -l", ["unsquashfs", "-l", sqfs],
                                base=True))
            sq_out = os.path.join(w, f"{n}.sqout")
            cmds.append(Command("unpack", "unsquashfs -d", ["unsquashfs", "-d", sq_out, sqfs],
                                lambda: remove(sq_out), base=True))
        cp_out = os.path.join(w, f"{n}.cp")
        cmds.append(Command("create", "cp -r", ["cp", "-r", tree_dir, cp_out],
                            lambda: remove(cp_out)))
        cmds.append(Command("list", "tar cf - TREE | cat",
                            f"tar cf - -C '{tree_dir}' . | cat"))
        cmds.append(Command("unpack", "cp -r", ["cp", "-r", tree_dir, cp_out],
                            lambda: remove(cp_out)))
        return cmds

    def tree(self, tree, tree_dir):
        cmds = self.commands(tree, tree_dir)
        # one round runs every command once: the tool's create first, since
        # list and unpack read its image, and unsquashfs reads mksquashfs's
        order = ([c for c in cmds if c.op == "create"] + [c for c in cmds if c.op == "list"]
                 + [c for c in cmds if c.op == "unpack"])
        create = order[0]
        made = tree.levels and self.make_deep_image(tree, create,
                                                    os.path.join(self.work, f"{tree.name}.img"))
        for _ in range(self.runs):
            for c in order:
                if c is create and made:
                    continue
                # list and unpack of an image that create did not finish
                # would time a different, partial tree
                if c.label == "imagewright" and c is not create and create.failure \
                        and not made:
                    c.failure = "not run: imagewright's create failed"
                c.run(self.work, self.timeout)
        self.results[tree.name] = cmds
        self.trees[tree.name] = tree
        self.note_cut_listing(cmds)
        if self.counting_tool:
            self.count(tree, tree_dir)
        # each tree's rows as soon as they are in, for a run cut short
        for op in ("create", "list", "unpack"):
            mine = next(c for c in cmds if c.op == op and c.label == "imagewright")
            for c in (c for c in cmds if c.op == op):
                print(f"bench: {tree.name:9} {op:6} {c.label:31} " + self.cells(c, mine),
                      file=sys.stderr, flush=True)

    def note_cut_listing(self, cmds):
        """A peer listing that stops short of the tree (unsquashfs -l ends
        at paths of 4096 bytes) times less work: its ratio is not taken."""
        mine = next(c for c in cmds if c.op == "list" and c.label == "imagewright")
        peer = next((c for c in cmds if c.op == "list" and c.label == "unsquashfs -l"), None)
        if peer is None or peer.failure or mine.failure:
            return

        def lines(argv):
            out = subprocess.run(argv, cwd=self.work, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=False).stdout
            return out.count(b"\n")

        ours, theirs = lines(mine.argv), lines(peer.argv)
        # ours ends with the creation time, theirs starts with the root
        if theirs + 1 < ours:
            peer.failure = (f"not compared: {theirs} lines against {ours} "
                            f"(its paths stop at 4096 bytes)")

    def make_deep_image(self, tree, create, image):
        """The deep tree's image, untimed, through the core; False without
        the maker (create then runs and fails as it would)."""
        if not self.deep_image_tool:
            return False
        _, _, _, code, err = run_timed([self.deep_image_tool, image, str(tree.levels),
                                        str(tree.block_size), str(tree.image_size)],
                                       self.work, self.timeout)
        if code != 0:
            create.failure = f"deep_image failed ({code}): {err.strip()[:60]}"
            return False
        create.failure = "not timed: host paths pass PATH_MAX (image made by deep_image)"
        return True

    def count(self, tree, tree_dir):
        image = os.path.join(self.work, f"{tree.name}.count.img")
        out = os.path.join(self.work, f"{tree.name}.count.out")
        size, block = str(tree.image_size), str(tree.block_size)
        t = self.counting_tool
        steps = [("create", [t, "-c", tree_dir, "-s", size, "-b", block, image]),
                 ("list", [t, "-l", image, "-b", block]),
                 ("unpack", [t, "-u", out, "-b", block, image])]
        if tree.levels and self.deep_image_tool:
            steps[0] = ("made", [self.deep_image_tool, image, str(tree.levels), block, size])
        for op, argv in steps:
            _, _, _, code, err = run_timed(argv, self.work, self.timeout)
            for line in err.splitlines():
                if line.startswith("counters:"):
                    words = line.split()[1:]
                    self.counters[(tree.name, op)] = {
                        words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
            if code != 0:
                break
            if op in ("create", "made"):
                self.info[tree.name] = image_info(self.tool, image, tree.block_size)
        remove(out)

    def report(self):
        print(f"{'tree':9} {'op':6} {'command':31} {'median':>10} {'cpu':>9} {'peak MiB':>9}"
              f" {'iw/peer':>8}")
        for name, cmds in self.results.items():
            for op in ("create", "list", "unpack"):
                mine = next(c for c in cmds if c.op == op and c.label == "imagewright")
                for c in (c for c in cmds if c.op == op):
                    print(f"{name:9} {op:6} {c.label:31} " + self.cells(c, mine))
        print()
        print("mkfs.jffs2 raises an erase block of -e 4096 to 8 KiB without a word, so its")
        print("runs use -e 8192; --pad pads its output to the image size.")
        print()
        self.print_counters()
        self.print_targets()

    @staticmethod
    def cells(c, mine):
        if c.failure:
            return c.failure
        t = c.median()
        peak = max(c.peaks) / 1024
        ratio = ""
        if c is not mine and mine.median() is not None and t > 0:
            ratio = f"{mine.median() / t:7.2f}x"
        cpu = statistics.median(c.cpus)
        return f"{t * 1000:8.1f}ms {cpu * 1000:7.1f}ms {peak:9.1f} {ratio:>8}"

    def print_counters(self):
        if not self.counters:
            print("no counting build: cost counters not measured")
            print()
            return
        print("cost counters (counting build, one run each)")
        print(f"{'tree':9} {'op':6} {'CRC bytes':>12} {'CRC calls':>10} {'metadata':>10}"
              f" {'CRC/meta':>9} {'scans':>10} {'lookups':>9} {'scans/lookup':>12}")
        for (name, op), c in self.counters.items():
            meta = c.get("metadata_bytes", 0)
            lookups = c.get("lookups", 0)
            per_meta = f"{c['crc_bytes'] / meta:9.1f}" if meta else f"{'-':>9}"
            per_lookup = f"{c['fetch_scans'] / lookups:12.1f}" if lookups else f"{'-':>12}"
            print(f"{name:9} {op:6} {c['crc_bytes']:12d} {c.get('crc_calls', 0):10d} "
                  f"{meta:10d} {per_meta} "
                  f"{c['fetch_scans']:10d} {lookups:9d} {per_lookup}")
        print()

    def ratio_to(self, name, op, label, mine_label="imagewright"):
        cmds = self.results.get(name)
        if not cmds:
            return None
        mine = next((c for c in cmds if c.op == op and c.label == mine_label), None)
        if mine is None:
            return None
        peer = next((c for c in cmds if c.op == op and c.label == label), None)
        if mine.median() is None or peer is None or peer.failure or peer.median() is None:
            return None
        return mine.median() / peer.median()

    def print_targets(self):
        print("targets (figures from this run)")
        rows = []  # (text, value, limit, unit)
        sq = "mksquashfs -noI -noD -noF -noX"
        for name in self.results:
            rows.append((f"create {name} <= 1.0x genext2fs",
                         self.ratio_to(name, "create", "genext2fs"), 1.0, "x"))
            rows.append((f"create {name} <= 1.0x mksquashfs (no compression)",
                         self.ratio_to(name, "create", sq), 1.0, "x"))
        for name in self.results:
            rows.append((f"list {name} <= 1.5x unsquashfs -l",
                         self.ratio_to(name, "list", "unsquashfs -l"), 1.5, "x"))
        for name in self.results:
            rows.append((f"unpack {name} <= 1.0x unsquashfs -d",
                         self.ratio_to(name, "unpack", "unsquashfs -d"), 1.0, "x"))
        for name in self.results:
            rows.append((f"unpack {name} on two cores <= 1.0x one writer",
                         self.ratio_to(name, "unpack", TWO_CORES_ONE_WRITER, TWO_CORES),
                         1.0, "x"))
        for name in self.results:
            files = first_number(self.info.get(name, {}).get("Files"))
            c = self.counters.get((name, "create"))
            value = c["commits"] / files if c and "commits" in c and files else None
            rows.append((f"commits per packed file {name} <= 2.5", value, 2.5, ""))
        for op in ("create", "list", "unpack"):
            rows.append((f"{op} flat directory per doubling (dir5000 -> dir20000) <= 2.2",
                         self.per_doubling("dir20000", "dir5000", 4, op), 2.2, "x"))
        for name, cmds in self.results.items():
            info = self.info.get(name, {})
            block = self.trees[name].block_size
            used = first_number(info.get("Blocks used"))
            meta = self.counters.get((name, "list"), {}).get("metadata_bytes")
            for op, base, what in (("create", used * block if used else None, "blocks in use"),
                                   ("list", meta, "metadata")):
                peaks = [max(c.peaks) for c in cmds
                         if c.op == op and c.label == "imagewright" and c.peaks]
                if not peaks or base is None:
                    rows.append((f"peak {op} {name} <= {what} + 16 MiB", None, 1.0, "MiB"))
                    continue
                limit = base + 16 * MiB
                rows.append((f"peak {op} {name} <= {what} + 16 MiB "
                             f"({limit / MiB:.1f} MiB)", max(peaks) * 1024 / limit, 1.0, "%"))
        for text, value, limit, unit in rows:
            if value is None:
                print(f"  {text:66} not measured")
                continue
            shown = f"{value * 100:.0f}% of limit" if unit == "%" else f"{value:.2f}{unit}"
            print(f"  {text:66} {shown:>14}  {'met' if value <= limit else 'missed'}")

    def per_doubling(self, big, small, factor, op):
        growth = self.growth(big, small, op)
        return growth ** (1 / math.log2(factor)) if growth else None

    def growth(self, big, small, op):
        def mine(name):
            cmds = self.results.get(name)
            if not cmds:
                return None
            return next(c for c in cmds if c.op == op and c.label == "imagewright").median()
        a, b = mine(big), mine(small)
        return a / b if a and b else None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--counting-tool", help="imagewright built with IW_COUNTERS")
    parser.add_argument("--deep-image-tool", help="bench/deep_image built against the core")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="one run of the small trees only (zoneinfo, generated, dir5000)")
    parser.add_argument("--trees", help="comma-separated tree names to run: "
                        + ",".join(t.name for t in TREES))
    parser.add_argument("--keep", help="work directory to use and keep")
    parser.add_argument("--timeout", type=float, default=300,
                        help="seconds after which one command is stopped (default 300)")
    args = parser.parse_args()
    trees = TREES
    if args.trees:
        wanted = args.trees.split(",")
        unknown = [w for w in wanted if w not in [t.name for t in TREES]]
        if unknown:
            sys.exit(f"bench: unknown tree(s): {', '.join(unknown)}")
        trees = [t for t in TREES if t.name in wanted]
    if args.quick:
        trees = [t for t in trees if t.quick]
        args.runs = 1
    work = args.keep or tempfile.mkdtemp(prefix="iw-bench-")
    os.makedirs(work, exist_ok=True)
    counting = os.path.abspath(args.counting_tool) if args.counting_tool else None
    try:
        deep = os.path.abspath(args.deep_image_tool) if args.deep_image_tool else None
        bench = Bench(os.path.abspath(args.tool), counting, work, args.runs,
                      args.timeout, deep)
        for tree in trees:
            tree_dir = os.path.join(work, f"{tree.name}.tree")
            remove(tree_dir)
            if not tree.make(tree_dir) or (
                    tree.image_size is None and not size_to_fill(bench.tool, tree, tree_dir,
                                                                 work)):
                print(f"bench: no {tree.name} tree on this host; skipped")
                continue
            print(f"bench: {tree.name} ...", file=sys.stderr, flush=True)
            bench.tree(tree, tree_dir)
        bench.report()
    finally:
        if not args.keep:
            remove(work)


if __name__ == "__main__":
    main()
