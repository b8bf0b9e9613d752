"""Sources that change length during the copy, and a target already longer than its source. The
program must end by itself within a bounded time (no endless resume: run-time error 100 once
nothing can be gained for a few seconds) and write nothing it should not: the target stays a
prefix of what the source held, and a target longer than the source is not touched at all.

The change is made with the program frozen (SIGSTOP) once the target has reached a mark, so it
always falls inside the copy however fast the machine is."""

import os
import shutil
import signal
import tempfile
import time

import common

SIZE = 64 * common.MIB
RUN_LIMIT = 30  # seconds; "a few seconds" of grace plus the copy itself
EXTRA = 1000


def shrink_to(fraction):
    def change(src):
        os.truncate(src, int(SIZE * fraction))
    return change


def grow_by(size):
    def change(src):
        with open(src, "ab") as f:
            f.write(os.urandom(size))
    return change


# name, fraction of the source copied when the change is made, change, exit statuses allowed,
# whether a rerun of the same command then completes the copy of the changed source (if not,
# the target is longer than the source and the rerun must leave it alone)
CASES = [
    ("source shrinks below the target", 0.5, shrink_to(0.25), {100}, False),
    ("source shrinks, still ahead of the target", 0.25, shrink_to(0.75), {100}, True),
    ("source grows", 0.25, grow_by(3 * common.MIB + 123), {0, 100}, True),
]


def wait_for_size(proc, path, size):
    deadline = time.monotonic() + common.clip(RUN_LIMIT)
    while not (os.path.exists(path) and os.path.getsize(path) >= size):
        if time.monotonic() > deadline:
            raise AssertionError(f"the target did not reach {size} bytes in {RUN_LIMIT} s")
        if proc.poll() is not None:
            raise AssertionError(f"the copy ended with {proc.returncode} before the target "
                                 f"reached {size} bytes")


def changing(work, source, name, mark, change, allowed, rerun_completes):
    src, target = os.path.join(work, "src"), os.path.join(work, "tgt")
    common.write_file(src, source)
    if os.path.exists(target):
        os.unlink(target)
    started = time.monotonic()
    proc = common.start(src, target)
    try:
        wait_for_size(proc, target, int(SIZE * mark))
        proc.send_signal(signal.SIGSTOP)
        at_change = os.path.getsize(target)
        change(src)
        proc.send_signal(signal.SIGCONT)
        r = common.finish(proc, started, RUN_LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    changed = common.read_file(src)
    # What the target may hold: the bytes the source had when they were read. The program may
    # have been frozen between reading a block and writing it.
    read_before = at_change + common.BLOCK
    legitimate = source[:read_before] + changed[read_before:]
    length = common.check_prefix(target, legitimate, f"{name}: ")
    print(f"{name}: status {r.status} after {r.seconds:.1f} s; target {length} bytes "
          f"(at the change {at_change}, source {len(source)} -> {len(changed)}); "
          f"{r.resumes} resumes", flush=True)
    if r.status not in allowed:
        raise AssertionError(f"{name}: ended with {r.status}, expected {sorted(allowed)}:\n"
                             + r.tail())
    if r.status == 100 and not r.german_lines():
        raise AssertionError(f"{name}: error 100 without its German line:\n{r.tail()}")
    if rerun_completes:
        again = common.run(src, target, RUN_LIMIT)
        if again.status != 0:
            raise AssertionError(f"{name}: the rerun ended with {again.status}:\n{again.tail()}")
        common.check_identical(target, changed, f"{name}, after the rerun: ")
    else:
        untouched(src, target, f"{name}, rerun")
    return r


def untouched(src, target, name):
    """Run with a target longer than its source: error 100, the target as it was."""
    before = common.read_file(target)
    stamp = os.stat(target).st_mtime_ns
    r = common.run(src, target, RUN_LIMIT)
    print(f"{name}: status {r.status} after {r.seconds:.1f} s", flush=True)
    if r.status != 100 or not r.german_lines():
        raise AssertionError(f"{name}: expected run-time error 100, got {r.status}:\n"
                             + r.tail())
    if common.read_file(target) != before or os.stat(target).st_mtime_ns != stamp:
        raise AssertionError(f"{name}: the target was written to")
    return r


def longer_target(work, source):
    src, target = os.path.join(work, "src"), os.path.join(work, "tgt")
    small = source[: 3 * common.MIB + 17]
    common.write_file(src, small)
    common.write_file(target, small + os.urandom(EXTRA))
    return untouched(src, target, "target longer than source")


def test():
    work = tempfile.mkdtemp(prefix="trickle-changing-")
    try:
        source = common.random_bytes(SIZE)
        seconds = {}
        for case in CASES:
            seconds[case[0]] = changing(work, source, *case).seconds
        seconds["longer target"] = longer_target(work, source).seconds
        common.figures("changing_source", **{k.replace(" ", "_").replace(",", ""): f"{v:.1f}s"
                                             for k, v in seconds.items()})
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    common.main(test, budget=150)
