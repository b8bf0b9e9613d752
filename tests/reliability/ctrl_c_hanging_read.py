"""Ctrl-C while a read from an sshfs mount hangs (the server side frozen with SIGSTOP): the
program ends with 255 within half a second of the key, with "^C", the target a prefix of the
source. The keepalive is far longer than that, so nothing but the program's own handling ends
the wait. On a mount with direct_io and on sshfs's default mount (which the program reads past
the page cache): on both, the read waits in the kernel where not even SIGKILL reaches it. Once as
a user at a terminal (tmux, Ctrl-C typed, the terminal settings restored afterwards) and once
with output on a pipe and SIGINT sent."""

import os
import shutil
import signal
import tempfile
import time

import common
import sshfs
import term

SIZE = 128 * common.MIB
COPIED_BEFORE_FREEZE = 4 * common.MIB
HANG_BEFORE_KEY = 0.5  # seconds between freezing the server and pressing Ctrl-C
LIMIT = 0.5  # seconds from Ctrl-C to the end of the program
KEEPALIVE = (30, 3)  # ssh gives up on a silent server after 90 s


def wait_for_size(path, size, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return
        time.sleep(0.01)
    raise AssertionError(f"target did not reach {size} bytes within {timeout} s")


def freeze(mount, target):
    """Freeze the server mid-copy; returns the target's length once it has stopped growing."""
    wait_for_size(target, COPIED_BEFORE_FREEZE)
    if mount.stop_session() == 0:
        raise AssertionError("no server session to freeze")
    time.sleep(HANG_BEFORE_KEY)
    length = os.path.getsize(target)
    time.sleep(0.2)
    if os.path.getsize(target) != length:
        raise AssertionError("the copy went on with the server frozen")
    return length


def at_pipe(mount, src, target, limit):
    proc = common.start(src, target)
    try:
        freeze(mount, target)
        pressed = time.monotonic()
        proc.send_signal(signal.SIGINT)
        r = common.finish(proc, pressed, timeout=limit + 10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return r.status, r.seconds, r.output


def at_terminal(mount, src, target, limit):
    with term.Terminal(width=80, height=25) as t:
        t.start([common.TRICKLE, src, target])
        freeze(mount, target)
        pressed = time.monotonic()
        t.send_keys("C-c")
        status = t.wait_exit(timeout=limit + 10)
        seconds = time.monotonic() - pressed
        before, after = t.stty()
        if before != after:
            raise AssertionError(f"terminal not restored: stty before {before}, after {after}")
        return status, seconds, "\n".join(t.screen())


def test():
    ok, reason = sshfs.available()
    if not ok:
        common.skip(reason)
    cases = [("pipe, SIGINT", at_pipe)]
    ok, reason = term.available()
    if ok:
        cases.insert(0, ("terminal, Ctrl-C typed", at_terminal))
    else:
        print(f"terminal case skipped: {reason}")
    work = tempfile.mkdtemp(prefix="trickle-ctrlc-")
    try:
        for direct_io, tag in ((True, "direct_io"), (False, "default")):
            with sshfs.SshfsMount(*KEEPALIVE, direct_io=direct_io) as mount:
                hanging_reads(mount, tag, cases, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def hanging_reads(mount, tag, cases, work):
    source = common.random_bytes(SIZE)
    common.write_file(os.path.join(mount.served, "src"), source)
    src = os.path.join(mount.mountpoint, "src")
    for case_name, case in cases:
        name = f"{tag} mount, {case_name}"
        target = os.path.join(work, "tgt")
        if os.path.exists(target):
            os.unlink(target)
        try:
            status, seconds, output = case(mount, src, target, LIMIT)
        finally:
            mount.cont_session()
            mount.cut_session()  # the frozen session is of no further use
        print(f"{name}: status {status} after {seconds:.3f} s (limit {LIMIT} s)", flush=True)
        if status != 255:
            raise AssertionError(f"{name}: ended with {status}, not 255:\n{output}")
        if seconds > LIMIT:
            raise AssertionError(f"{name}: took {seconds:.2f} s after Ctrl-C, limit {LIMIT} s")
        # "^C" goes where the cursor stands when the break is noticed; behind a bar that ends in
        # the last column the "C" wraps to the next row.
        if "^C" not in output.replace("\n", ""):
            raise AssertionError(f"{name}: no ^C shown:\n{output}")
        length = common.check_prefix(target, source, f"{name}: ")
        common.figures(f"ctrl_c_{case.__name__}_{tag}", seconds=f"{seconds:.3f}", target=length)


if __name__ == "__main__":
    common.main(test, budget=90)
