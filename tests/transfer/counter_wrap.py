"""One run that appends 32,785 blocks: the 16-bit block counter passes 32,767 and goes on at
-32,768 (the updates around it fall at blocks 32,760 and 32,776). The copy must finish byte for
byte with the bar as drawn at block 32,776.

The source is a sparse file with random patches around the wrap, in /dev/shm when it has room.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from pipe_run import (  # noqa: E402
    BLOCK, copy_tail, expect, expect_equal, expect_lines, head, random_patches, roomy_base, run,
    run_cases, same_files, sparse_file, workdir,
)

BLOCKS = 32768 + 17
SIZE = (BLOCKS - 1) * BLOCK + 100


def counter_wrap():
    with workdir(roomy_base(SIZE), prefix="trickle-wrap-") as d:
        source, target = os.path.join(d, "source.bin"), os.path.join(d, "target.bin")
        sparse_file(source, SIZE, random_patches(SIZE, [
            0, 32759 * BLOCK + 1, 32767 * BLOCK - 50, 32768 * BLOCK - 1, 32776 * BLOCK,
            SIZE - 100]))
        result = run(["source.bin", "target.bin"], cwd=d, timeout=300,
                     file_limit=SIZE + BLOCK)
        expect_lines(result, head(result, "source.bin", "target.bin") + [copy_tail(SIZE, 0)])
        expect_equal(result.status, 0, "exit status")
        expect(same_files(source, target), "target differs from source")


if __name__ == "__main__":
    run_cases([("block counter wrap at 32,768 blocks", counter_wrap)])
