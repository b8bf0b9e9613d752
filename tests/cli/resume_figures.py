"""The "Resuming at" figure: whole kilobytes of the target, grouped with dots, for targets from
1 byte to beyond 4 GiB; each resumed copy completes byte for byte.

The large targets are sparse: the source is holes up to the target's length and random bytes
after it, the target is the source's first bytes made with truncate, so only the tail is copied.
"""

import os

from pipe_run import (
    BLOCK, GiB, bar_row, expect, expect_equal, expect_lines, head, last_drawn, random_bytes,
    read_at, roomy_base, run, run_cases, same_files, sparse_file, workdir, write_file,
)

SMALL = random_bytes(1_300_000, seed=3)

# (target length, figure shown)
SMALL_TARGETS = [
    (1, "0"),
    (1023, "0"),
    (1024, "1"),
    (98_304, "96"),
    (1_024_000, "1.000"),
    (len(SMALL) - 1, "1.269"),
]

# (target length, figure shown): around the 32-bit limits and the 3 GiB example
LARGE_TARGETS = [
    (2 * GiB - 1, "2.097.151"),
    (3 * GiB, "3.145.728"),
    (4 * GiB + 1, "4.194.304"),
]
TAIL = BLOCK + 7  # a full block and a short one after the target's end


def small_target(have, figure):
    def check():
        with workdir() as d:
            source, target = os.path.join(d, "source.bin"), os.path.join(d, "target.bin")
            write_file(source, SMALL)
            write_file(target, SMALL[:have])
            result = run(["source.bin", "target.bin"], cwd=d)
            drawn = last_drawn(len(SMALL), have)
            expect_lines(result, head(result, "source.bin", "target.bin")
                         + [bar_row(f"Resuming at {figure} kB", len(SMALL), drawn)])
            expect_equal(result.status, 0, "exit status")
            expect(same_files(source, target), "target differs from source")
    return check


def large_target(have, figure):
    def check():
        with workdir(roomy_base(4 * BLOCK), prefix="trickle-figures-") as d:
            source, target = os.path.join(d, "source.bin"), os.path.join(d, "target.bin")
            tail = random_bytes(TAIL, seed=have)
            sparse_file(source, have + TAIL, [(have, tail)])
            sparse_file(target, have)
            result = run(["source.bin", "target.bin"], cwd=d, file_limit=have + 2 * TAIL)
            expect_lines(result, head(result, "source.bin", "target.bin")
                         + [bar_row(f"Resuming at {figure} kB", have + TAIL, have)])
            expect_equal(result.status, 0, "exit status")
            expect_equal(os.path.getsize(target), have + TAIL, "target length")
            expect(read_at(target, have, TAIL) == tail, "the copied tail differs from the source")
            expect(read_at(target, have - 4096, 4096) == bytes(4096),
                   "the bytes before the resume point changed")
    return check


CASES = [(f"target of {have} bytes shows {figure}", small_target(have, figure))
         for have, figure in SMALL_TARGETS]
CASES += [(f"sparse target of {have} bytes shows {figure}", large_target(have, figure))
          for have, figure in LARGE_TARGETS]

if __name__ == "__main__":
    run_cases(CASES)
