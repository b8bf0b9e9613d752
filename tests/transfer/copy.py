"""Copies of real files: every size around the block and update boundaries, partial, full and
foreign targets. Each copy must be byte for byte, and the output must be exactly the COPYING
line and the row with the bar as it was last drawn (at the start and after every 20th block).
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from pipe_run import (  # noqa: E402
    BLOCK, bar, copy_tail, expect, expect_equal, expect_lines, expect_unchanged, head,
    random_bytes, read_file, run, run_cases, same_files, snapshot, workdir, write_file,
)

SEED = int(os.environ.get("TRICKLE_TEST_SEED", random.randrange(1 << 30)))
RANDOM_SIZE = random.Random(SEED).randrange(1, 3 << 20)

# (name, source size, the percent the bar shows at the end, None: whatever the model says)
SIZES = [
    ("empty source: one empty read, the bar at 100", 0, 100),
    ("one byte", 1, 0),
    ("one byte short of a block", BLOCK - 1, 0),
    ("exactly one block", BLOCK, 0),
    ("40,000 bytes: a full block and a short read that ends the file", 40000, 0),
    ("exactly two blocks: the bar still shows 0", 2 * BLOCK, 0),
    ("exactly 20 blocks: redrawn at the last block", 20 * BLOCK, 100),
    ("one byte past 20 blocks", 20 * BLOCK + 1, 99),
    ("two updates and a short block", 41 * BLOCK + 3, 97),
    (f"random size {RANDOM_SIZE} (seed {SEED})", RANDOM_SIZE, None),
]

PARTIAL_SOURCES = [40000, 20 * BLOCK + 1, 45 * BLOCK + 999]


def partial_targets(size):
    targets = [("1 byte", 1), ("half", size // 2), ("3 blocks", 3 * BLOCK),
               ("all but 1 byte", size - 1)]
    return [(what, have) for what, have in targets if have < size]


def copy_case(size, have=None, percent=None):
    """Copies `size` random bytes onto a target holding the first `have` of them (None: no
    target)."""
    def check():
        with workdir() as d:
            source, target = os.path.join(d, "source.bin"), os.path.join(d, "target.bin")
            data = random_bytes(size, seed=size)
            write_file(source, data)
            if have is not None:
                write_file(target, data[:have])
            result = run(["source.bin", "target.bin"], cwd=d)
            tail = copy_tail(size, have or 0)
            expect_lines(result, head(result, "source.bin", "target.bin") + [tail])
            if percent is not None:
                expect(tail.endswith(f"({percent:3d}%)"), f"the bar should show {percent}")
            expect_equal(result.status, 0, "exit status")
            expect(same_files(source, target), "target differs from source")
    return check


def full_target(size):
    """A target as long as the source: "Resuming at", the bar at 100, one empty read, and the
    target is left as it was."""
    def check():
        with workdir() as d:
            data = random_bytes(size, seed=size)
            write_file(os.path.join(d, "source.bin"), data)
            write_file(os.path.join(d, "target.bin"), data)
            before = snapshot(d)
            result = run(["source.bin", "target.bin"], cwd=d)
            expect_lines(result, head(result, "source.bin", "target.bin")
                         + [f"Resuming at {size // 1024} kB".ljust(51) + bar(size, size)])
            expect_equal(result.status, 0, "exit status")
            expect_unchanged(before, d)
    return check


def foreign_prefix():
    """Whatever the target holds counts as the copy's first bytes: it is appended to, never
    truncated or compared."""
    with workdir() as d:
        data = random_bytes(3 * BLOCK + 5, seed=7)
        write_file(os.path.join(d, "source.bin"), data)
        prefix = b"not from the source " * 50
        write_file(os.path.join(d, "target.bin"), prefix)
        result = run(["source.bin", "target.bin"], cwd=d)
        expect_lines(result, head(result, "source.bin", "target.bin")
                     + [copy_tail(len(data), len(prefix))])
        expect_equal(result.status, 0, "exit status")
        expect(read_file(os.path.join(d, "target.bin")) == prefix + data[len(prefix):],
               "target is not its old bytes followed by the rest of the source")


CASES = [(name, copy_case(size, percent=percent)) for name, size, percent in SIZES]
CASES += [(f"target of {what} of {size}", copy_case(size, have))
          for size in PARTIAL_SOURCES for what, have in partial_targets(size)]
CASES += [(f"full target of {size}", full_target(size)) for size in (1, 40000, 20 * BLOCK)]
CASES += [("a target's own bytes are kept", foreign_prefix)]

if __name__ == "__main__":
    run_cases(CASES)
