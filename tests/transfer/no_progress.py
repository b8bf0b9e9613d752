"""A target longer than the source: every read succeeds and gains nothing. The copy must end
by itself within seconds with run-time error 100 and never write to the target.

The cases run at the same time; each takes the few seconds the program waits before it gives up.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from pipe_run import (  # noqa: E402
    BLOCK, Failure, bar_row, expect, expect_equal, expect_error_in, expect_runtime_error,
    expect_unchanged, finish, head, random_bytes, run_cases, snapshot, start, workdir,
    write_file,
)

GIVE_UP_SECONDS = 10

# (name, source size, bytes the target holds past the source's end)
LONGER_TARGETS = [
    ("empty source, target of 10 bytes", 0, 10),
    ("target 5 bytes longer", 40000, 5),
    ("target a block longer", 2 * BLOCK, BLOCK),
]


def check_run(result, size, have):
    kb = have // 1024
    first = bar_row(f"Resuming at {kb} kB", size, have)
    retry = bar_row(f"Resume because IO at {kb} kB)Resuming at {kb} kB", size, have)
    lines = result.lines
    start_rows = head(result, "source.bin", "target.bin") + [first]
    expect_equal(lines[:len(start_rows)], start_rows, "the start")
    retries = lines[len(start_rows):-2]
    expect(retries and all(row == retry for row in retries),
           f"one row {retry!r} for each retry:\n{result.describe()}")
    expect_runtime_error(result, 100, "Lesefehler von Datenträger")
    expect(result.seconds < GIVE_UP_SECONDS, f"took {result.seconds:.1f} s")
    expect_error_in(result, "block_loop.cc")


def longer_targets():
    with workdir() as root:
        runs = []
        for number, (name, size, extra) in enumerate(LONGER_TARGETS):
            folder = os.path.join(root, str(number))
            os.mkdir(folder)
            data = random_bytes(size + extra, seed=number)
            write_file(os.path.join(folder, "source.bin"), data[:size])
            write_file(os.path.join(folder, "target.bin"), data)
            before = snapshot(folder)
            runs.append((name, size, size + extra, folder, before, time.monotonic(),
                         start(["source.bin", "target.bin"], cwd=folder)))
        failures = []
        try:
            for name, size, have, folder, before, started, process in runs:
                try:
                    check_run(finish(process, started, timeout=60), size, have)
                    expect_unchanged(before, folder, "target")
                    print(f"  ok {name}")
                except Failure as failure:
                    failures.append(f"{name}: {failure}")
        finally:
            for *_, process in runs:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        expect(not failures, "\n".join(failures))


CASES = [("targets longer than the source", longer_targets)]

if __name__ == "__main__":
    run_cases(CASES)
