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

import common
import sshfs

SIZE = 128 * common.MIB
PLAIN_CUTS = 6
REFUSALS = 3
MAX_RUNS = 60
RUN_TIMEOUT = 120
PAUSE_BETWEEN_RUNS = 1.0
SLACK = 1.0  # seconds a run may take to end after a refusal is lifted


class Chaos(common.LinkBreaker):
    """Kills the server side of the link or refuses it for 2 to 4 s, at random marks."""

    def __init__(self, mount, target):
        events = ["cut"] * PLAIN_CUTS + ["refuse"] * REFUSALS
        random.shuffle(events)
        marks = common.spread_marks(len(events), SIZE)
        # The program keeps two requests of up to 2 MiB in flight, so it may append that much
        # from memory before its next request meets the break.
        super().__init__(mount, target, list(zip(marks, events)), 6 * common.MIB)

    def break_link(self, event):
        if event == "cut":
            self.mount.cut_session()
        else:
            self.refuse(random.uniform(2, 4))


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
    runs = common.rerun_until_complete(src, target, source, chaos, MAX_RUNS, RUN_TIMEOUT,
                                       PAUSE_BETWEEN_RUNS)
    check_runs(runs, chaos, mount_name)
    os.unlink(target)


def check_runs(runs, chaos, mount_name):
    resumes = sum(r.resumes for r in runs)
    failed = common.check_failed_runs(
        runs, lambda r: any(began <= r.ended <= end + SLACK for began, end in chaos.refusals),
        "a plain cut")
    # Every break, refusals included, first shows as a read that ends early.
    if resumes < len(chaos.done):
        raise AssertionError(f"{len(chaos.done)} breaks during the copy but only {resumes} "
                             f"\"Resume because IO at\" lines")
    common.figures(f"sshfs_cuts_{mount_name}", bytes=os.path.getsize(chaos.target),
                   session_kills=PLAIN_CUTS, refusals=REFUSALS, runs=len(runs),
                   failed_runs=len(failed), resumes=resumes, bytes_lost=0)


if __name__ == "__main__":
    common.main(test, budget=270)
