"""The sshfs harness itself: each way of breaking the link does to a plain reader what the other
reliability tests count on, and closing the mount leaves nothing behind. Also shows what the
program is for: dd copying over a cut ends "successfully" with a truncated file."""

import os
import subprocess
import threading
import time

import common
import sshfs

SIZE = 64 * common.MIB


def read_some(path, blocks=20):
    fd = os.open(path, os.O_RDONLY)
    for _ in range(blocks):
        os.read(fd, common.BLOCK)
    return fd


def after_break(fd):
    """What the reads after a break return, then whether the close fails."""
    results = []
    for _ in range(3):
        try:
            results.append(len(os.read(fd, common.BLOCK)))
        except OSError as error:
            results.append(error.errno)
    try:
        os.close(fd)
        closed = "ok"
    except OSError as error:
        closed = error.errno
    return results, closed


def open_fails(path):
    try:
        os.close(os.open(path, os.O_RDONLY))
        return False
    except OSError:
        return True


def check_cut(mount, path):
    fd = read_some(path)
    mount.cut_session()
    results, closed = after_break(fd)
    # The read in flight ends early (0 bytes) or fails; the descriptor is dead from then on.
    if results[0] not in (0, 5) or results[1:] != [5, 5] or closed != 5:
        raise AssertionError(f"after a cut: reads {results}, close {closed}")
    if open_fails(path):
        raise AssertionError("the open after a cut did not reconnect")


def check_refuse(mount, path):
    fd = read_some(path)
    refusal = threading.Thread(target=mount.refuse, args=(2,))
    refusal.start()
    time.sleep(0.3)
    try:
        after_break(fd)
        if not open_fails(path):
            raise AssertionError("an open succeeded while connections were refused")
    finally:
        refusal.join()
    if open_fails(path):
        raise AssertionError("the open after the refusal did not reconnect")


def check_stop(mount, path):
    fd = read_some(path)
    mount.stop_session()
    started = time.monotonic()
    try:
        results, closed = after_break(fd)
    finally:
        mount.cont_session()
    stalled = time.monotonic() - started
    low, high = mount.keepalive_seconds - 1, mount.keepalive_seconds + 2
    if not low <= stalled <= high:
        raise AssertionError(f"a frozen server stalled the read {stalled:.1f} s, "
                             f"expected {low} to {high}")
    if results[0] not in (0, 5):
        raise AssertionError(f"the stalled read returned {results[0]}")
    if open_fails(path):
        raise AssertionError("the open after a freeze did not reconnect")


def check_dd_truncates(mount, path, work):
    out = os.path.join(work, "dd-copy")
    dd = subprocess.Popen(["dd", f"if={path}", f"of={out}", "bs=32k", "status=none"])
    while not os.path.exists(out) or os.path.getsize(out) < SIZE // 4:
        time.sleep(0.005)
    mount.cut_session()
    dd.wait(timeout=30)
    size = os.path.getsize(out)
    print(f"dd over a cut: status {dd.returncode}, copied {size} of {SIZE} bytes")
    if size == SIZE:
        raise AssertionError("dd copied everything in spite of the cut (the cut came too late?)")


def leftovers(mount, table):
    """What a closed mount left behind."""
    left = []
    if os.path.ismount(mount.mountpoint):
        left.append("mount")
    if mount.dir and os.path.exists(mount.dir):
        left.append("temp dir")
    tables = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout
    if table in tables:
        left.append("nft table")
    return left


def test():
    ok, reason = sshfs.available()
    if not ok:
        common.skip(reason)
    if not sshfs.nft_available():
        common.skip("nft not installed")
    mount = sshfs.SshfsMount()
    with mount:
        common.write_file(os.path.join(mount.served, "src"), common.random_bytes(SIZE))
        path = os.path.join(mount.mountpoint, "src")
        for check in (check_cut, check_refuse, check_stop):
            check(mount, path)
            print(f"{check.__name__}: as expected", flush=True)
        check_dd_truncates(mount, path, mount.dir)
        server, mountpoint = mount.listener_pid, mount.mountpoint
        mount.refuse_start(cut=False)  # left in place on purpose: close() must remove it
        table = f"trickle_sshfs_{mount.port}"
    left = leftovers(mount, table)
    if os.path.exists(f"/proc/{server}"):
        left.append("sshd")
    if left or os.path.ismount(mountpoint):
        raise AssertionError(f"closing the mount left behind: {left}")


if __name__ == "__main__":
    common.main(test, budget=90)
