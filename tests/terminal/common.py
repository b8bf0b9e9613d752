"""Helpers shared by the terminal tests: the program, files, the expected bar, a case runner."""

import contextlib
import os
import random
import re
import shutil
import sys
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "lib"))
if os.environ.get("TRICKLE_TESTS_LIB"):
    sys.path.insert(0, os.environ["TRICKLE_TESTS_LIB"])
import term  # noqa: E402
from cases import Failure, Skip  # noqa: E402,F401
from cases import run_cases as _run_cases  # noqa: E402

TRICKLE = os.environ.get("TRICKLE", "")
BLOCK = 32768
UPDATE_BYTES = 20 * BLOCK  # the bar is redrawn and a key taken every 20 blocks
BAR_COLUMN = 52
BAR_CELLS = 21
FULL, EMPTY = "\u2588", "\u2591"
BAR_RE = re.compile(f"[{FULL}{EMPTY}]{{{BAR_CELLS}}} \\(([ 0-9]{{3}})%\\)")
RUNTIME_ERROR_RE = re.compile(r"Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.")


def expect(condition, message, terminal=None):
    if not condition:
        if terminal is not None:
            message += "\nscreen:\n" + terminal.dump()
        raise Failure(message)


def expect_equal(actual, expected, what, terminal=None):
    expect(actual == expected, f"{what}: expected {expected!r}, got {actual!r}", terminal)


def run_cases(cases):
    """Runs the cases (see cases.py); 77 without a terminal emulator."""
    term.skip_unless_available()
    _run_cases(cases, TRICKLE)


# -- files ------------------------------------------------------------------------------------


@contextlib.contextmanager
def workdir():
    path = tempfile.mkdtemp(prefix="trickle-terminal-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def random_bytes(size, seed=1):
    return random.Random(seed).randbytes(size)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def big_sparse_source(path, size=64 << 30):
    """A large source that reads fast (mostly holes) with real data at its start and every
    256 MiB, so a target can be checked as a true prefix of it."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in range(0, size, 256 << 20):
            f.seek(offset)
            f.write(random_bytes(BLOCK * 3 + 17, seed=offset))


def is_prefix(target, source):
    with open(target, "rb") as t, open(source, "rb") as s:
        while True:
            chunk = t.read(1 << 20)
            if not chunk:
                return True
            if s.read(len(chunk)) != chunk:
                return False


def same_content(a, b):
    return os.path.getsize(a) == os.path.getsize(b) and is_prefix(a, b)


# -- what the screen should show --------------------------------------------------------------


def bar(amt, total):
    """The bar's 28 characters: cells are 21 x amt / total rounded half up, the figure is the
    integer part of 100 x amt / total."""
    if total == 0 or amt >= total:
        cells, percent = BAR_CELLS, 100
    else:
        cells = (2 * BAR_CELLS * amt + total) // (2 * total)
        percent = 100 * amt // total
    return FULL * cells + EMPTY * (BAR_CELLS - cells) + f" ({percent:3d}%)"


def last_bar(size, start=0):
    """The bar as it stands at the end of an undisturbed copy of `size` bytes from `start`:
    drawn once at the start and again after every 20th block."""
    drawn, done, blocks = start, start, 0
    while True:
        done += max(0, min(BLOCK, size - done))
        blocks += 1
        if blocks % 20 == 0:
            drawn = done
        if done >= size:
            return bar(drawn, size)


def find_row(rows, predicate):
    """1-based number of the first row for which predicate(row) holds, else None."""
    for number, row in enumerate(rows, 1):
        if predicate(row):
            return number
    return None


def bar_row(rows):
    return find_row(rows, lambda r: BAR_RE.search(r) is not None)
