"""faultfs does what each rule says, seen through plain pread calls on the mount."""

import collections
import errno
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from faultfs import FaultFs, _mounted  # noqa: E402

BLOCK = 32 * 1024
DATA = random.Random(1).randbytes(5 * BLOCK + 1000)
FULL = object()
Short = collections.namedtuple("Short", "bytes")


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.01)


class MountedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backing = tempfile.TemporaryDirectory(prefix="faultfs-backing-")
        cls.addClassCleanup(cls.backing.cleanup)
        with open(os.path.join(cls.backing.name, "source.bin"), "wb") as out:
            out.write(DATA)
        cls.fs = FaultFs(cls.backing.name).__enter__()
        cls.addClassCleanup(cls.fs.close)

    def setUp(self):
        self.fs.clear_rules()
        self.fd = os.open(self.fs.path("source.bin"), os.O_RDONLY)
        self.addCleanup(os.close, self.fd)

    def read(self, offset, size=BLOCK):
        """The bytes read, or the errno of the failure."""
        try:
            return os.pread(self.fd, size, offset)
        except OSError as error:
            return error.errno


class MirrorTest(MountedTest):
    def test_each_pread_is_one_read_of_the_same_size(self):
        reads = [(0, BLOCK), (BLOCK, BLOCK), (3 * BLOCK, 4 * BLOCK), (5 * BLOCK, BLOCK)]
        for offset, size in reads:
            with self.subTest(offset=offset, size=size):
                before = self.fs.stats()["reads"]
                self.assertEqual(self.read(offset, size), DATA[offset:offset + size])
                stats = self.fs.stats()
                self.assertEqual(stats["reads"], before + 1)
                self.assertEqual(stats["last_read_offset"], offset)
                self.assertEqual(stats["last_read_size"], size)

    def test_is_read_only_and_lists_the_backing_directory(self):
        self.assertEqual(os.listdir(self.fs.mountpoint), ["source.bin"])
        with self.assertRaises(OSError) as caught:
            os.open(self.fs.path("source.bin"), os.O_WRONLY)
        self.assertEqual(caught.exception.errno, errno.EROFS)

    def test_other_users_get_the_backing_file_permissions(self):
        os.chmod(self.backing.name, 0o755)
        source = os.path.join(self.backing.name, "source.bin")
        self.addCleanup(os.chmod, source, 0o644)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "head", "-c1"]
        for mode, status in [(0o644, 0), (0o600, 1)]:
            with self.subTest(mode=oct(mode)):
                os.chmod(source, mode)
                result = subprocess.run(as_nobody + [self.fs.path("source.bin")], timeout=10,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
                self.assertEqual(result.returncode, status, result.stderr)

    def test_size_change_of_the_backing_file_shows_at_once(self):
        grow = os.path.join(self.backing.name, "grow.bin")
        with open(grow, "wb") as out:
            out.write(b"a" * 100)
        self.addCleanup(os.unlink, grow)
        fd = os.open(self.fs.path("grow.bin"), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        self.assertEqual(os.fstat(fd).st_size, 100)
        with open(grow, "ab") as out:
            out.write(b"b" * 50)
        self.assertEqual(os.fstat(fd).st_size, 150)
        self.assertEqual(os.stat(self.fs.path("grow.bin")).st_size, 150)
        self.assertEqual(os.pread(fd, BLOCK, 100), b"b" * 50)


class ReadFaultTest(MountedTest):
    def test_read_error_and_short_read(self):
        # rule, offset and size of the reads, what they give in turn: an errno, Short(bytes) or FULL
        cases = [
            ("read-error 32768 EIO 2", 32768, BLOCK, [errno.EIO, errno.EIO, FULL]),
            ("read-error 40000 ESTALE", 32768, BLOCK, [errno.ESTALE, FULL]),
            ("read-error 65536 104", 65536, BLOCK, [errno.ECONNRESET, FULL]),
            ("read-error 65536 ENOTCONN *", 65536, BLOCK, [errno.ENOTCONN] * 4),
            ("read-error 32768 EIO", 0, BLOCK, [FULL, FULL]),  # ends just before the byte
            ("read-error 32768 EIO", 32767, 2, [errno.EIO, FULL]),
            ("short-read 65536 1000", 65536, BLOCK, [Short(1000), FULL]),
            ("short-read 70000 0 2", 65536, BLOCK, [Short(0), Short(0), FULL]),
            ("short-read 163840 1000", 163840, BLOCK, [FULL]),  # only 1000 bytes left there
        ]
        for rule, offset, size, outcomes in cases:
            with self.subTest(rule=rule, offset=offset):
                self.fs.set_rules([rule])
                for outcome in outcomes:
                    if isinstance(outcome, Short):
                        outcome = DATA[offset:offset + outcome.bytes]
                    elif outcome is FULL:
                        outcome = DATA[offset:offset + size]
                    self.assertEqual(self.read(offset, size), outcome)

    def test_random_faults_at_the_given_rate(self):
        # rule, expected kinds of faults
        cases = [
            ("random 0.3 7", {errno.EIO, "short"}),
            ("random 0.3 7 error ESTALE", {errno.ESTALE}),
            ("random 0.3 7 short", {"short"}),
        ]
        reads = 400
        for rule, kinds in cases:
            with self.subTest(rule=rule):
                before = self.fs.stats()
                runs = []
                for _ in range(2):  # the same seed gives the same faults
                    self.fs.set_rules([rule])
                    runs.append([self.classify(i % 6 * BLOCK) for i in range(reads)])
                self.assertEqual(runs[0], runs[1])
                faults = [outcome for outcome in runs[1] if outcome != "full"]
                self.assertEqual(set(faults), kinds)
                self.assertTrue(0.2 * reads < len(faults) < 0.4 * reads, len(faults))
                stats = self.fs.stats()
                counted = sum(stats[key] - before[key] for key in ("random_errors",
                                                                   "random_short_reads"))
                self.assertEqual(counted, 2 * len(faults))

    def classify(self, offset):
        result = self.read(offset)
        if isinstance(result, int):
            return result
        self.assertEqual(result, DATA[offset:offset + len(result)])
        return "full" if len(result) == len(DATA[offset:offset + BLOCK]) else "short"

    def test_open_error(self):
        self.fs.set_rules(["open-error EACCES 2"])
        for _ in range(2):
            with self.assertRaises(OSError) as caught:
                os.open(self.fs.path("source.bin"), os.O_RDONLY)
            self.assertEqual(caught.exception.errno, errno.EACCES)
        os.close(os.open(self.fs.path("source.bin"), os.O_RDONLY))
        self.assertEqual(self.fs.stats()["open_errors"], 2)

    def test_size_shrinks_for_a_while_after_a_fault(self):
        self.fs.set_rules(["size-shrink 1000 500", "read-error 0 EIO"])
        self.assertEqual(os.fstat(self.fd).st_size, len(DATA))
        self.assertEqual(self.read(0), errno.EIO)
        self.assertEqual(os.fstat(self.fd).st_size, 1000)
        self.assertEqual(os.stat(self.fs.path("source.bin")).st_size, 1000)
        wait_for(lambda: os.fstat(self.fd).st_size == len(DATA), timeout=2)
        self.assertEqual(self.fs.stats()["shrink_windows"], 1)

    def test_bad_rules_are_rejected(self):
        for line in ["read-error", "read-error x EIO", "read-error 0 EBOGUS", "read-error 0 EIO 0",
                     "short-read 0", "random 2 1", "random 0.1 1 sometimes", "open-error ENOSYS",
                     "hang-read", "frobnicate 1"]:
            with self.subTest(line=line), self.assertRaises(ValueError):
                self.fs.set_rules(["read-error 0 EIO", line])


class HangTest(MountedTest):
    def test_hung_read_returns_once_the_rule_is_gone(self):
        self.fs.set_rules(["hang-read 40000"])
        hangs = self.fs.stats()["hangs"]
        results = []
        reader = threading.Thread(target=lambda: results.append(self.read(BLOCK)), daemon=True)
        reader.start()
        wait_for(lambda: self.fs.stats()["hangs"] == hangs + 1)
        time.sleep(0.2)
        self.assertTrue(reader.is_alive())
        self.fs.clear_rules()
        reader.join(5)
        self.assertEqual(results, [DATA[BLOCK:2 * BLOCK]])

    def test_hung_read_ends_when_the_reader_gets_a_signal(self):
        self.fs.set_rules(["hang-read 0"])
        before = self.fs.stats()
        child = subprocess.Popen([sys.executable, "-c", (
            "import os, sys\n"
            f"fd = os.open({self.fs.path('source.bin')!r}, os.O_RDONLY)\n"
            "try:\n    os.pread(fd, 32768, 0)\nexcept KeyboardInterrupt:\n    sys.exit(42)\n")])
        try:
            wait_for(lambda: self.fs.stats()["hangs"] == before["hangs"] + 1)
            child.send_signal(signal.SIGINT)
            self.assertEqual(child.wait(5), 42)
            self.assertEqual(self.fs.stats()["hangs_interrupted"], before["hangs_interrupted"] + 1)
        finally:
            self.fs.clear_rules()  # a reader stuck in the read cannot even be killed
            child.kill()
            child.wait(5)


class CleanupTest(unittest.TestCase):
    def test_exit_unmounts_while_a_reader_holds_the_file_open(self):
        with tempfile.TemporaryDirectory() as backing:
            with open(os.path.join(backing, "source.bin"), "wb") as out:
                out.write(DATA)
            with FaultFs(backing) as fs:
                fs.set_rules(["hang-read 0"])
                child = subprocess.Popen([sys.executable, "-c", (
                    "import os, time\n"
                    f"fd = os.open({fs.path('source.bin')!r}, os.O_RDONLY)\n"
                    "os.pread(fd, 32768, 0)\ntime.sleep(60)\n")])
                try:
                    wait_for(lambda: fs.stats()["hangs"] == 1)
                    started = time.monotonic()
                    fs.close()
                    self.assertLess(time.monotonic() - started, 10)
                    self.assertFalse(_mounted(fs.mountpoint))
                    self.assertIsNotNone(fs.process.poll())
                    self.assertEqual(fs.stats()["hangs"], 1)  # kept from the daemon's last words
                finally:
                    fs.close()
                    child.kill()
                    child.wait(5)


if __name__ == "__main__":
    available, reason = FaultFs.available()
    if not available:
        print(f"SKIP: {reason}")
        sys.exit(77)
    unittest.main(verbosity=2)
