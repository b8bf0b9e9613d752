"""A 5 GiB copy, then the target cut to 2 GiB - 1 byte and the copy resumed across the 2 GiB
and 4 GiB marks ("Resuming at 2.097.151 kB"). Checked: the output with the bar as last drawn,
the lengths, every random patch of the sparse source and random places in its holes.

Needs 5 GiB free in /dev/shm (or the temporary folder); everything is deleted afterwards.
"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from pipe_run import (  # noqa: E402
    BLOCK, GiB, copy_tail, expect, expect_equal, expect_lines, head, random_patches, read_at,
    roomy_base, run, run_cases, sparse_file, workdir,
)

SIZE = 5 * GiB + 12345
CUT = 2 * GiB - 1
PATCH = 4096
MARKS = [0, 2 * GiB - PATCH // 2, 2 * GiB + 777, 3 * GiB, 4 * GiB - 100, 4 * GiB + 1,
         SIZE - PATCH, SIZE - 1]
PICKS = random.Random(5).sample(range(SIZE - PATCH), 16)


def copy(d, have):
    result = run(["source.bin", "target.bin"], cwd=d, timeout=600, file_limit=SIZE + BLOCK)
    expect_lines(result, head(result, "source.bin", "target.bin") + [copy_tail(SIZE, have)])
    expect_equal(result.status, 0, "exit status")
    expect_equal(os.path.getsize(os.path.join(d, "target.bin")), SIZE, "target length")
    for offset in MARKS + PICKS:
        expect(read_at(os.path.join(d, "source.bin"), offset, PATCH)
               == read_at(os.path.join(d, "target.bin"), offset, PATCH),
               f"target differs from source at {offset}")


def five_gib():
    with workdir(roomy_base(SIZE), prefix="trickle-5gib-") as d:
        sparse_file(os.path.join(d, "source.bin"), SIZE, random_patches(SIZE, MARKS, PATCH))
        copy(d, 0)
        os.truncate(os.path.join(d, "target.bin"), CUT)
        copy(d, CUT)


if __name__ == "__main__":
    run_cases([("5 GiB copy and resume", five_gib)])
