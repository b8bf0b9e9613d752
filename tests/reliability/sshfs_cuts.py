"""Copy 128 MiB from an sshfs mount while the link is cut and healed again and again; rerun the
same command until it ends with 0, as a user's script would. Every run leaves a prefix of the
source, the last one an identical copy. Once on a mount with direct_io and once on sshfs's
default mount, which goes through the page cache: a read cut short there used to come back as a
block of zeros in a successful read.

Plain cuts (the server side of the link killed; sshfs reconnects on the next open) must be
survived inside a run: the read returns short, the program says "Resume because IO at", reopens
and goes on. Refusals (the server's port resets everything for a few seconds) outlast the
reopen: that run ends with a run-time error and its German line, and the reruns that follow go on
failing until the link is back.
"""

import os
import random
import shutil
import tempfile
import threading
import time

import common
import sshfs

SIZE = 128 * common.MIB
PLAIN_CUTS = 6
REFUSALS = 3
MAX_RUNS = 60
RUN_TIMEOUT = 120
PAUSE_BETWEEN_RUNS = 1.0
SLACK = 1.0  # seconds a run may take to end after a refusal is lifted


class Chaos(threading.Thread):
    """Breaks the link whenever the target has grown past the next of a set of marks, so each
    break hits a copy in progress."""

    def __init__(self, mount, target):
        super().__init__(daemon=True)
        self.mount, self.target = mount, target
        events = ["cut"] * PLAIN_CUTS + ["refuse"] * REFUSALS
        random.shuffle(events)
        marks = sorted(random.uniform(0.05, 0.9) * SIZE for _ in events)
        self.plan = list(zip(marks, events))
        self.done = []
        self.refusals = []  # (start, end) on the monotonic clock
        self.stop = threading.Event()
        self.error = None

    def target_size(self):
        try:
            return os.path.getsize(self.target)
        except FileNotFoundError:
            return 0

    def run(self):
        try:
            # Each break waits for the copy to be well under way again after the one before: the
            # program keeps two requests of up to 2 MiB in flight, so it may append that much
            # from memory before its next request meets the break.
            under_way = 0
            for mark, event in self.plan:
                while self.target_size() < max(mark, under_way):
                    if self.stop.wait(0.005):
                        return
                if event == "cut":
                    self.mount.cut_session()
                else:
                    began = time.monotonic()
                    self.mount.refuse(random.uniform(2, 4))
                    self.refusals.append((began, time.monotonic()))
                self.done.append((event, self.target_size()))
                under_way = self.target_size() + 6 * common.MIB
        except Exception as error:  # reported by the main thread
            self.error = error

    def finished(self):
        return len(self.done) == len(self.plan)


def test():
    ok, reason = sshfs.available()
    if not ok:
        common.skip(reason)
    if not sshfs.nft_available():
        common.skip("nft not installed")
    work = tempfile.mkdtemp(prefix="trickle-cuts-")
    try:
        for direct_io in (True, False):
            with sshfs.SshfsMount(direct_io=direct_io) as mount:
                copy_with_cuts(mount, work, "direct_io" if direct_io else "default")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def copy_with_cuts(mount, work, mount_name):
    print(f"--- sshfs mount: {mount_name}", flush=True)
    source = common.random_bytes(SIZE)
    common.write_file(os.path.join(mount.served, "src"), source)
    src = os.path.join(mount.mountpoint, "src")
    target = os.path.join(work, "tgt")
    chaos = Chaos(mount, target)
    chaos.start()
    runs = []
    try:
        while len(runs) < MAX_RUNS:
            r = common.run(src, target, RUN_TIMEOUT)
            runs.append(r)
            length = common.check_prefix(target, source, f"after run {len(runs)}: ")
            print(f"run {len(runs)}: status {r.status}, {r.resumes} resumes, "
                  f"target {length} bytes, {r.seconds:.1f} s", flush=True)
            if r.status == 0:
                common.check_identical(target, source, f"run {len(runs)} ended with 0 but ")
                if chaos.finished():
                    break
                # The copy outran the plan; the remaining breaks cannot be shown.
                raise AssertionError(f"copy finished after {len(chaos.done)} of "
                                     f"{len(chaos.plan)} breaks")
            time.sleep(PAUSE_BETWEEN_RUNS)
    finally:
        chaos.stop.set()
        chaos.join(timeout=10)
    if chaos.error:
        raise chaos.error
    check_runs(runs, chaos, mount_name)
    os.unlink(target)


def check_runs(runs, chaos, mount_name):
    last = runs[-1]
    if last.status != 0:
        raise AssertionError(f"still not complete after {len(runs)} runs; last output:\n"
                             + last.tail())
    resumes = sum(r.resumes for r in runs)
    failed = [r for r in runs if r.status != 0]
    for r in failed:
        german = r.german_lines()
        if r.runtime_error != r.status or len(german) != 1:
            raise AssertionError(f"a run ended with {r.status} without its run-time error "
                                 f"and German line:\n{r.tail()}")
        if not any(began <= r.ended <= end + SLACK for began, end in chaos.refusals):
            raise AssertionError(f"a run ended with {r.status} outside the refusals: a plain "
                                 f"cut was not survived:\n{r.tail()}")
    if not failed:
        raise AssertionError("no run ended with a run-time error although the link was "
                             "refused for seconds")
    # Every break, refusals included, first shows as a read that ends early.
    if resumes < len(chaos.done):
        raise AssertionError(f"{len(chaos.done)} breaks during the copy but only {resumes} "
                             f"\"Resume because IO at\" lines")
    errors = sorted({(r.status, r.german_lines()[0]) for r in failed})
    print("run-time errors seen:", errors)
    common.figures(f"sshfs_cuts_{mount_name}", bytes=os.path.getsize(chaos.target),
                   session_kills=PLAIN_CUTS, refusals=REFUSALS, runs=len(runs),
                   failed_runs=len(failed), resumes=resumes, bytes_lost=0)


if __name__ == "__main__":
    common.main(test, budget=270)
