"""Failed and short reads of a source on faultfs (a FUSE mirror that injects faults): each is
reported from column 1 of the bar's row ("Resume because IO at N kB)"), the source reopened at
the target's length and the copy finished byte for byte. A failing reopen or open ends with the
run-time error of its code, and running the command again completes the copy.
"""

import os
import sys
import time
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
if os.environ.get("TRICKLE_TESTS_LIB"):
    sys.path.insert(0, os.environ["TRICKLE_TESTS_LIB"])
from faultfs import FaultFs  # noqa: E402
from pipe_run import (  # noqa: E402
    BLOCK, Skip, bar_row, error_tail, expect, expect_equal, expect_error_in, expect_lines,
    expect_unchanged, finish, head, random_bytes, read_file, run, run_cases, running,
    runtime_error_line, same_files, snapshot, workdir, write_file,
)

SIZE = 10 * BLOCK + 1234  # fewer than 20 blocks: the bar is drawn only at each (re)start
LONG = 40 * BLOCK + 100  # with updates at blocks 20 and 40
SHORT_END = 3 * BLOCK + 1234

# A source on a network mount may be read in requests larger than a block, so a fault is placed
# where a request starts whatever its size: at the block where reading (re)starts, or 1, 3, 7,
# 15 or 31 blocks after it.


def resumed(kb):
    return f"Resume because IO at {kb} kB)Resuming at {kb} kB"


# (name, source size, rules, rows after the COPYING line, faults injected)
RESUMES = [
    ("read error after 3 blocks", SIZE, ["read-error 98304 EIO"],
     [bar_row("", SIZE, 0), bar_row(resumed(96), SIZE, 3 * BLOCK)], 1),
    ("short read after 3 blocks", SIZE, ["short-read 98304 100"],
     [bar_row("", SIZE, 0), bar_row(resumed(96), SIZE, 3 * BLOCK)], 1),
    ("empty read after 3 blocks", SIZE, ["short-read 98304 0"],
     [bar_row("", SIZE, 0), bar_row(resumed(96), SIZE, 3 * BLOCK)], 1),
    ("broken connection after 3 blocks", SIZE, ["read-error 98304 ENOTCONN"],
     [bar_row("", SIZE, 0), bar_row(resumed(96), SIZE, 3 * BLOCK)], 1),
    # Nothing copied yet: no "Resuming at" behind the message.
    ("read error at the first block", SIZE, ["read-error 0 EIO"],
     [bar_row("", SIZE, 0), bar_row("Resume because IO at 0 kB)", SIZE, 0)], 1),
    # One line for each failure, with the row as it stood.
    ("three read errors at one place", SIZE, ["read-error 98304 EIO 3"],
     [bar_row("", SIZE, 0)] + [bar_row(resumed(96), SIZE, 3 * BLOCK)] * 3, 3),
    ("read errors at two places", SIZE, ["read-error 98304 EIO", "short-read 131072 5"],
     [bar_row("", SIZE, 0), bar_row(resumed(96), SIZE, 3 * BLOCK),
      bar_row(resumed(128), SIZE, 4 * BLOCK)], 2),
    # The block counter goes on after a resume: the next update is at block 40.
    ("read error after the update at block 20", LONG, [f"read-error {31 * BLOCK} EIO"],
     [bar_row("", LONG, 20 * BLOCK), bar_row(resumed(992), LONG, 40 * BLOCK)], 1),
    ("short last block", SHORT_END, ["short-read 98304 1000"],
     [bar_row("", SHORT_END, 0), bar_row(resumed(96), SHORT_END, 3 * BLOCK)], 1),
]


class Setup:
    """A source of `size` random bytes on faultfs and an empty folder for the target."""

    def __init__(self, stack, size):
        ok, reason = FaultFs.available()
        if not ok:
            raise Skip(reason)
        self.backing = stack.enter_context(workdir(prefix="trickle-faults-source-"))
        self.data = random_bytes(size, seed=size)
        write_file(os.path.join(self.backing, "source.bin"), self.data)
        self.fs = stack.enter_context(FaultFs(self.backing))
        self.folder = stack.enter_context(workdir(prefix="trickle-faults-target-"))
        self.source = self.fs.path("source.bin")
        self.target = os.path.join(self.folder, "target.bin")

    def run(self):
        return run([self.source, self.target], cwd=self.folder, timeout=60)

    def target_is_copy(self):
        return same_files(os.path.join(self.backing, "source.bin"), self.target)


def with_setup(size, body):
    def check():
        with ExitStack() as stack:
            body(Setup(stack, size))
    return check


def resume_case(size, rules, rows, faults):
    def body(s):
        s.fs.set_rules(rules)
        result = s.run()
        expect_lines(result, head(result, s.source, s.target) + rows)
        expect_equal(result.status, 0, "exit status")
        expect_equal(s.fs.stats()["faults"], faults, "faults injected")
        expect(s.target_is_copy(), "target differs from source")
    return with_setup(size, body)


def failure_with_full_target(s):
    """The read at the end fails when the target already holds everything: the message, then
    the end with a line break and exit 0, the target as it was."""
    write_file(s.target, s.data)
    before = snapshot(s.folder)
    s.fs.set_rules([f"read-error {SIZE} EIO"])
    result = s.run()
    kb = SIZE // 1024
    expect_lines(result, head(result, s.source, s.target)
                 + [bar_row(f"Resuming at {kb} kB", SIZE, SIZE),
                    bar_row(f"Resume because IO at {kb} kB)", SIZE, SIZE)])
    expect_equal(result.status, 0, "exit status")
    expect_equal(s.fs.stats()["faults"], 1, "faults injected")
    expect(result.text.endswith(")\n"), "the output ends with a line break")
    expect_unchanged(before, s.folder)


def failing_reopen(s):
    """A read fails after 3 blocks and the reopen fails with EIO: run-time error 161, the 3
    blocks stay in the target, and the same command then completes the copy."""
    # The first opens (measuring, the copy) must succeed: hold the read at 98,304 until the
    # faults for it and for the reopen are in place.
    s.fs.set_rules(["hang-read 98304"])
    started = time.monotonic()
    with running([s.source, s.target], cwd=s.folder) as process:
        deadline = time.monotonic() + 20
        while s.fs.stats()["hangs"] == 0:
            expect(time.monotonic() < deadline and process.poll() is None,
                   "the program never reached the read at 98,304")
            time.sleep(0.02)
        s.fs.set_rules(["read-error 98304 EIO", "open-error EIO"])
        result = finish(process, started)
    expect_lines(result, head(result, s.source, s.target)
                 + [bar_row("", SIZE, 0), bar_row(resumed(96), SIZE, 0),
                    "Fehlerklartext: Lesefehler von Peripheriegerät",
                    runtime_error_line(161)])
    expect_equal(result.status, 161, "exit status")
    expect_error_in(result, "block_loop.cc")
    expect(read_file(s.target) == s.data[:3 * BLOCK], "the target does not hold the 3 blocks")

    s.fs.clear_rules()
    again = s.run()
    expect_lines(again, head(again, s.source, s.target)
                 + [bar_row("Resuming at 96 kB", SIZE, 3 * BLOCK)], "rerun")
    expect_equal(again.status, 0, "exit status of the rerun")
    expect(s.target_is_copy(), "target differs from source after the rerun")


def opened_once(s):
    """The copy reads from the open that measured the source, fresh or resumed: a mount that
    fetches the whole file at every open (davfs2) fetches it once."""
    for held in (0, 3 * BLOCK):
        write_file(s.target, s.data[:held])
        before = s.fs.stats()["opens"]
        result = s.run()
        expect_equal(result.status, 0, "exit status")
        expect_equal(s.fs.stats()["opens"] - before, 1, f"opens of the source (target held {held})")
        expect(s.target_is_copy(), "target differs from source")


def stale_source(s):
    """Opening the source fails with ESTALE (a stale network handle, every time: the kernel
    retries a stale open once by itself): error 59, no target made."""
    s.fs.set_rules(["open-error ESTALE *"])
    result = s.run()
    expect_lines(result, head(result, s.source, s.target)
                 + error_tail(59, "- unbekannter Fehler - (59)"))
    expect_equal(result.status, 59, "exit status")
    expect(not os.path.exists(s.target), "a target was made")
    expect_error_in(result, "measuring.cc")


CASES = [(name, resume_case(*rest)) for name, *rest in RESUMES]
CASES += [
    ("read error when the target holds everything", with_setup(SIZE, failure_with_full_target)),
    ("read error, then the reopen fails", with_setup(SIZE, failing_reopen)),
    ("stale source", with_setup(SIZE, stale_source)),
    ("the source is opened once", with_setup(SIZE, opened_once)),
]

if __name__ == "__main__":
    run_cases(CASES)
