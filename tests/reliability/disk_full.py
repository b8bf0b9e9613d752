"""A target on a file system that runs full: the run ends with run-time error 101 and its German
line, the target holds a clean prefix of the source; with more room the same command completes
the copy. The file system's size is not a whole number of blocks, so the last write is short."""

import os
import shutil
import subprocess
import tempfile

import common

SOURCE_SIZE = 16 * common.MIB + 5000
SMALL = 8 * common.MIB + 12 * 1024
LARGE = 32 * common.MIB
GERMAN = "Fehlerklartext: Schreibfehler auf Datenträger"


def mount_tmpfs(path, size):
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                   check=True)


def grow_tmpfs(path, size):
    subprocess.run(["mount", "-o", f"remount,size={size}", path], check=True)


def test():
    common.need_root()
    work = tempfile.mkdtemp(prefix="trickle-full-")
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    try:
        try:
            mount_tmpfs(disk, SMALL)
        except (OSError, subprocess.CalledProcessError) as error:
            common.skip(f"cannot mount a tmpfs here: {error}")
        try:
            fill_and_grow(work, disk)
        finally:
            if subprocess.run(["umount", disk]).returncode != 0:
                subprocess.run(["umount", "-l", disk])
    finally:
        if not os.path.ismount(disk):
            shutil.rmtree(work, ignore_errors=True)


def fill_and_grow(work, disk):
    source = common.random_bytes(SOURCE_SIZE)
    src, target = os.path.join(work, "src"), os.path.join(disk, "tgt")
    common.write_file(src, source)

    full = common.run(src, target, timeout=60)
    length = common.check_prefix(target, source, "on the full disk: ")
    print(f"full disk: status {full.status}, target {length} bytes, "
          f"file system {SMALL} bytes", flush=True)
    if full.status != 101 or full.runtime_error != 101:
        raise AssertionError(f"expected run-time error 101, got {full.status}:\n{full.tail()}")
    if full.german_lines() != [GERMAN]:
        raise AssertionError(f"expected the line {GERMAN!r}, got {full.german_lines()}")
    if length < SMALL - common.BLOCK:
        raise AssertionError(f"stopped at {length} bytes with room for {SMALL}")

    grow_tmpfs(disk, LARGE)
    rerun = common.run(src, target, timeout=60)
    if rerun.status != 0:
        raise AssertionError(f"rerun with room ended with {rerun.status}:\n{rerun.tail()}")
    common.check_identical(target, source, "after the rerun: ")
    common.figures("disk_full", bytes=SOURCE_SIZE, full_at=length, bytes_lost=0)


if __name__ == "__main__":
    common.main(test, budget=90)
