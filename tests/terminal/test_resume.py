"""A failed read on a real terminal: the message overwrites the row from column 1, "Resuming at"
follows it, the bar is drawn again at column 52, and the cursor waits behind the message."""

import os

from common import (
    BLOCK, TRICKLE, Skip, bar, expect, expect_equal, find_row, random_bytes, run_cases, term,
    workdir, write_file,
)
from faultfs import FaultFs, wait_until_still

MiB = 1 << 20
FAILED_AT = 3 * BLOCK  # the fourth block's read fails
HANG_AT = 2 * MiB  # a later read waits here until released, so the screen can be read mid-copy
RESUME_TEXT = "Resume because IO at 96 kB)Resuming at 96 kB"


def bars_after_resume(size, resumed_at, blocks_before):
    """The bars drawn from the resume on, as (bytes copied, bar): the block counter is not reset
    by a resume, so updates come at every 20th block since the start."""
    done, count = resumed_at, blocks_before
    drawn = [(done, bar(done, size))]
    while done < size:
        done += min(BLOCK, size - done)
        count += 1
        if count % 20 == 0:
            drawn.append((done, bar(done, size)))
    return drawn


def failed_read_case():
    ok, reason = FaultFs.available()
    if not ok:
        raise Skip(reason)
    size = 3 * MiB
    with workdir() as d:
        backing = os.path.join(d, "share")
        os.mkdir(backing)
        data = random_bytes(size)
        write_file(os.path.join(backing, "source.bin"), data)
        target = os.path.join(d, "target.bin")
        with FaultFs(backing) as fs, term.Terminal(80, 25) as t:
            fs.set_rules([f"read-error {FAILED_AT} EIO 1", f"hang-read {HANG_AT}"])
            t.start([TRICKLE, fs.path("source.bin"), target], cwd=d)
            t.wait_for(RESUME_TEXT, timeout=20)
            # The read is held once the copy stops growing: what it had read ahead is written.
            wait_until_still(target)
            rows = t.screen()
            row = find_row(rows, lambda r: r.startswith(RESUME_TEXT))
            # Held at the hanging read: the cursor stands behind the message, the bar at 52.
            expect_equal(t.cursor(), (len(RESUME_TEXT) + 1, row), "cursor while copying", t)
            shown = t.screen()[row - 1]
            expect_equal(shown[:51].rstrip(), RESUME_TEXT, "row up to column 51", t)
            drawn = [b for _, b in bars_after_resume(size, FAILED_AT, 3)]
            expect(shown[51:79] in drawn, f"bar at column 52: {shown[51:79]!r}", t)

            fs.set_rules([])  # release the read
            status = t.wait_exit(30)
            rows = t.screen()
            expect_equal(status, 0, "exit status", t)
            copying = find_row(rows, lambda r: r.startswith("COPYING "))
            expect(copying is not None and copying < row, "the COPYING line above", t)
            expect_equal(rows[row - 1].rstrip(),
                         RESUME_TEXT.ljust(51) + drawn[-1], "the progress row at the end", t)
            expect_equal(t.cursor(), (1, row + 1), "cursor after the copy", t)
        with open(target, "rb") as f:
            expect(f.read() == data, "target differs from source")


CASES = [("failed read: message, resume and bar on one row", failed_read_case)]

if __name__ == "__main__":
    run_cases(CASES)
