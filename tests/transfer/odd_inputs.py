"""Sources and targets that are not what a copy expects: each must end with a clear result in a
bounded time, never with an endless write, a busy loop, a silent empty copy or two runs
interleaving their blocks in one target.

(Sources without a length, a FIFO among them, and a target that is a link into a missing folder
are refused before the copy: tests/cli/command_line.py.)
"""

import os
import resource
import signal
import subprocess
import sys
import time
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
if os.environ.get("TRICKLE_TESTS_LIB"):
    sys.path.insert(0, os.environ["TRICKLE_TESTS_LIB"])
from faultfs import FaultFs, wait_until_still  # noqa: E402
from pipe_run import (  # noqa: E402
    TRICKLE, MiB, Skip, error_tail, expect, expect_equal, expect_lines, expect_runtime_error,
    expect_unchanged, finish, head, random_bytes, read_file, run, run_cases, running,
    same_files, snapshot, workdir, write_file,
)

TICK = os.sysconf("SC_CLK_TCK")


def proc_file_without_length():
    """/proc/self/cmdline reports the length 0 and still delivers bytes: no complete copy can be
    made of it, so the run ends with error 100 after the retries, not with 0 and an empty copy."""
    with workdir() as d:
        started = time.monotonic()
        result = run(["/proc/self/cmdline", "target.bin"], cwd=d, timeout=30)
        seconds = time.monotonic() - started
        expect_runtime_error(result, 100, "Lesefehler von Datenträger")
        expect(seconds < 15, f"the run took {seconds:.1f} s")
        expect_equal(os.path.getsize(os.path.join(d, "target.bin")), 0, "target length")


def block_device():
    """A block device (a disk image on a loop device) has a length and copies as a file does."""
    if os.geteuid() != 0:
        raise Skip("needs root for a loop device")
    with workdir() as d:
        image = os.path.join(d, "disk.img")
        write_file(image, random_bytes(3 * MiB + 4096, seed=9))
        attached = subprocess.run(["losetup", "--find", "--show", "--read-only", image],
                                  capture_output=True, text=True)
        if attached.returncode != 0:
            raise Skip(f"no loop device: {attached.stderr.strip()}")
        device = attached.stdout.strip()
        try:
            result = run([device, "copy.bin"], cwd=d)
        finally:
            subprocess.run(["losetup", "--detach", device])
        expect_equal(result.status, 0, "exit status")
        expect(same_files(image, os.path.join(d, "copy.bin")), "the copy differs from the image")


def source_on_faultfs(stack, data):
    """A source of `data` on faultfs and an empty folder for the target: (fs, folder)."""
    ok, reason = FaultFs.available()
    if not ok:
        raise Skip(reason)
    backing = stack.enter_context(workdir(prefix="trickle-odd-source-"))
    write_file(os.path.join(backing, "source.bin"), data)
    fs = stack.enter_context(FaultFs(backing))
    return fs, stack.enter_context(workdir(prefix="trickle-odd-target-"))


def second_run_on_one_target():
    """While one run copies into a target, a second run of the same command ends at once with
    error 5 and writes nothing; the first then completes the copy."""
    with ExitStack() as stack:
        data = random_bytes(4 * MiB, seed=5)
        fs, d = source_on_faultfs(stack, data)
        fs.set_rules([f"hang-read {2 * MiB}"])  # holds the first run in the middle of its copy
        args = [fs.path("source.bin"), "target.bin"]
        started = time.monotonic()
        with running(args, cwd=d) as first:
            fs.wait_for_hang()
            wait_until_still(os.path.join(d, "target.bin"))
            before = snapshot(d)
            second = run(args, cwd=d, timeout=20)
            expect_lines(second, head(second, *args) + error_tail(5, "Dateizugriff verweigert"))
            expect_equal(second.status, 5, "exit status of the second run")
            expect_unchanged(before, d, "the target after the second run")
            fs.clear_rules()
            result = finish(first, started)
        expect_equal(result.status, 0, "exit status of the first run")
        expect(read_file(os.path.join(d, "target.bin")) == data, "the target differs")


def helper_killed():
    """The source helper killed in the middle of a copy (the OOM killer, a stray kill): the read
    it owed fails, the copy resumes and reads on in the program itself, and ends identical."""
    with ExitStack() as stack:
        data = random_bytes(8 * MiB, seed=8)
        fs, d = source_on_faultfs(stack, data)
        fs.set_rules([f"hang-read {4 * MiB}"])
        started = time.monotonic()
        with running([fs.path("source.bin"), "target.bin"], cwd=d) as process:
            fs.wait_for_hang()
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                helpers = [int(pid) for pid in f.read().split()]
            expect_equal(len(helpers), 1, "helper processes")
            os.kill(helpers[0], signal.SIGKILL)
            time.sleep(0.3)
            fs.clear_rules()
            result = finish(process, started)
        expect_equal(result.status, 0, "exit status")
        expect("Resume because IO at" in result.text, "no resume after the helper was killed")
        expect(read_file(os.path.join(d, "target.bin")) == data, "the target differs")


def file_size_limit():
    """A write past the file-size limit (ulimit -f) fails: error 101 with its German line and
    the target a prefix, instead of death by SIGXFSZ."""
    limit = 1 * MiB + 1000

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # as a shell leaves it
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    with workdir() as d:
        data = random_bytes(4 * MiB, seed=6)
        write_file(os.path.join(d, "source.bin"), data)
        started = time.monotonic()
        process = subprocess.Popen([TRICKLE, "source.bin", "target.bin"], cwd=d,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=limited)
        result = finish(process, started)
        expect_runtime_error(result, 101, "Schreibfehler auf Datenträger")
        copied = read_file(os.path.join(d, "target.bin"))
        expect_equal(len(copied), limit, "target length")
        expect(data.startswith(copied), "the target is not a prefix of the source")


def cpu_seconds(pid):
    """CPU time used so far by a process and everything below it (the source helper)."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def read_failing_for_good():
    """Every read at one place fails: the copy keeps trying, without limit, but after a few
    immediate tries it waits longer each time, up to about a second, so it costs next to no CPU
    and a line a second at most. SIGINT ends it at once."""
    watched = 6.0
    with ExitStack() as stack:
        fs, d = source_on_faultfs(stack, random_bytes(1 * MiB, seed=7))
        fs.set_rules(["read-error 65536 EIO *"])
        with running([fs.path("source.bin"), "target.bin"], cwd=d) as process:
            time.sleep(watched)
            cpu = cpu_seconds(process.pid)
            process.send_signal(signal.SIGINT)
            sent = time.monotonic()
            result = finish(process, sent, timeout=10)
            seconds = time.monotonic() - sent
        tries = result.text.count("Resume because IO at 64 kB)")
        print(f"    {tries} tries and {cpu:.2f} s of CPU in {watched:.0f} s; "
              f"ended {seconds:.3f} s after SIGINT")
        expect_equal(result.status, 255, "exit status after SIGINT")
        expect(seconds < 0.5, f"ended {seconds:.2f} s after SIGINT")
        expect(4 <= tries <= 20, f"{tries} tries in {watched:.0f} s")
        expect(cpu < 0.5, f"{cpu:.2f} s of CPU in {watched:.0f} s")


CASES = [
    ("a /proc file that reports no length", proc_file_without_length),
    ("a block device copies as a file does", block_device),
    ("a second run on one target", second_run_on_one_target),
    ("the source helper killed during the copy", helper_killed),
    ("the file-size limit", file_size_limit),
    ("a read that fails for good", read_failing_for_good),
]

if __name__ == "__main__":
    run_cases(CASES)
