#!/usr/bin/env python3
"""Whole-job benchmark of qmzbatch, run by hand (not by CI).

    bench/job_bench.py [path/to/qmzbatch] [--rounds N] [--blocks B] [--baseline BINARY]
                       [--large-rounds N] [--million]

Measures, interleaved in one run so that the machine's noise hits every
variant alike, the wall time of one job:

  floor   what a job cannot avoid here: the exec of a trivial program and
          the /bin/sh spawn of the archiver (the program removes the batch
          files itself, so no command follows the archiver)
  syncs   what a durable job cannot avoid on top: 5 small files (sequencer,
          archive, control file, the job's record, FLO file) written and
          synced, and 3 directory syncs (the names the FLO lines refer to,
          then the record's final name after them, and the batch directory
          after its removals), with the record's rename and removal and the
          making and removing of the directory the archiver reads, in the
          scratch tree; floor + syncs is the durable floor that the targets
          compare the job with
  small   qmzbatch with a small configuration, and the archiver
          ": > %s; : %s", which writes an empty archive with the shell's
          own builtins
  script  bench/qmzjob.sh, the same job written by hand in sh
  scale   qmzbatch with a 10,000-line configuration and a 100,000-entry
          password file whose matching entry is the last, in two shapes:
          "short" has short free keys and entries; "wide" has free keys of
          about 50 characters alike the real ones in their first letters,
          and password entries of about 30 characters; the target compares
          each with the small job of the same round, and its ratio to the
          durable floor is shown as well
  read    the anchor of the scale jobs: `grep -c -F` reading the same two
          files once (the least any reader pays to look at every byte),
          less `/bin/true`; each scale job's extra over the small job is
          shown divided by the extra of its read, beside the wall and CPU
          time of both extras

Every round runs each of them once. The rounds come in blocks: a figure is
the median of one block's rounds (a ratio: of the per-round ratios), and
the table shows the median of the blocks with the lowest and highest block
beside it, so that the spread shows how far the machine's noise moved it.
The load average is printed before and after: on a busy machine the
ratios drift towards 1 as the shared noise swamps the job's own cost.
Then 8 parallel workers x 25 jobs for distinct nodes against 8 workers x 25
floors with their syncs, and the peak resident memory of the small job and
the scale cases.

With --million, a third scale shape runs in the same rounds: the small
configuration with a password file of a million entries (about 25 MB),
the matching entry last, against its own grep read.

Last, the large batch (2,000 and 20,000 files, --large-rounds pairs each, 5
by default, 0 to skip): the job with the sample's find-and-zip archiver line
against that line followed by the same removal done by find and rm, and
against the same with the taken files moved into a directory of their own
first (mv), which the archiver then reads.

With --baseline, a second binary (an earlier build, say) runs the same
small and scale jobs in the same rounds, in trees of its own, and its
figures stand beside the first's. (--wide is accepted and ignored: both
scale shapes always run.) Scratch files live in a temporary directory that
is removed at the end, under $TMPDIR if set: the file system there decides
what the syncs and the file creations cost (ext4 without a journal, say,
scans past the inodes freed in the last minutes at each create).
"""

import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OWN = "2:2/1"
# Writes an empty archive with the shell's builtins: no exec beyond /bin/sh.
ARCHIVER = ": > %s; : %s"


def spawn(argv, env=None, cwd=None):
    """Runs argv, waits; returns (seconds, exit code, peak RSS in KiB)."""
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else ENV)
    _, status, ru = os.wait4(pid, 0)
    dt = time.perf_counter() - t0
    return dt, os.waitstatus_to_exitcode(status), ru.ru_maxrss


def spawn_cpu(argv, env=None, quiet=False):
    """Runs argv (with quiet, its output to /dev/null), waits; returns
    (seconds, exit code, CPU seconds of the child)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)] if quiet else []
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else ENV, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    dt = time.perf_counter() - t0
    return dt, os.waitstatus_to_exitcode(status), ru.ru_utime + ru.ru_stime


ENV = {k: v for k, v in os.environ.items()
       if k not in ("LOGFILE", "TALVERN", "POSIXLY_CORRECT")}
GREP = shutil.which("grep") or "/bin/grep"
# grep scans plain bytes, with no multibyte locale to decode.
GREP_ENV = dict(ENV, LC_ALL="C")


def own_peak_rss(argv):
    """Peak resident memory of argv alone, in KiB, or None.

    wait4() on a child started from Python also counts the Python process
    that the child was before its exec, so the program's own figure comes
    from /usr/bin/time, a small process that forks and execs it.
    """
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    fd, out = tempfile.mkstemp(prefix="qmzbench-rss-")
    os.close(fd)
    try:
        _, rc, _ = spawn(["/usr/bin/time", "-f", "%M", "-o", out] + argv)
        if rc != 0:
            sys.exit("%s failed: exit %d" % (argv[0], rc))
        with open(out) as f:
            return int(f.read().split()[-1])
    finally:
        os.unlink(out)


def node_base(net, node):
    return "%04x%04x" % (net, node)


class Tree:
    """A scratch outbound tree with its configuration."""

    def __init__(self, top, name, filler_lines=0, passwd_entries=0, passwd_format=None):
        self.dir = os.path.join(top, name)
        self.out = os.path.join(self.dir, "bt", "out")
        for d in ("lib", "spool/seq", "log", "bt/out/batch"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.cfg = os.path.join(self.dir, "lib", "config.qmz")
        with open(self.cfg, "w") as f:
            for i in range(filler_lines):
                f.write("Filler%05d some value of the kind a real file holds %d\n" % (i, i))
            f.write("libdir %s/lib\nspooldir %s/spool\nlogdir %s/log\n"
                    "Outbound %s/bt\naddress %s\nuplink 2:2/0\n"
                    "zone 2 fidonet.org fidonet out\nPasswd %s/lib/passwd\n"
                    "QMZBatchArc %s\nQMZBatchArcV %s\n"
                    "QMZBatchArcExt .zip\nQMZBatchArcCmd unpack\nQMZDataFlav Normal\n"
                    % (self.dir, self.dir, self.dir, self.dir, OWN, self.dir,
                       ARCHIVER, ARCHIVER))
        self.passwd = os.path.join(self.dir, "lib", "passwd")
        with open(self.passwd, "w") as f:
            entry = passwd_format or "qmz 3:%d/%d pw%d\n"
            f.write("".join(entry % (i // 1000 + 1, i % 1000 + 1, i)
                            for i in range(passwd_entries - 1 if passwd_entries else 0)))
            f.write("qmz 2:2/3 secret\n")

    def qmzbatch(self, binary, node="2:2/3", batch="batch"):
        return [binary, "-c", self.cfg, "-b", batch, node]

    def read_argv(self):
        """The read anchor: grep through both files once, as plain bytes, for
        the entry the job looks up."""
        return [GREP, "-c", "-F", "qmz 2:2/3 secret", self.cfg, self.passwd]


def floor_once(tree, batch="batch"):
    total = 0.0
    for argv in (["/bin/true"],
                 ["/bin/sh", "-c", ARCHIVER % (os.path.join(tree.out, "q.zip"),
                                               os.path.join(tree.out, batch))]):
        dt, rc, _ = spawn(argv)
        if rc != 0:
            sys.exit("floor command failed: %r" % argv)
        total += dt
    return total


def sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def syncs_once(tree, tag=""):
    """Writes and syncs 5 small files, and syncs their directory twice and the
    batch directory once, as a durable job that sends each file once must at
    least; with them the names that promise needs: the record made under one
    name and renamed once the others are on the disk, the directory the
    archiver reads made and removed, and the record removed at the end.
    Returns the seconds taken (the clean-up is not counted)."""
    names = [os.path.join(tree.out, "sync%s-%d" % (tag, i)) for i in range(5)]
    stage = os.path.join(tree.out, "batch", ".sync%s" % tag)
    record = names[3] + ".final"
    t0 = time.perf_counter()
    for i, name in enumerate(names):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(fd, b"^/var/spool/bt/out/qq000042.zip\n")
            os.fdatasync(fd)
        finally:
            os.close(fd)
        if i == 0:
            os.mkdir(stage, 0o700)
        if i == 3:  # the names listed, then the record's new name
            sync_dir(tree.out)
            os.rename(names[3], record)
            sync_dir(tree.out)
    os.rmdir(stage)
    sync_dir(os.path.join(tree.out, "batch"))
    os.unlink(record)
    dt = time.perf_counter() - t0
    for name in names[:3] + names[4:]:
        os.unlink(name)
    return dt


def script_argv(tree, node_nr=3, batch="batch"):
    return ["/bin/sh", os.path.join(HERE, "qmzjob.sh"), tree.out,
            os.path.join(tree.dir, "spool"), os.path.join(tree.dir, "log", "log"),
            node_base(2, node_nr), "2:2/%d.0" % node_nr, OWN + ".0", batch,
            ARCHIVER]


def check_flo(path, expect_jobs):
    """Every job listed as archive then control file; returns the job names."""
    with open(path) as f:
        lines = f.read().splitlines()
    if len(lines) != 2 * expect_jobs:
        sys.exit("%s: %d lines, expected %d" % (path, len(lines), 2 * expect_jobs))
    jobs = []
    for a, c in zip(lines[0::2], lines[1::2]):
        if not (a.startswith("^") and a.endswith(".zip") and c == a[:-4] + ".qmz"):
            sys.exit("%s: bad pair %r %r" % (path, a, c))
        jobs.append(os.path.basename(a)[:8])
    return jobs


def parallel(workers, jobs, work):
    """Runs work(worker, job) in `workers` threads; returns the wall time."""
    errors = []

    def run(w):
        for j in range(jobs):
            if not work(w, j):
                errors.append((w, j))

    threads = [threading.Thread(target=run, args=(w,)) for w in range(workers)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("parallel run failed: %r" % errors[:5])
    return time.perf_counter() - t0


def wide_tree(top, name):
    """The large job's other shape: longer free keys and password entries."""
    tree = Tree(top, name)
    with open(tree.cfg) as f:
        real = f.read()
    with open(tree.cfg, "w") as f:
        # Keys as long as the real ones and alike in their first letters, so
        # that a lookup cannot pass them by their size or first letter.
        for i in range(10000):
            key = "QMZBatch%0*d" % (i % 7 + 3, i % 1000)
            f.write("%s %s\n" % (key, ("v%05d of a setting of its own, padded" % i)[:49 - len(key)].rstrip()))
        f.write(real)
    with open(tree.passwd, "w") as f:
        for i in range(99999):
            f.write("qmz 3:%d/%d pw%06d-%08x\n" % (i // 1000 + 1, i % 1000 + 1, i, i * 7919))
        f.write("qmz 2:2/3 secret\n")
    return tree


def option(args, name, default=None):
    """Removes `name VALUE` from args; returns VALUE or default."""
    if name not in args:
        return default
    i = args.index(name)
    if i + 1 >= len(args):
        sys.exit("%s needs a value" % name)
    value = args[i + 1]
    del args[i:i + 2]
    return value


def executable(path):
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        sys.exit("no qmzbatch at %s: build it first (cmake --build build --target qmzbatch)"
                 % path)
    return path


def spread(values, fmt):
    """Median of the blocks' figures, with the lowest and highest."""
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values),
                                                  max(values))


def load_text():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "unknown"


SHAPES = ("small", "short", "wide")
# One million entries of about 25 characters, the matching one last.
MILLION_ENTRY = "qmz 3:%d/%d pw%07d\n"

# The large batch: the sample configuration's backlog-proof archiver line
# (find hands the files to zip in as few commands as fit), and the same line
# followed by the removal the job does, as a shell would do it.
LARGE_ARCHIVER = ("set -- %s %s; find \"$2\" -maxdepth 1 ! -name '.*' ! -type d "
                  "-exec zip -q -j \"$1\" {} +")
LARGE_BASELINE = LARGE_ARCHIVER + "; find \"$2\" -maxdepth 1 ! -name '.*' ! -type d -exec rm -f {} +"
# The same with the move that keeps a file arriving meanwhile out of the
# archive: the taken files go into a directory of their own first, which the
# archiver reads. A file system makes each of those moves a directory
# change, dearer than the archiver's own work on a small file.
LARGE_STAGED = ("set -- %s %s; mkdir \"$2/.s\"; find \"$2\" -maxdepth 1 ! -name '.*' ! -type d "
                "-exec mv -t \"$2/.s\" {} +; set -- \"$1\" \"$2/.s\"; "
                + LARGE_ARCHIVER.split("; ", 1)[1]
                + "; find \"$2\" -maxdepth 1 ! -name '.*' ! -type d -exec rm -f {} +; rmdir \"$2\"")


def fill_batch(batch, files):
    for i in range(files):
        with open(os.path.join(batch, "m%06d.pkt" % i), "wb") as f:
            f.write(b"%06d" % i + b"x" * 200 + b"\n")


def large_batch(top, variants, sizes, rounds):
    """The job over a batch of many files against the archiver line plus the
    removal alone (the floor has nothing to say there): per size and binary,
    the median of `rounds` interleaved rounds, the ratio and the cost per
    file beyond the line."""
    trees = {}
    for name, _ in variants:
        tree = Tree(top, "large-" + name)
        with open(tree.cfg) as f:
            text = f.read().replace("QMZBatchArc %s\nQMZBatchArcV %s\n" % (ARCHIVER, ARCHIVER),
                                    "QMZBatchArc %s\nQMZBatchArcV %s\n"
                                    % (LARGE_ARCHIVER, LARGE_ARCHIVER))
        with open(tree.cfg, "w") as f:
            f.write(text)
        trees[name] = tree
    print("large batch: %d interleaved rounds per size (files of 208 bytes, zip through find)"
          % rounds)
    for files in sizes:
        times = {name: [] for name, _ in variants}
        times["line"], times["staged"] = [], []
        for r in range(rounds):
            kinds = [name for name, _ in variants] + ["line", "staged"]
            for kind in (kinds if r % 2 == 0 else list(reversed(kinds))):
                tree = trees[kind if kind in trees else variants[0][0]]
                batch = os.path.join(tree.out, "batch")
                fill_batch(batch, files)
                if kind in trees:
                    dt, rc, _ = spawn(tree.qmzbatch(dict(variants)[kind]))
                else:
                    data = os.path.join(tree.out, "line.zip")
                    line_cmd = LARGE_BASELINE if kind == "line" else LARGE_STAGED
                    cmd = line_cmd.replace("%s", data, 1).replace("%s", batch, 1)
                    dt, rc, _ = spawn(["/bin/sh", "-c", cmd])
                    os.unlink(data)
                times[kind].append(dt)
                if rc != 0 or os.listdir(batch):
                    sys.exit("large batch (%s, %d files) failed: exit %d" % (kind, files, rc))
                for name in os.listdir(tree.out):
                    if name.startswith("qq"):
                        os.unlink(os.path.join(tree.out, name))
        line, staged = statistics.median(times["line"]), statistics.median(times["staged"])
        print("  %6d files: archiver line + rm %8.1f ms; with the move into a directory first"
              " %8.1f ms" % (files, line * 1000, staged * 1000))
        for name, _ in variants:
            job = statistics.median(times[name])
            ratio = statistics.median(j / l for j, l in zip(times[name], times["line"]))
            ratio_staged = statistics.median(j / l for j, l in zip(times[name], times["staged"]))
            print("  %6d files: %-8s job %8.1f ms, / line %.3f%s, %.1f us per file beyond it;"
                  " / staged line %.3f"
                  % (files, name, job * 1000, ratio, " (<= 1.05)" if files >= 20000 else "",
                     (job - line) / files * 1e6, ratio_staged))


def main():
    args = [a for a in sys.argv[1:] if a != "--wide"]
    million = "--million" in args
    args = [a for a in args if a != "--million"]
    shapes = SHAPES + (("million",) if million else ())
    scale = shapes[1:]
    rounds = int(option(args, "--rounds", 40))
    blocks = int(option(args, "--blocks", 5))
    baseline = option(args, "--baseline")
    large_rounds = int(option(args, "--large-rounds", 5))
    binary = executable(args[0] if args else os.path.join(ROOT, "build", "qmzbatch"))
    # Each binary gets trees of its own: the FLO files count its jobs.
    variants = [("this", binary)]
    if baseline is not None:
        variants.append(("baseline", executable(baseline)))
    labels = [name for name, _ in variants]

    print("qmzbatch job benchmark: %s" % binary
          + (" against baseline %s" % baseline if baseline else ""))
    print("machine: %d CPUs, load average %s (1, 5, 15 min) at the start"
          % (os.cpu_count() or 0, load_text()))
    top = tempfile.mkdtemp(prefix="qmzbench-")
    try:
        script = Tree(top, "script")
        trees = {}
        for name, _ in variants:
            trees["small", name] = Tree(top, "small-" + name)
            trees["short", name] = Tree(top, "short-" + name, filler_lines=10000,
                                        passwd_entries=100000)
            trees["wide", name] = wide_tree(top, "wide-" + name)
            if million:
                trees["million", name] = Tree(top, "million-" + name, passwd_entries=1000000,
                                              passwd_format=MILLION_ENTRY)

        def job(shape, name, exe):
            dt, rc, cpu = spawn_cpu(trees[shape, name].qmzbatch(exe))
            if rc != 0:
                sys.exit("qmzbatch (%s, %s) failed: exit %d" % (name, shape, rc))
            return dt, cpu

        def read(argv, env):
            dt, rc, cpu = spawn_cpu(argv, env, quiet=True)
            if rc not in (0, 1):  # 1: no line matched
                sys.exit("%s failed: exit %d" % (argv[0], rc))
            return dt, cpu

        def one_round(flip):
            t = {"floor": floor_once(script), "syncs": syncs_once(script)}
            dt, rc, _ = spawn(script_argv(script))
            if rc != 0:
                sys.exit("qmzjob.sh failed: exit %d" % rc)
            t["script"] = dt
            # Every other round in the opposite order, so that no variant
            # always follows the same neighbour.
            order = [(name, exe, shape) for name, exe in variants for shape in shapes]
            # The read anchors: each scale job's files read by grep, and /bin/true.
            order += [("read", None, shape) for shape in scale] + [("true", None, None)]
            for name, exe, shape in (reversed(order) if flip else order):
                if name == "true":
                    t["true",], t["cpu", "true"] = read(["/bin/true"], ENV)
                elif name == "read":
                    t["read", shape], t["cpu", "read", shape] = read(
                        trees[shape, "this"].read_argv(), GREP_ENV)
                else:
                    t[shape, name], t["cpu", shape, name] = job(shape, name, exe)
            return t

        for r in range(3):  # warm the caches
            one_round(r % 2 == 1)
        # Per block: the median of each time and of each per-round ratio.
        per_block = []
        for _ in range(blocks):
            rs = [one_round(r % 2 == 1) for r in range(rounds)]
            fig = {}
            for key in rs[0]:
                fig[key] = statistics.median(r[key] for r in rs) * 1000
            fig["durable"] = statistics.median(r["floor"] + r["syncs"] for r in rs) * 1000
            for name in labels:
                for shape in shapes:
                    fig["ratio", shape, name] = statistics.median(
                        r[shape, name] / (r["floor"] + r["syncs"]) for r in rs)
                fig["vs script", name] = statistics.median(r["small", name] / r["script"]
                                                           for r in rs)
                for shape in scale:
                    fig["vs small", shape, name] = statistics.median(
                        r[shape, name] / r["small", name] for r in rs)
            # Extras: each scale job over the small job of its round, each read
            # over /bin/true of its round; the ratio is of the block's medians.
            for shape in scale:
                for cpu in ((), ("cpu",)):
                    fig[cpu + ("read extra", shape)] = statistics.median(
                        r[cpu + ("read", shape)] - r[cpu + ("true",)] for r in rs) * 1000
                    for name in labels:
                        fig[cpu + ("extra", shape, name)] = statistics.median(
                            r[cpu + (shape, name)] - r[cpu + ("small", name)] for r in rs) * 1000
                        fig[cpu + ("vs read", shape, name)] = (
                            fig[cpu + ("extra", shape, name)] / fig[cpu + ("read extra", shape)])
            per_block.append(fig)

        rss = {(shape, name): own_peak_rss(trees[shape, name].qmzbatch(exe))
               for name, exe in variants for shape in shapes}
        total = 3 + blocks * rounds
        check_flo(os.path.join(script.out, node_base(2, 3) + ".flo"), total)
        for name, _ in variants:
            for shape in shapes:
                tree = trees[shape, name]
                n = total + (1 if rss[shape, name] is not None else 0)
                check_flo(os.path.join(tree.out, node_base(2, 3) + ".flo"), n)
                if shape != "small":
                    with open(os.path.join(tree.out, "qq%06d.qmz" % n)) as f:
                        if "P secret\n" not in f.read():
                            sys.exit("scale case (%s, %s): password not found" % (shape, name))

        def col(key, fmt):
            return spread([b[key] for b in per_block], fmt)

        print("load average %s at the end of the rounds" % load_text())
        print("one job: %d blocks of %d interleaved rounds; each figure is the median of a"
              " block," % (blocks, rounds))
        print("shown as the median of the blocks [lowest-highest block]")
        width = 24
        print("  %-44s" % "" + "".join("%*s" % (width, n) for n in labels))

        def row(label, cells):
            print("  %-44s" % label + "".join("%*s" % (width, c) for c in cells))

        row("floor (ms)", [col("floor", "%.2f")])
        row("syncs (ms)", [col("syncs", "%.2f")])
        row("durable floor = floor + syncs (ms)", [col("durable", "%.2f")])
        row("script (ms)", [col("script", "%.1f")])
        texts = {"small": "small job (ms)", "short": "scale job, short keys (ms)",
                 "wide": "scale job, wide keys (ms)", "million": "scale job, 1M passwd (ms)"}
        for shape in shapes:
            row(texts[shape], [col((shape, n), "%.2f") for n in labels])
        row("small job / durable floor (<= 1.15)", [col(("ratio", "small", n), "%.3f") for n in labels])
        for shape in scale:
            row("scale %s / small job (<= 1.4)" % shape,
                [col(("vs small", shape, n), "%.3f") for n in labels])
        for shape in scale:
            row("scale %s / durable floor" % shape,
                [col(("ratio", shape, n), "%.3f") for n in labels])
        row("small job / script (<= 0.55)", [col(("vs script", n), "%.2f") for n in labels])
        print("  the scale jobs against reading their files: extra over the small job ÷ extra"
              " of grep -c -F")
        print("  reading both files once, less /bin/true (wall, then CPU time)")
        for shape in scale:
            for cpu, what in (((), "wall"), (("cpu",), "CPU")):
                row("read %s: grep - true, %s (ms)" % (shape, what),
                    [col(cpu + ("read extra", shape), "%.2f")])
                row("scale %s - small job, %s (ms)" % (shape, what),
                    [col(cpu + ("extra", shape, n), "%.2f") for n in labels])
                row("scale %s extra / read extra, %s (<= 2)" % (shape, what),
                    [col(cpu + ("vs read", shape, n), "%.2f") for n in labels])
        for shape in shapes:
            row("%s peak RSS, MB%s" % ("small job" if shape == "small" else "scale " + shape,
                                       "" if shape in ("small", "million") else " (<= 16)"),
                ["%.1f" % (rss[shape, n] / 1024) if rss[shape, n] else "-" for n in labels])
        if len(labels) > 1:
            row("this / baseline, small job",
                [spread([b["small", "this"] / b["small", "baseline"] for b in per_block],
                        "%.3f")])

        # Parallel: 8 workers x 25 jobs, each job for a node of its own.
        workers, jobs = 8, 25
        par = Tree(top, "parallel")
        for w in range(workers):
            os.makedirs(os.path.join(par.out, "batch%d" % w), exist_ok=True)

        def par_job(w, j):
            nr = 100 + w * jobs + j
            return spawn(par.qmzbatch(binary, "2:2/%d" % nr, "batch%d" % w))[1] == 0

        def floor_job(w, _):
            floor_once(par, "batch%d" % w)
            syncs_once(par, str(w))
            return True

        t_floor = [parallel(workers, jobs, floor_job)]
        t_job = [parallel(workers, jobs, par_job)]
        t_floor.append(parallel(workers, jobs, floor_job))
        names = []
        for w in range(workers):
            for j in range(jobs):
                names += check_flo(os.path.join(par.out, node_base(2, 100 + w * jobs + j) + ".flo"), 1)
        if len(set(names)) != workers * jobs:
            sys.exit("parallel: %d distinct job names of %d" % (len(set(names)), workers * jobs))
        n = workers * jobs
        print("parallel, %d workers x %d jobs (this binary):" % (workers, jobs))
        print("  durable floor %6.1f jobs/s" % (n / statistics.mean(t_floor)))
        print("  qmzbatch %6.1f jobs/s, %d distinct job names, every FLO file complete"
              % (n / t_job[0], len(set(names))))
        print("  qmzbatch / durable floor throughput  %.2f  (target >= 1.0)"
              % (statistics.mean(t_floor) / t_job[0]))
        if large_rounds > 0:
            large_batch(top, variants, (2000, 20000), large_rounds)
        print("load average %s at the end" % load_text())
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
