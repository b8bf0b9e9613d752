"""Running a script's test cases: each case is a (name, function) pair; a function passes by
returning, fails by raising, and raises Skip when it cannot run here."""

import os
import signal
import sys
import time
import traceback


class Skip(Exception):
    """A case that cannot run here (not root, no mount, no room)."""


class Failure(AssertionError):
    pass


def run_cases(cases, program):
    """Runs the cases and exits: 0 when all ran and passed, 1 on any failure, 77 when every case
    was skipped. `program` is the binary under test, which must exist."""
    if not os.access(program, os.X_OK):
        print(f"FAIL: TRICKLE does not name the built program: {program!r}")
        sys.exit(1)
    # A timeout's SIGTERM still removes the temporary files and mounts.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    failed, skipped = [], []
    for name, function in cases:
        started = time.monotonic()
        try:
            function()
        except Skip as why:
            skipped.append(name)
            print(f"SKIP {name}: {why}")
        except Exception as error:  # every kind of fault fails the case, the others still run
            failed.append(name)
            detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
            print(f"FAIL {name}: {detail}")
        else:
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)")
        sys.stdout.flush()
    if failed:
        print(f"{len(failed)} of {len(cases)} failed: {', '.join(failed)}")
        sys.exit(1)
    sys.exit(77 if skipped and len(skipped) == len(cases) else 0)
