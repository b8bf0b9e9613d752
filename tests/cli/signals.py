"""Signals while a read waits on the server: SIGINT ends the program at once with "^C" and 255,
SIGHUP and SIGTERM end it (the terminal is given back first), but a SIGHUP that the parent
ignores (nohup) stays ignored and the copy goes on. The target is a prefix of the source whatever
happens."""

import os
import signal
import subprocess
import sys
import time

from pipe_run import (
    TRICKLE, Skip, expect, expect_equal, random_bytes, read_file, run_cases, workdir,
    write_file,
)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from faultfs import FaultFs  # noqa: E402

MiB = 1 << 20
SIZE = 4 * MiB
HANG_AT = 2 * MiB
AT_ONCE = 0.5  # seconds from SIGINT to the end, with the read still held


def hanging_copy(sig, ignored, expect_status):
    def case():
        ok, reason = FaultFs.available()
        if not ok:
            raise Skip(reason)
        with workdir() as d:
            backing = os.path.join(d, "share")
            os.mkdir(backing)
            data = random_bytes(SIZE)
            write_file(os.path.join(backing, "source.bin"), data)
            target = os.path.join(d, "target.bin")
            with FaultFs(backing) as fs:
                fs.set_rules([f"hang-read {HANG_AT}"])
                keep_ignored = (lambda: signal.signal(sig, signal.SIG_IGN)) if ignored else None
                process = subprocess.Popen([TRICKLE, fs.path("source.bin"), target],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, preexec_fn=keep_ignored)
                try:
                    fs.wait_for_hang(10)
                    process.send_signal(sig)
                    sent = time.monotonic()
                    if sig == signal.SIGINT:
                        out, _ = process.communicate(timeout=10)
                        seconds = time.monotonic() - sent
                        expect(seconds <= AT_ONCE, f"ended {seconds:.2f} s after SIGINT")
                        last = out.decode("utf-8", "replace").splitlines()[-1]
                        expect(last.startswith("^C"), f"the last line is not ^C: {last!r}")
                    time.sleep(0.3)
                    fs.set_rules([])  # release the read
                    process.communicate(timeout=20)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
            expect_equal(process.returncode, expect_status, "exit status")
            copied = read_file(target)
            expect(data.startswith(copied), "the target is not a prefix of the source")
            if expect_status == 0:
                expect_equal(len(copied), SIZE, "length of the finished copy")
    return case


CASES = [
    ("SIGINT ends the copy at once, the read still held",
     hanging_copy(signal.SIGINT, False, 255)),
    ("SIGHUP ends the copy", hanging_copy(signal.SIGHUP, False, -signal.SIGHUP)),
    ("SIGTERM ends the copy", hanging_copy(signal.SIGTERM, False, -signal.SIGTERM)),
    ("SIGHUP ignored by the parent (nohup) stays ignored", hanging_copy(signal.SIGHUP, True, 0)),
]

if __name__ == "__main__":
    run_cases(CASES)
