"""Copy 128 MiB from an SMB share mounted with smbnetfs while the link is cut, frozen and refused
again and again; rerun the same command until it ends with 0, as a user's script would. Every
run leaves a prefix of the source, the last one an identical copy.

smbnetfs hides a plain cut (the smbd serving the client killed) and a frozen smbd from its
readers: the read in flight stalls (about 2 s after a cut, smb_timeout after a freeze) while
smbnetfs reconnects and reopens the file, then returns whole. Those must cost no run. Only a
refusal (the server's port resets everything for a few seconds) shows: the read in flight ends
short or fails with EIO, the program says "Resume because IO at", its reopen fails with EIO
and the run ends with a run-time error and its German line. smbnetfs keeps failing opens of
that server for its negative cache time after the link is back, so reruns go on failing a
little longer than the refusal itself.
"""

import os
import random
import shutil
import tempfile

import common
import smb

SIZE = 128 * common.MIB
PLAIN_CUTS = 6
FREEZES = 2
REFUSALS = 3
SMB_TIMEOUT_MS = 3000  # how long a frozen smbd stalls a read
NEGATIVE_CACHE = 3.0  # smbnetfs's default neg_cache_timeout, in seconds
MAX_RUNS = 60
RUN_TIMEOUT = 60
PAUSE_BETWEEN_RUNS = 1.0
SLACK = 1.5  # seconds a run may take to end after opens work again
READ_AHEAD_ALLOWANCE = 3 * common.MIB


class Chaos(common.LinkBreaker):
    """Cuts, freezes and refuses the link, one break at random in each stretch of the copy."""

    def __init__(self, mount, target):
        events = ["cut"] * PLAIN_CUTS + ["freeze"] * FREEZES + ["refuse"] * REFUSALS
        random.shuffle(events)
        # The program may read ahead of what it has written by a few MiB, and the target must
        # have grown past that on the new connection.
        marks = common.spread_marks(len(events), SIZE)
        super().__init__(mount, target, list(zip(marks, events)), READ_AHEAD_ALLOWANCE)

    def break_link(self, event):
        self.mount.cont_session()
        if event == "refuse":
            self.refuse(random.uniform(2.5, 4))
        elif event == "cut":
            self.need_session(self.mount.cut_session())
        else:
            # smbnetfs gives up on the frozen smbd and connects afresh; the frozen one is let
            # go at the next break (or by the mount's close), not here, so that the copy
            # cannot run on unwatched.
            self.need_session(self.mount.stop_session())

    @staticmethod
    def need_session(hit):
        if hit == 0:
            raise AssertionError("no smbd was serving the mount while the copy was under way")


def test():
    ok, reason = smb.available()
    if not ok:
        common.skip(reason)
    if not smb.nft_available():
        common.skip("nft not installed")
    work = tempfile.mkdtemp(prefix="trickle-smb-cuts-")
    try:
        with smb.SmbMount(share_mib=SIZE // common.MIB + 8,
                          smb_timeout_ms=SMB_TIMEOUT_MS) as mount:
            copy_with_breaks(mount, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def copy_with_breaks(mount, work):
    source = common.random_bytes(SIZE)
    common.write_file(os.path.join(mount.served, "src"), source)
    src = mount.path("src")
    target = os.path.join(work, "tgt")
    chaos = Chaos(mount, target)
    runs = common.rerun_until_complete(src, target, source, chaos, MAX_RUNS, RUN_TIMEOUT,
                                       PAUSE_BETWEEN_RUNS)
    check_runs(runs, chaos)


def during_refusal(run, refusals):
    """True when the run ended while the link was refused or smbnetfs still failed opens
    because of it."""
    return any(began <= run.ended <= end + NEGATIVE_CACHE + SLACK for began, end in refusals)


def check_runs(runs, chaos):
    resumes = sum(r.resumes for r in runs)
    failed = common.check_failed_runs(runs, lambda r: during_refusal(r, chaos.refusals),
                                      "a cut or a freeze, which smbnetfs rides out,")
    # smbnetfs hides cuts and freezes, but a refusal always fails or shortens the read in
    # flight, and the program must say so before anything else. (More resumes are no fault: a
    # program may give up on a read that a freeze holds and resume by itself.)
    if resumes < REFUSALS:
        raise AssertionError(f"{REFUSALS} refusals during the copy but only {resumes} "
                             f"\"Resume because IO at\" lines")
    print("breaks (event, target length):", chaos.done)
    common.figures("smb_cuts", bytes=os.path.getsize(chaos.target),
                   session_kills=PLAIN_CUTS, freezes=FREEZES, refusals=REFUSALS,
                   runs=len(runs), failed_runs=len(failed), resumes=resumes, bytes_lost=0)


if __name__ == "__main__":
    common.main(test, budget=150)
