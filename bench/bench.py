#!/usr/bin/python3
"""Times trickle against cp, dd, rsync, curl, ddrescue and the floor program (bench/floor.c).

Run on demand (not a test). The network case needs root (sshd, FUSE); the others run as anyone.

    bench/bench.py                                  # everything, with the release build
    bench/bench.py --trickle build/bench/src/trickle/trickle --cases tmpfs,syscalls --rounds 9
    bench/bench.py --trickle floor                  # the floor stands in for trickle (self check)
    bench/bench.py --results bench/RESULTS.md       # also write the report as Markdown

Every timed run copies to a target that was deleted before it (the deletion and a sync are not
timed). Tools alternate with trickle pair by pair (trickle, tool, trickle, tool ...) after one
warm-up copy each, which is checked byte for byte; trickle goes first in even rounds and second
in odd ones. The ratio column is the median of the per-pair ratios, so slow drift of the machine
affects both sides of each pair alike.
"""

import argparse
import datetime
import importlib
import os
import platform
import pty
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
BLOCK = 32768
MiB = 1 << 20
CASES = ("tmpfs", "disk", "net", "smb", "syscalls", "memory", "small", "tty")
TIMEOUT = 600  # seconds for any one run: a hung program ends the benchmark, not the machine
TOOLS = ("floor", "floor-pwrite", "cp", "dd", "rsync", "curl", "ddrescue")


def tool_command(name, binaries, src, dst):
    """The command line with which tool `name` copies src to dst."""
    commands = {
        "trickle": [binaries["trickle"], src, dst],
        "floor": [binaries["floor"], src, dst],
        "floor-pwrite": [binaries["floor-pwrite"], src, dst],
        "cp": ["cp", src, dst],
        "dd": ["dd", f"if={src}", f"of={dst}", "bs=32k", "status=none"],
        "rsync": ["rsync", "--append", src, dst],
        "curl": ["curl", "-s", "-C", "-", "file://" + src, "-o", dst],
        "ddrescue": ["ddrescue", "-q", src, dst],
    }
    return commands[name]


# ---- output -----------------------------------------------------------------------------------


class Report:
    """Prints result lines and keeps them for the Markdown file."""

    def __init__(self):
        self.lines = []

    def __call__(self, line=""):
        print(line, flush=True)
        self.lines.append(line)

    def table(self, header, rows):
        self("| " + " | ".join(header) + " |")
        self("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
        for row in rows:
            self("| " + " | ".join(row) + " |")
        self()


STARTED = time.monotonic()


def progress(text):
    print(f"  {time.monotonic() - STARTED:6.1f} s  {text}", file=sys.stderr, flush=True)


def size_text(size):
    for unit, factor in (("GiB", 1 << 30), ("MiB", MiB), ("KiB", 1024)):
        if size >= factor and size % factor == 0:
            return f"{size // factor} {unit}"
    return f"{size} B"


def parse_size(text):
    match = re.fullmatch(r"(\d+)([KMG]?)i?B?", text.strip(), re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 64M, 1G, 1024)")
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2).upper()]


# ---- running ----------------------------------------------------------------------------------


def make_source(path, size):
    """A file of `size` bytes: a random MiB repeated, each copy stamped with its offset."""
    pattern = bytearray(os.urandom(MiB))
    with open(path, "wb") as f:
        for offset in range(0, size, MiB):
            pattern[:16] = offset.to_bytes(16, "little")
            f.write(pattern[: min(MiB, size - offset)])


def warm(path):
    with open(path, "rb") as f:
        while f.read(MiB):
            pass


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def finish(process, timeout=TIMEOUT):
    """Waits for process, killing it after timeout seconds. (Popen.wait with a timeout polls
    with sleeps, which would add up to milliseconds to the figures.)"""
    watchdog = threading.Timer(timeout, process.kill)
    watchdog.start()
    try:
        _, errors = process.communicate()
    finally:
        watchdog.cancel()
    return errors


def run_checked(argv):
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    errors = finish(process)
    if process.returncode != 0:
        raise RuntimeError(f"{shlex.join(argv)} exited {process.returncode}: "
                           f"{errors.decode(errors='replace')[-2000:]}")


def timed_copy(argv, dst, expected_size):
    """Seconds that argv takes, with dst deleted and dirty data written back beforehand."""
    remove(dst)
    os.sync()
    start = time.perf_counter()
    run_checked(argv)
    elapsed = time.perf_counter() - start
    if os.path.getsize(dst) != expected_size:
        raise RuntimeError(f"{argv[0]} left {os.path.getsize(dst)} bytes, not {expected_size}")
    return elapsed


def timed_pair(turn, mine, theirs):
    """Runs mine() and theirs() one after the other and returns both results; which goes first
    alternates with turn, in case the second of a pair finds the machine in another state."""
    if turn % 2 == 0:
        first = mine()
        return first, theirs()
    first = theirs()
    return mine(), first


def same_content(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            block_a, block_b = fa.read(4 * MiB), fb.read(4 * MiB)
            if block_a != block_b:
                return False
            if not block_a:
                return True


def race(report, title, binaries, tools, src, dst, reference, rounds):
    """Times every tool against trickle in alternating pairs and reports medians and ratios."""
    size = os.path.getsize(reference)
    for name in ("trickle",) + tools:
        progress(f"{title}: warm-up {name}")
        timed_copy(tool_command(name, binaries, src, dst), dst, size)
        if not same_content(reference, dst):
            raise RuntimeError(f"{name} copied {src} wrongly")
    def copying(name):
        return lambda: timed_copy(tool_command(name, binaries, src, dst), dst, size)

    trickle_times, times, ratios = [], {t: [] for t in tools}, {t: [] for t in tools}
    for round_number in range(rounds):
        progress(f"{title}: round {round_number + 1} of {rounds}")
        for name in tools:
            mine, theirs = timed_pair(round_number, copying("trickle"), copying(name))
            trickle_times.append(mine)
            times[name].append(theirs)
            ratios[name].append(mine / theirs)
    remove(dst)

    def row(name, samples, ratio):
        median = statistics.median(samples)
        return [name, f"{median:.3f}", f"{min(samples):.3f}", f"{size / MiB / median:.0f}", ratio]

    report(f"### {title}")
    report()
    noise = (" floor and floor-pwrite do nearly the same work: the gap between their ratios shows"
             " the noise." if {"floor", "floor-pwrite"} <= set(tools) else "")
    report(f"{size_text(size)}, {rounds} rounds after a warm-up; ratio = median of trickle/tool "
           f"over the {rounds} pairs (below 1: trickle is faster).{noise}")
    report()
    rows = [row("trickle", trickle_times, "")]
    rows += [row(n, times[n], f"{statistics.median(ratios[n]):.2f}") for n in tools]
    report.table(["tool", "median s", "best s", "MiB/s (median)", "trickle/tool"], rows)


# ---- cases ------------------------------------------------------------------------------------


def case_local(report, args, binaries, tools, where, title, size):
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir=where)
    try:
        src, dst = os.path.join(work, "source"), os.path.join(work, "target")
        progress(f"{title}: writing a {size_text(size)} source in {where}")
        make_source(src, size)
        warm(src)
        race(report, title, binaries, tools, src, dst, src, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def case_tmpfs(report, args, binaries, tools):
    title = f"{size_text(args.tmpfs_size)} in tmpfs (/dev/shm)"
    case_local(report, args, binaries, tools, "/dev/shm", title, args.tmpfs_size)
    report("Source and target in tmpfs: the programs' own cost, no device involved.")
    report()


def case_disk(report, args, binaries, tools):
    title = f"{size_text(args.disk_size)} on the disk ({args.disk_dir})"
    case_local(report, args, binaries, tools, args.disk_dir, title, args.disk_size)
    report("The source is warm in the page cache for every tool (read once before, nothing is "
           "dropped). Targets go to the page cache as the tools leave them (no tool syncs); "
           "before each run the previous target is deleted and `sync` is called, untimed, so "
           "every run starts without a write-back backlog.")
    report()


def network_drive(report, name, title):
    """The test drive module tests/lib/NAME.py when this machine can run it; else None, with
    the reason reported under `title`."""
    sys.path.insert(0, os.path.join(REPO, "tests", "lib"))
    try:
        drive = importlib.import_module(name)
    except ImportError:
        report(f"### {title}: skipped (tests/lib/{name}.py is missing)")
        report()
        return None
    usable, reason = drive.available()
    if not usable:
        report(f"### {title}: skipped ({reason})")
        report()
        return None
    return drive


def case_net(report, args, binaries, tools):
    sshfs = network_drive(report, "sshfs", "Network mount")
    if sshfs is None:
        return
    for direct_io in (True, False):
        net_mount(report, args, binaries, tools, sshfs, direct_io)


def net_mount(report, args, binaries, tools, sshfs, direct_io):
    kind = "-o direct_io" if direct_io else "with sshfs's default options (page cache)"
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir=args.disk_dir)
    try:
        with sshfs.SshfsMount(direct_io=direct_io) as mount:
            served = os.path.join(mount.served, "source")
            progress(f"network: writing a {size_text(args.net_size)} source")
            make_source(served, args.net_size)
            warm(served)
            title = f"{size_text(args.net_size)} over sshfs {kind} on 127.0.0.1"
            src, dst = os.path.join(mount.mountpoint, "source"), os.path.join(work, "target")
            race(report, title, binaries, tools, src, dst, served, args.net_rounds)
            progress("network: trickle under strace")
            counts = strace_counts(tool_command("trickle", binaries, src, dst))
            remove(dst)
            peak = peak_kib(tool_command("trickle", binaries, src, dst))
            remove(dst)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(f"Source read through a FUSE sshfs mount ({kind}; the server's file is warm in its "
           f"page cache); target on the disk ({args.disk_dir}). trickle reads it past the page "
           f"cache either way (O_DIRECT), in its source helper process.")
    blocks = args.net_size / BLOCK
    reads = sum(counts.get(n, (0,))[0] for n in ("read", "pread64", "readv", "preadv", "preadv2"))
    report(f"trickle over the mount (strace -f -c, the program and its helper): "
           f"{counts['total'][0] / blocks:.2f} system calls per block, {reads / blocks:.2f} of "
           f"them reads; peak memory {peak} KiB (the larger of the program and its helper).")
    report()


def case_smb(report, args, binaries, tools):
    smb = network_drive(report, "smb", "SMB mount")
    if smb is None:
        return
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir=args.disk_dir)
    try:
        with smb.SmbMount(share_mib=args.net_size // MiB + 64) as mount:
            served = os.path.join(mount.served, "source")
            progress(f"smb: writing a {size_text(args.net_size)} source")
            make_source(served, args.net_size)
            title = f"{size_text(args.net_size)} over SMB (smbd, smbnetfs) on 127.0.0.1"
            src, dst = mount.path("source"), os.path.join(work, "target")
            race(report, title, binaries, tools, src, dst, served, args.net_rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(f"Source read through a FUSE smbnetfs mount of a private smbd serving a tmpfs; target "
           f"on the disk ({args.disk_dir}).")
    report()


def strace_counts(argv):
    """{syscall: (calls, seconds)} of argv and its threads and children, from strace -c."""
    with tempfile.NamedTemporaryFile(prefix="trickle-strace-") as out:
        run_checked(["strace", "-f", "-c", "-o", out.name, "--"] + argv)
        text = open(out.name).read()
    counts = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]):
            counts[fields[-1]] = (int(fields[3]), float(fields[1]))
    return counts


def case_syscalls(report, args, binaries, tools):
    size = args.syscall_size
    blocks = size // BLOCK
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir="/dev/shm")
    try:
        src, dst = os.path.join(work, "source"), os.path.join(work, "target")
        make_source(src, size)
        rows, breakdown = [], {}
        for name in ("trickle", "floor", "floor-pwrite", "cp"):
            remove(dst)
            progress(f"syscalls: {name}")
            counts = strace_counts(tool_command(name, binaries, src, dst))
            total = counts.pop("total")[0]
            rows.append([name, str(total), f"{total / blocks:.2f}"])
            breakdown[name] = counts
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(f"### System calls per block (strace -f -c, {size_text(size)} = {blocks} blocks, tmpfs)")
    report()
    report.table(["tool", "calls", "per 32 KiB block"], rows)
    report("The calls made at least once per 100 blocks (strace's time share is inflated by "
           "the tracing; compare the counts):")
    report()
    mine, floor = breakdown["trickle"], breakdown["floor"]

    def calls(counts, name):
        return counts.get(name, (0, 0.0))[0]

    frequent = [n for n in set(mine) | set(floor)
                if max(calls(mine, n), calls(floor, n)) * 100 >= blocks]
    frequent.sort(key=lambda n: (-calls(mine, n), n))
    seconds = sum(spent for _, spent in mine.values()) or 1
    rows = [[n, f"{calls(mine, n) / blocks:.2f}", f"{calls(floor, n) / blocks:.2f}",
             f"{100 * mine.get(n, (0, 0.0))[1] / seconds:.0f}%"] for n in frequent]
    report.table(["syscall", "trickle per block", "floor per block", "trickle time share"], rows)


def become_subreaper():
    """Processes orphaned below this one (trickle's source helper outlives the program by a
    moment) come to it, so that their resource use can be read when they are reaped."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def reap_orphans():
    """Reaps what earlier runs left behind (a source helper killed a moment after its program),
    so that it is not taken for the next run's."""
    time.sleep(0.2)
    while True:
        try:
            ended = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG)
        except ChildProcessError:
            return
        if ended is None:
            return


def peak_kib(argv):
    """The largest resident set of the program and of any process it left behind (the source
    helper), in KiB; the two are separate processes, so this is the larger of the two."""
    reap_orphans()
    with tempfile.NamedTemporaryFile(prefix="trickle-time-") as out:
        run_checked(["/usr/bin/time", "-f", "%M", "-o", out.name, "--"] + argv)
        peak = int(open(out.name).read().split()[-1])
    # Other orphans come here too (an ssh that outlived its sshfs mount): only the helper counts.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            ended = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            break
        if ended is None:
            time.sleep(0.01)
            continue
        try:
            with open(f"/proc/{ended.si_pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            name = ""
        _, _, usage = os.wait4(ended.si_pid, 0)
        if name == "trickle-source":
            peak = max(peak, usage.ru_maxrss)
            break
    return peak


def case_memory(report, args, binaries, tools):
    sizes = (MiB, args.memory_size)
    names = ("trickle", "floor", "cp")
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir="/dev/shm")
    try:
        peaks = {name: [] for name in names}
        for size in sizes:
            src, dst = os.path.join(work, "source"), os.path.join(work, "target")
            make_source(src, size)
            for name in names:
                remove(dst)
                progress(f"memory: {name} {size_text(size)}")
                peaks[name].append(peak_kib(tool_command(name, binaries, src, dst)))
            remove(src)
            remove(dst)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report("### Peak memory (maximum resident set, /usr/bin/time -f %M, KiB)")
    report()
    report.table(["tool"] + [size_text(s) for s in sizes],
                 [[name] + [str(p) for p in peaks[name]] for name in names])


def case_small(report, args, binaries, tools):
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir="/dev/shm")
    others = ("cp", "floor")
    try:
        src, dst = os.path.join(work, "source"), os.path.join(work, "target")
        make_source(src, 1024)

        def copying(name):
            return lambda: timed_copy(tool_command(name, binaries, src, dst), dst, 1024)

        pairs = {name: [] for name in others}
        progress(f"small: {args.small_reps} pairs per tool")
        for turn in range(args.small_reps):
            for name in others:
                pairs[name].append(timed_pair(turn, copying("trickle"), copying(name)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(f"### A 1 KiB copy (tmpfs, {args.small_reps} alternating pairs per tool, medians)")
    report()
    report("Each time includes starting the process from Python (the same for every tool).")
    report()
    mine = [a for name in others for a, _ in pairs[name]]
    rows = [["trickle", f"{statistics.median(mine) * 1000:.2f}", ""]]
    for name in others:
        ratio = statistics.median(a / b for a, b in pairs[name])
        median = statistics.median(b for _, b in pairs[name])
        rows.append([name, f"{median * 1000:.2f}", f"{ratio:.2f}"])
    report.table(["tool", "median ms", "trickle/tool"], rows)


def answer_terminal(master, log):
    """Reads everything the program writes to its terminal and answers cursor-position queries
    (row 1, column 1), so a program that asks does not wait."""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: every holder of the terminal's other side has closed it
            return
        if not data:
            return
        log[0] += len(data)
        for _ in range(data.count(b"\x1b[6n")):
            os.write(master, b"\x1b[1;1R")


def timed_on_terminal(argv, dst, expected_size):
    remove(dst)
    os.sync()
    master, slave = pty.openpty()
    written = [0]
    reader = threading.Thread(target=answer_terminal, args=(master, written), daemon=True)
    reader.start()
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True)
    os.close(slave)
    finish(process)
    code = process.returncode
    elapsed = time.perf_counter() - start
    reader.join(timeout=10)
    os.close(master)
    if code != 0 or os.path.getsize(dst) != expected_size:
        raise RuntimeError(f"on a terminal, {shlex.join(argv)} exited {code}")
    return elapsed, written[0]


def case_tty(report, args, binaries, tools):
    size = args.tty_size
    work = tempfile.mkdtemp(prefix="trickle-bench-", dir="/dev/shm")
    try:
        src, dst = os.path.join(work, "source"), os.path.join(work, "target")
        make_source(src, size)
        argv = tool_command("trickle", binaries, src, dst)
        timed_on_terminal(argv, dst, size)
        piped, on_tty, output = [], [], 0
        for round_number in range(args.tty_rounds):
            progress(f"tty: round {round_number + 1} of {args.tty_rounds}")
            (seconds, output), plain = timed_pair(round_number,
                                                  lambda: timed_on_terminal(argv, dst, size),
                                                  lambda: timed_copy(argv, dst, size))
            on_tty.append(seconds)
            piped.append(plain)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(f"### trickle on a terminal against /dev/null ({size_text(size)}, tmpfs, "
           f"{args.tty_rounds} pairs)")
    report()
    ratio = statistics.median(t / p for t, p in zip(on_tty, piped))
    report.table(["stdout", "median s", "terminal/null"],
                 [["/dev/null", f"{statistics.median(piped):.3f}", ""],
                  [f"pseudo-terminal ({output} bytes drawn)", f"{statistics.median(on_tty):.3f}",
                   f"{ratio:.2f}"]])


# ---- setting up -------------------------------------------------------------------------------


def build_floor(folder):
    binaries = {}
    for name, flags in (("floor", []), ("floor-pwrite", ["-DPOSITIONED_WRITE"])):
        binaries[name] = os.path.join(folder, name)
        run_checked(["cc", "-O2", "-Wall", "-Wextra", "-Werror", *flags, "-o", binaries[name],
                     os.path.join(BENCH, "floor.c")])
    return binaries


def default_trickle():
    """The release build's binary, wherever the build tree puts it."""
    candidates = [os.path.join(REPO, "build", "release", path)
                  for path in ("trickle", "src/trickle/trickle")]
    return next((c for c in candidates if os.access(c, os.X_OK)), candidates[0])


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trickle", default=default_trickle(),
                        help="the binary to measure, or 'floor'/'floor-pwrite' to stand in for it "
                             "(default: %(default)s)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help="comma-separated, from " + ",".join(CASES) + " (default: all)")
    parser.add_argument("--tools", default=",".join(TOOLS),
                        help="what trickle races against (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=4, help="rounds of the local races")
    parser.add_argument("--net-rounds", type=int, default=3, help="rounds over the network mount")
    parser.add_argument("--tmpfs-size", type=parse_size, default=1 << 30)
    parser.add_argument("--disk-size", type=parse_size, default=1 << 30)
    parser.add_argument("--net-size", type=parse_size, default=256 * MiB)
    parser.add_argument("--syscall-size", type=parse_size, default=64 * MiB)
    parser.add_argument("--memory-size", type=parse_size, default=1 << 30,
                        help="the large copy of the memory case (the small one is 1 MiB)")
    parser.add_argument("--tty-size", type=parse_size, default=256 * MiB)
    parser.add_argument("--tty-rounds", type=int, default=10)
    parser.add_argument("--small-reps", type=int, default=200, help="pairs of 1 KiB copies")
    parser.add_argument("--disk-dir", default="/var/tmp", help="a folder on the disk")
    parser.add_argument("--results", help="also write the report to this Markdown file")
    args = parser.parse_args()
    args.cases = [c for c in args.cases.split(",") if c]
    args.tools = tuple(t for t in args.tools.split(",") if t)
    for value, known, what in ((args.cases, CASES, "case"), (args.tools, TOOLS, "tool")):
        unknown = set(value) - set(known)
        if unknown:
            parser.error(f"unknown {what}: {', '.join(sorted(unknown))}")
    return args


def machine_line():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    return f"{cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def tree_state():
    """The checked-out commit, marked dirty when files differ from it."""
    result = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"],
                            capture_output=True, text=True)
    return result.stdout.strip() or "unknown"


def load_average():
    return ", ".join(f"{load:.2f}" for load in os.getloadavg())


def main():
    become_subreaper()
    args = parse_arguments()
    report = Report()
    with tempfile.TemporaryDirectory(prefix="trickle-floor-") as folder:
        binaries = build_floor(folder)
        trickle = binaries.get(args.trickle) or os.path.abspath(args.trickle)
        if not os.access(trickle, os.X_OK):
            sys.exit(f"bench: no trickle binary at {trickle} (build it, or pass --trickle)")
        binaries["trickle"] = trickle
        command = shlex.join(["bench/bench.py"] + sys.argv[1:])
        report(f"Made by `{command}` on {datetime.date.today()}, as "
               f"{'root' if os.geteuid() == 0 else 'an unprivileged user'}.")
        load_at_start = load_average()
        report(f"Machine: {machine_line()}. trickle: `{trickle}`; source tree: {tree_state()}.")
        report()
        for case in args.cases:
            globals()["case_" + case](report, args, binaries, args.tools)
        report(f"Load average (1, 5, 15 min) at the start: {load_at_start}; at the end: "
               f"{load_average()}.")
    if args.results:
        with open(args.results, "w") as f:
            f.write("# Benchmark results\n\n" + "\n".join(report.lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
