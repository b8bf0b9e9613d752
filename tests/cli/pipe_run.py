"""Runs the built program with standard output a pipe and checks what it printed.

In a pipe the program writes plain lines: each screen row once the cursor leaves it, a row also
just before text is written over it from column 1, and the current row at the end; trailing
blanks trimmed. Shared by the tests in tests/cli and tests/transfer.
"""

import contextlib
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TRICKLE = os.environ.get("TRICKLE", "")

BLOCK = 32768
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from expected import USAGE  # noqa: E402
from cases import Failure, Skip  # noqa: E402,F401
from cases import run_cases as _run_cases  # noqa: E402

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
BLOCKS_PER_UPDATE = 20
BAR_COLUMN = 52
BAR_CELLS = 21
FULL, EMPTY = "\u2588", "\u2591"
ROW_WIDTH = 255

RUNTIME_ERROR_RE = re.compile(r"Runtime error (\d{3}) at ([0-9A-F]{4}):([0-9A-F]{4})\.")
NOBODY = 65534


def expect(condition, message):
    if not condition:
        raise Failure(message)


def expect_equal(actual, expected, what):
    expect(actual == expected, f"{what}: expected {expected!r}, got {actual!r}")


def run_cases(cases):
    _run_cases(cases, TRICKLE)


# -- running the program ----------------------------------------------------------------------


class Run:
    def __init__(self, status, stdout, stderr, seconds):
        self.status = status
        self.text = stdout.decode("utf-8", errors="backslashreplace")
        self.stderr = stderr.decode("utf-8", errors="backslashreplace")
        self.seconds = seconds
        self.lines = self.text.split("\n")
        if self.lines[-1] == "":
            self.lines.pop()

    def describe(self):
        return f"exit {self.status}, output:\n{self.text}" + (
            f"stderr:\n{self.stderr}" if self.stderr else "")


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


def limit_file_size(limit):
    """For the child: a write past `limit` bytes fails (EFBIG) instead of filling the disk when
    a faulty copy never ends."""
    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return set_limit


def start(args, cwd=None, nobody=False, file_limit=256 * MiB):
    command = [TRICKLE, *args]
    return subprocess.Popen(as_nobody(command) if nobody else command, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=limit_file_size(file_limit))


@contextlib.contextmanager
def running(args, cwd=None):
    """start(), and on the way out the program killed and reaped if it still runs."""
    process = start(args, cwd)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def finish(process, started, timeout=60):
    """Waits for a process from start(); kills it when it overruns the timeout."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
        raise Failure(f"still running after {timeout} s; output so far:\n"
                      + stdout.decode(errors="backslashreplace"))
    run = Run(process.returncode, stdout, stderr, time.monotonic() - started)
    expect("\x1b" not in run.text, "escape sequence in pipe output:\n" + run.describe())
    return run


def run(args, cwd=None, nobody=False, timeout=60, file_limit=256 * MiB):
    started = time.monotonic()
    return finish(start(args, cwd, nobody, file_limit), started, timeout)


def need_unprivileged_user():
    if os.geteuid() != 0:
        raise Skip("needs root to run the program as an unprivileged user")
    if not shutil.which("setpriv"):
        raise Skip("setpriv is missing")


# -- what the output must be ------------------------------------------------------------------


def expect_lines(run, expected, what="output"):
    """Compares the output line by line; an expected re.Pattern must match the whole line."""
    actual = run.lines
    ok = len(actual) == len(expected) and all(
        e.fullmatch(a) if isinstance(e, re.Pattern) else a == e for a, e in zip(actual, expected))
    if not ok:
        wanted = "\n".join(e.pattern if isinstance(e, re.Pattern) else e for e in expected)
        raise Failure(f"{what}: expected\n{wanted}\n-- got {run.describe()}")


def expect_banner(run):
    banner = run.lines[0] if run.lines else ""
    expect(banner.startswith("TRICKLE" + " " * 19) and banner[26:27].strip() != "",
           f"banner: 'TRICKLE', 19 blanks, a credit from column 27; got {banner!r}")
    return banner


def head(run, source, target):
    """The banner (checked), the empty line and the COPYING line, wrapped into rows."""
    return [expect_banner(run), ""] + rows_of(f"COPYING {source} --> {target}")


def rows_of(text):
    """The lines a text of single-width characters fills on the program's 255-column rows."""
    return [text[i:i + ROW_WIDTH] for i in range(0, len(text), ROW_WIDTH)] or [""]


def error_tail(code, explanation):
    """The report of a run-time error that starts at column 1 of an empty row."""
    return ["", f"Fehlerklartext: {explanation}", runtime_error_line(code)]


def runtime_error_line(code):
    return re.compile(rf"Runtime error {code:03d} at [0-9A-F]{{4}}:[0-9A-F]{{4}}\.")


def expect_runtime_error(run, code, explanation):
    expect_equal(run.status, code, "exit status")
    expect(run.lines[-2:-1] == [f"Fehlerklartext: {explanation}"],
           f"the report of error {code} ({explanation}):\n{run.describe()}")
    expect(RUNTIME_ERROR_RE.fullmatch(run.lines[-1]) is not None,
           "the last line is the run-time error line:\n" + run.describe())


def expect_error_in(run, file_name):
    """The run-time error's SSSS:OOOO, read as 0xSSSSOOOO, maps to a line of file_name in src/."""
    match = RUNTIME_ERROR_RE.fullmatch(run.lines[-1])
    expect(match is not None, "no run-time error line:\n" + run.describe())
    address = f"0x{match[2]}{match[3]}"
    found = subprocess.run(["addr2line", "-e", TRICKLE, address], capture_output=True,
                           text=True, timeout=30).stdout.strip()
    place = re.fullmatch(r"(.+):(\d+|\?)(?: \(discriminator \d+\))?", found)
    expect(place is not None, f"addr2line {address}: {found!r}")
    path, line = place[1], place[2]
    expect_equal(os.path.basename(path), file_name, f"source file of {address} ({found})")
    if line == "?":  # a build without debug information names the file only
        print(f"  note: {TRICKLE} has no line information; {address} is in {found}")
        return
    expect("src" in os.path.realpath(path).split(os.sep)[:-1] and os.path.isfile(path),
           f"{address} maps to {found}, not to a file in src/")


def bar(total, amt):
    """The bar's 28 characters: 21 cells, 21 x amt / total rounded half away from zero, and
    the integer part of 100 x amt / total; full once amt reaches total or total is 0."""
    if total == 0 or amt >= total:
        cells, percent = BAR_CELLS, 100
    else:
        cells = (2 * BAR_CELLS * amt + total) // (2 * total)
        percent = 100 * amt // total
    return FULL * cells + EMPTY * (BAR_CELLS - cells) + f" ({percent:3d}%)"


def bar_row(text, total, amt):
    """A row showing text from column 1 and the bar at column 52."""
    expect(len(text) < BAR_COLUMN, f"text reaches into the bar: {text!r}")
    return text.ljust(BAR_COLUMN - 1) + bar(total, amt)


def dotted(number):
    return f"{number:,}".replace(",", ".")


def resuming(have):
    return f"Resuming at {dotted(have // KiB)} kB" if have > 0 else ""


def wrap16(n):
    return (n + 0x8000) % 0x10000 - 0x8000


def last_drawn(size, have):
    """The amount the bar shows at the end of a copy of `size` bytes, without failures, onto a
    target of `have` bytes: drawn at the start and after every block that makes the 16-bit
    block counter a multiple of 20 (after 32,767 it goes on at -32,768)."""
    blocks = max(1, -(-(size - have) // BLOCK))
    drawn = have
    for block in range(1, blocks + 1):
        if wrap16(block) % BLOCKS_PER_UPDATE == 0:
            drawn = min(size, have + block * BLOCK)
    return drawn


def copy_tail(size, have):
    """The row an undisturbed copy leaves."""
    return bar_row(resuming(have), size, last_drawn(size, have))


# -- files ------------------------------------------------------------------------------------


@contextlib.contextmanager
def workdir(base=None, prefix="trickle-test-"):
    """A temporary folder that an unprivileged user can enter; removed afterwards."""
    path = os.path.realpath(tempfile.mkdtemp(prefix=prefix, dir=base))
    try:
        os.chmod(path, 0o755)
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def roomy_base(needed):
    """/dev/shm when it has `needed` bytes free, else the temporary folder; Skip when neither."""
    for base in ("/dev/shm", tempfile.gettempdir()):
        if os.path.isdir(base) and os.access(base, os.W_OK):
            if shutil.disk_usage(base).free >= needed + 256 * MiB:
                return base
    raise Skip(f"no file system with {needed // MiB} MiB free")


def random_bytes(size, seed=1):
    return random.Random(seed).randbytes(size)


def write_file(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def read_at(path, offset, size):
    with open(path, "rb") as f:
        return os.pread(f.fileno(), size, offset)


def sparse_file(path, size, patches=()):
    """A file of `size` bytes, holes except for the (offset, bytes) patches."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in patches:
            os.pwrite(f.fileno(), data, offset)


def random_patches(size, offsets, length=4096):
    """(offset, random bytes) for each offset inside a file of `size` bytes, clipped to it."""
    return [(offset, random_bytes(min(length, size - offset), seed=offset))
            for offset in offsets if 0 <= offset < size]


def same_files(a, b):
    return os.path.getsize(a) == os.path.getsize(b) and subprocess.run(
        ["cmp", "-s", a, b], timeout=300).returncode == 0


def snapshot(root):
    """Every entry under root: kind, mode, owner, size, modification time and content hash."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                digest = hashlib.sha256(read_file(path)).hexdigest()
            entries[os.path.relpath(path, root)] = (
                st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, digest)
    return entries


def expect_unchanged(before, root, what="files"):
    after = snapshot(root)
    if after != before:
        changed = sorted(set(before.items()) ^ set(after.items()))
        raise Failure(f"{what} changed: {changed}")
