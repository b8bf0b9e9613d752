"""Read failures and short reads injected at random into many reads (faultfs): each copy finishes
in one run, byte for byte, having resumed after every fault.

The program reads a network mount in requests that grow from one block to 1 MiB, so a fault rate
per read of a few percent would mean only a handful of faults per copy; the rates here give about
one fault for every 64 to 256 KiB copied, which is what a few percent of 32 KiB reads would give."""

import os
import shutil
import tempfile

import common
from faultfs import FaultFs

# name, source size, rules (SEED is replaced by a fresh seed), least number of faults expected
CASES = [
    ("read errors, 30% of reads", 256 * common.MIB, ["random 0.30 SEED error EIO"], 150),
    # A short read that is not the end of the source is never written: the program reads the
    # block again.
    ("errors and short reads, 20% of reads", 128 * common.MIB, ["random 0.20 SEED mixed EIO"], 30),
    ("network errors, 20% of reads", 128 * common.MIB, ["random 0.20 SEED error ECONNRESET"], 15),
    # After a broken read a network mount may report the file shorter for a moment.
    ("errors with the size shown as 0 for 0.7 s after each of the first 4", 64 * common.MIB,
     ["random 0.15 SEED error ESTALE", "size-shrink 0 700 4"], 20),
]
RUN_TIMEOUT = 120


def copy_with_faults(fs, work, name, size, rules, least):
    source = common.random_bytes(size)
    common.write_file(os.path.join(fs.backing, "src"), source)
    target = os.path.join(work, "tgt")
    if os.path.exists(target):
        os.unlink(target)
    seed = int.from_bytes(os.urandom(4), "little")
    fs.set_rules([rule.replace("SEED", str(seed)) for rule in rules])
    before = fs.stats()
    r = common.run(fs.path("src"), target, RUN_TIMEOUT)
    stats = fs.stats()
    faults = stats["faults"] - before["faults"]
    fs.clear_rules()
    print(f"{name} (seed {seed}): status {r.status} after {r.seconds:.1f} s, {faults} faults "
          f"({stats['random_errors'] - before['random_errors']} errors, "
          f"{stats['random_short_reads'] - before['random_short_reads']} short), "
          f"{stats['reads'] - before['reads']} reads, {r.resumes} resume lines", flush=True)
    if r.status != 0:
        raise AssertionError(f"{name}: ended with {r.status}:\n{r.tail()}")
    common.check_identical(target, source, f"{name}: ")
    if faults < least:
        raise AssertionError(f"{name}: only {faults} faults injected, expected {least} or more")
    if r.resumes == 0:
        raise AssertionError(f"{name}: no \"Resume because IO at\" in the output")
    os.unlink(os.path.join(fs.backing, "src"))
    return faults, r.resumes


def test():
    ok, reason = FaultFs.available()
    if not ok:
        common.skip(reason)
    work = tempfile.mkdtemp(prefix="trickle-faults-")
    backing = os.path.join(work, "backing")
    os.mkdir(backing)
    try:
        total_faults = total_resumes = copied = 0
        with FaultFs(backing) as fs:
            for name, size, rules, least in CASES:
                faults, resumes = copy_with_faults(fs, work, name, size, rules, least)
                total_faults += faults
                total_resumes += resumes
                copied += size
        common.figures("injected_faults", bytes=copied, faults_injected=total_faults,
                       resume_lines=total_resumes, runs=len(CASES), bytes_lost=0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    common.main(test, budget=270)
