"""Reads cut short on a network mount that is read through the page cache, as sshfs's default
mount is. The kernel fills the pages of a read that its file system answered short with zeros,
and when the file's attributes were refreshed meanwhile (anyone's stat of the file) it keeps the
file's length: a program reading through the cache gets the zeros as a successful read. The copy
must instead see a short read, resume, and end identical.

faultfs in page-cache mode answers the read covering a place short, late, while a thread stats
the file: first with a plain cached reader, to show the fixture produces the zeros, then with the
program under the shapes a cut takes (one short answer, two in a row, a short answer and then a
failure as sshfs and smbnetfs give after a cut).
"""

import mmap
import os
import sys
import threading
import time
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
if os.environ.get("TRICKLE_TESTS_LIB"):
    sys.path.insert(0, os.environ["TRICKLE_TESTS_LIB"])
from faultfs import FaultFs  # noqa: E402
from pipe_run import (  # noqa: E402
    MiB, Skip, expect, expect_equal, random_bytes, run, run_cases, same_files, workdir,
    write_file,
)

SIZE = 8 * MiB
CUT = 3 * MiB + 7  # inside a request, wherever requests start
LATE_MS = 100


class Poker(threading.Thread):
    """Stats a file over and over, as a file manager or a second shell would."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                os.stat(self.path)
            except OSError:
                pass
            time.sleep(0.002)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.halt.set()
        self.join()


class Setup:
    def __init__(self, stack, keep_cache=False):
        ok, reason = FaultFs.available()
        if not ok:
            raise Skip(reason)
        self.backing = stack.enter_context(workdir(prefix="trickle-cache-source-"))
        self.data = random_bytes(SIZE, seed=3)
        write_file(os.path.join(self.backing, "source.bin"), self.data)
        self.fs = stack.enter_context(FaultFs(self.backing, page_cache=True,
                                              keep_cache=keep_cache))
        self.folder = stack.enter_context(workdir(prefix="trickle-cache-target-"))
        self.source = self.fs.path("source.bin")
        self.target = os.path.join(self.folder, "target.bin")

    def cut_short(self, answers):
        """The reads covering CUT are answered late by `answers` (rules for faultfs)."""
        self.fs.set_rules([f"read-delay {CUT} {LATE_MS} *"] + answers)


def first_difference(data, copy):
    for at in range(0, min(len(data), len(copy)), 4096):
        if data[at:at + 4096] != copy[at:at + 4096]:
            return at + next(i for i in range(4096) if data[at + i] != copy[at + i])
    return None


def plain_reader_gets_zeros():
    """The fixture works: a program that reads through the cache gets zeros and no error."""
    with ExitStack() as stack:
        s = Setup(stack)
        s.cut_short([f"short-read {CUT} 0"])
        with Poker(s.source), open(s.source, "rb", buffering=0) as f:
            copy = b"".join(iter(lambda: f.read(32768), b""))
        expect_equal(len(copy), SIZE, "length read by a plain reader")
        bad = first_difference(s.data, copy)
        expect(bad is not None, "the plain reader got the right bytes: the fixture shows nothing")
        expect(copy[bad] == 0, f"the plain reader got a wrong byte {copy[bad]} at {bad}, not 0")


def cut(answers):
    def case():
        with ExitStack() as stack:
            s = Setup(stack)
            s.cut_short(answers)
            with Poker(s.source):
                result = run([s.source, s.target], cwd=s.folder, timeout=60)
            expect_equal(result.status, 0, "exit status")
            expect(s.fs.stats()["faults"] >= 1, "no read was cut short")
            expect(same_files(os.path.join(s.backing, "source.bin"), s.target),
                   f"target differs from source at byte "
                   f"{first_difference(s.data, open(s.target, 'rb').read())}")
            expect("Resume because IO at" in result.text,
                   "the cut did not reach the copy as a short read:\n" + result.text)
    return case


def already_cached(mapped):
    """A source that another program has read through the page cache, or holds mapped (its
    pages cannot be dropped), is in the cache before the copy reads it (on a mount that keeps
    cached pages from one open to the next, as NFS does): no resume."""
    def case():
        with ExitStack() as stack:
            s = Setup(stack, keep_cache=True)
            with open(s.source, "rb") as f:
                if mapped:
                    view = stack.enter_context(mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ))
                    expect(view[:] == s.data, "the mapped file differs")
                else:
                    expect(f.read() == s.data, "the cached read differs")
            result = run([s.source, s.target], cwd=s.folder, timeout=60)
            expect_equal(result.status, 0, "exit status")
            expect("Resume because IO at" not in result.text,
                   "a resume although nothing failed:\n" + result.text)
            expect(same_files(os.path.join(s.backing, "source.bin"), s.target),
                   "target differs from source")
    return case


CASES = [
    ("a plain reader gets zeros where the read was cut short", plain_reader_gets_zeros),
    ("one short answer", cut([f"short-read {CUT} 0"])),
    ("one short answer with some bytes", cut([f"short-read {CUT} 1000"])),
    ("two short answers in a row", cut([f"short-read {CUT} 0 2"])),
    ("a short answer, then a failure, as after a broken link",
     cut([f"short-read {CUT} 0", f"read-error {CUT} EIO"])),
    ("a source already in the page cache", already_cached(mapped=False)),
    ("a source another program holds mapped", already_cached(mapped=True)),
]

if __name__ == "__main__":
    run_cases(CASES)
