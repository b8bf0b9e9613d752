"""Mounts faultfs, a read-only FUSE mirror of a directory that injects read and open faults.

    ok, reason = FaultFs.available()
    if not ok:
        print("SKIP:", reason)
        sys.exit(77)
    with FaultFs(backing_dir) as fs:
        fs.set_rules(["read-error 32768 EIO 2", "short-read 65536 100"])
        fd = os.open(fs.path("source.bin"), os.O_RDONLY)
        os.pread(fd, 32768, 32768)   # OSError EIO, twice; then the real bytes
        os.pread(fd, 32768, 65536)   # the first 100 bytes only, once
        assert fs.stats()["faults"] == 2

Rules (one per line, '#' starts a comment; COUNT defaults to 1, '*' means forever; ERRNO is a
name such as EIO, ESTALE, ENOTCONN, ECONNRESET or a number):
    read-error OFFSET ERRNO [COUNT]    the read covering byte OFFSET fails with ERRNO
    short-read OFFSET BYTES [COUNT]    the read covering byte OFFSET returns only BYTES bytes
    random RATE SEED [MODE] [ERRNO]    each read faults with probability RATE; MODE is mixed
                                       (default: error or short, half each), error or short
    open-error ERRNO [COUNT]           the next COUNT opens fail with ERRNO
    hang-read OFFSET                   the read covering byte OFFSET blocks until the rule is
                                       removed or the reading process gets a signal (EINTR)
    size-shrink BYTES MS [COUNT]       after each of the next COUNT injected faults, the file that
                                       faulted reports BYTES as its size for MS milliseconds
    read-delay OFFSET MS [COUNT]       the read covering byte OFFSET is answered MS milliseconds
                                       late (no fault; combines with the other rules)
Each set_rules() replaces all rules and restarts their counts. Every read(2) on the mount arrives
as one read of the same offset and size (direct I/O, no attribute caching). With
FaultFs(..., page_cache=True) the files are read through the kernel's page cache instead, as a
network mount without direct I/O is; only reads on an O_DIRECT descriptor then arrive one by one.
With keep_cache=True as well, cached pages outlive the open that read them (as on NFS).

The daemon comes from $FAULTFS (CTest sets it, see tests/faultfs/CMakeLists.txt) or, failing that,
the newest build/*/tests/faultfs/faultfs of this checkout.
"""

import ctypes
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

_REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _find_binary():
    path = os.environ.get("FAULTFS")
    if path:
        return path
    built = glob.glob(os.path.join(_REPO_ROOT, "build", "*", "tests", "faultfs", "faultfs"))
    return max(built, key=os.path.getmtime) if built else None


def _stop_with_parent():
    """Runs in the daemon before exec: SIGTERM it (it then unmounts itself) if the test dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _mounted(mountpoint):
    """True when mountpoint is in this process's mount table."""
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == mountpoint for line in table)


def wait_until_still(path, quiet=0.3, timeout=20):
    """Until the file has not changed for `quiet` seconds: a copy held at a read has written
    what it had read ahead."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        size = os.path.getsize(path) if os.path.exists(path) else 0
        if size != last:
            last, since = size, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.02)
    raise TimeoutError(f"{path} kept changing for {timeout} s")


class FaultFs:
    """Context manager: mounts faultfs over `backing` and always unmounts it on exit."""

    def __init__(self, backing, timeout=10.0, allow_other=None, page_cache=False,
                 keep_cache=False):
        self.backing = os.path.abspath(backing)
        # Through the kernel's page cache, as a network mount without direct I/O is read; with
        # keep_cache the cached pages outlive the open that read them, as on NFS.
        self.page_cache = page_cache
        self.keep_cache = keep_cache
        self.timeout = timeout
        # Other users (runuser/setpriv tests) may only enter the mount with allow_other.
        self.allow_other = os.geteuid() == 0 if allow_other is None else allow_other
        self.binary = _find_binary()
        self.workdir = None
        self.mountpoint = None
        self.control = None
        self.log = None
        self.process = None
        self.final_stats = None

    @staticmethod
    def available():
        """(True, "") when faultfs can be mounted here, else (False, reason)."""
        binary = _find_binary()
        if not binary:
            return False, "faultfs binary not found (set FAULTFS or build target faultfs)"
        if not os.access(binary, os.X_OK):
            return False, f"faultfs binary {binary} is not executable"
        if not os.path.exists("/dev/fuse"):
            return False, "/dev/fuse is missing"
        if os.geteuid() != 0:
            if not os.access("/dev/fuse", os.R_OK | os.W_OK):
                return False, "no access to /dev/fuse (not root)"
            if not shutil.which("fusermount3"):
                return False, "fusermount3 is missing (not root)"
        return True, ""

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def __enter__(self):
        if not self.binary:
            raise RuntimeError(FaultFs.available()[1])
        self.workdir = os.path.realpath(tempfile.mkdtemp(prefix="faultfs-"))
        if self.allow_other:
            os.chmod(self.workdir, 0o755)
        self.mountpoint = os.path.join(self.workdir, "mnt")
        self.control = os.path.join(self.workdir, "rules")
        os.mkdir(self.mountpoint)
        open(self.control, "w").close()
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        options = ["--page-cache"] if self.page_cache else []
        options += ["--keep-cache"] if self.page_cache and self.keep_cache else []
        options += ["-f"]
        options += ["-o", "allow_other"] if self.allow_other else []
        command = [self.binary, self.backing, self.mountpoint, self.control] + options
        self.log = open(os.path.join(self.workdir, "log"), "w+")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        preexec_fn=_stop_with_parent)
        deadline = time.monotonic() + self.timeout
        while not _mounted(self.mountpoint):
            if self.process.poll() is not None:
                raise RuntimeError(f"faultfs exited ({self.process.returncode}): {self.log_text()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"faultfs not mounted after {self.timeout}s: {self.log_text()}")
            time.sleep(0.02)
        os.stat(self.mountpoint)  # the first request waits until the daemon answers

    def log_text(self):
        """What the daemon wrote so far (bad rule lines, libfuse messages)."""
        if not self.log:
            return ""
        self.log.flush()
        with open(self.log.name) as log:
            return log.read()

    def set_rules(self, lines):
        """Replaces all rules; raises ValueError when the daemon rejects a line."""
        temp = self.control + ".new"
        with open(temp, "w") as out:
            out.writelines(line + "\n" for line in lines)
        os.replace(temp, self.control)  # a new inode: the daemon cannot miss the change
        os.stat(self.mountpoint)  # the daemon reloads the rules while answering this
        bad = self.stats()["bad_lines"]
        if bad:
            complaints = [line for line in self.log_text().splitlines() if "bad rule" in line]
            raise ValueError("\n".join(complaints[-bad:]))

    def wait_for_hang(self, timeout=20.0):
        """Until a read is held by a hang-read rule; TimeoutError when none is within timeout."""
        deadline = time.monotonic() + timeout
        while self.stats()["hangs"] == 0:
            if time.monotonic() > deadline:
                raise TimeoutError(f"no read was held within {timeout} s")
            time.sleep(0.02)

    def clear_rules(self):
        self.set_rules([])

    def stats(self):
        """Counters as a dict of ints: reads, read_bytes, faults, read_errors, short_reads,
        random_errors, random_short_reads, open_errors, opens, hangs, hangs_interrupted, delays,
        shrink_windows, shrunk_getattrs, getattrs, largest_read, last_read_offset,
        last_read_size, rule_loads, rules, bad_lines. After close(), the final counters."""
        if self.final_stats is not None:
            return self.final_stats
        if self.process and self.process.poll() is None:
            os.stat(self.mountpoint)  # makes the daemon write the counters
        return self._read_stats()

    def _read_stats(self):
        with open(self.control + ".stats") as stats:
            return {name: int(value) for name, value in (line.split() for line in stats)}

    def close(self):
        """Unmounts and stops the daemon; safe to call more than once and after failures."""
        try:
            if self.process and self.process.poll() is None and _mounted(self.mountpoint):
                self._release_hung_reads()
            self._unmount()
            self._stop_daemon()
            if self.mountpoint and _mounted(self.mountpoint):
                subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL,
                               timeout=self.timeout)
            if self.final_stats is None and self.control:
                if os.path.exists(self.control + ".stats"):
                    self.final_stats = self._read_stats()
        finally:
            if self.log:
                self.log.close()
                self.log = None
            if self.workdir and not (self.mountpoint and _mounted(self.mountpoint)):
                shutil.rmtree(self.workdir, ignore_errors=True)
                self.workdir = None

    def _release_hung_reads(self):
        try:
            with open(self.control + ".new", "w"):
                pass
            os.replace(self.control + ".new", self.control)
        except OSError:
            pass

    def _unmount(self):
        if not (self.mountpoint and _mounted(self.mountpoint)):
            return
        for command in (["fusermount3", "-u", self.mountpoint], ["umount", "-l", self.mountpoint]):
            try:
                subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=self.timeout)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if not _mounted(self.mountpoint):
                return

    def _stop_daemon(self):
        if not self.process:
            return
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig is not None and self.process.poll() is None:
                self.process.send_signal(sig)
            try:
                self.process.wait(timeout=2)
                return
            except subprocess.TimeoutExpired:
                continue
