"""Kill the program with SIGKILL at random moments, a hundred times over one 256 MiB copy, and
rerun it each time: every target left behind is a prefix of the source, and the run after the
last kill completes the copy. The moments are chosen by how far the target has grown, so that
the kills spread over the whole copy however fast the machine is."""

import os
import random
import shutil
import tempfile
import time

import common

SIZE = 256 * common.MIB
KILLS = 100
RUN_TIMEOUT = 120


def scratch_dir():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="trickle-kill-", dir=base)


def size_of(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def wait_until_grown(proc, target, size):
    """Wait (polling without pause, the copy is fast) until the target holds size bytes or the
    program has ended."""
    deadline = time.monotonic() + common.clip(RUN_TIMEOUT)
    while size_of(target) < size and proc.poll() is None:
        if time.monotonic() > deadline:
            raise AssertionError(f"the target did not grow to {size} bytes in {RUN_TIMEOUT} s")


def test():
    work = scratch_dir()
    try:
        kill_and_rerun(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def kill_and_rerun(work):
    source = common.random_bytes(SIZE)
    src, target = os.path.join(work, "src"), os.path.join(work, "tgt")
    common.write_file(src, source)
    kills = 0
    lengths = []
    while kills < KILLS:
        length = size_of(target)
        started = time.monotonic()
        proc = common.start(src, target)
        if random.random() < 0.05:
            time.sleep(random.uniform(0, 0.003))  # around start-up, before the first block
        else:
            # On average half of a fair share of what is left (the run after the last kill
            # counting as one more), so all the kills fall inside the copy.
            share = (SIZE - length) / (KILLS - kills + 1)
            wait_until_grown(proc, target, length + random.uniform(0.1, 0.9) * share)
            time.sleep(random.uniform(0, 0.0005))  # anywhere in the next blocks' steps
        if proc.poll() is None:
            proc.kill()
            kills += 1
        common.finish(proc, started, RUN_TIMEOUT)
        if proc.returncode == 0:
            common.check_identical(target, source, "a run that ended with 0: ")
            break
        if proc.returncode != -9:
            raise AssertionError(f"run ended with {proc.returncode} before it was killed "
                                 f"({time.monotonic() - started:.3f} s)")
        lengths.append(common.check_prefix(target, source, f"after kill {kills}: "))
    if kills < KILLS:
        raise AssertionError(f"the copy completed after only {kills} kills")
    r = common.run(src, target, RUN_TIMEOUT)
    if r.status != 0:
        raise AssertionError(f"the run after the last kill ended with {r.status}:\n{r.tail()}")
    common.check_identical(target, source, "after the last run: ")
    print(f"target lengths after the kills from {min(lengths)} to {max(lengths)}")
    common.figures("sigkill_reruns", bytes=SIZE, kills_survived=kills,
                   distinct_resume_points=len(set(lengths)), bytes_lost=0)


if __name__ == "__main__":
    common.main(test, budget=270)
