"""Helpers shared by the reliability scripts: the program, source files, prefix checks and the
figures line each script prints at the end."""

import os
import random
import re
import subprocess
import sys
import threading
import time

# The shared helpers (sshfs, faultfs, term) live in tests/lib, next to this folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
if "TRICKLE_TESTS_LIB" in os.environ:
    sys.path.insert(0, os.environ["TRICKLE_TESTS_LIB"])

TRICKLE = os.environ.get("TRICKLE", "trickle")
BLOCK = 32 * 1024
MIB = 1024 * 1024
RESUME = re.compile(r"Resume because IO at ([\d.]+) kB\)")
RUNTIME_ERROR = re.compile(r"Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.")


def skip(reason):
    print(f"SKIP: {reason}")
    raise SystemExit(77)


def need_root():
    if os.geteuid() != 0:
        skip("needs root")


def random_bytes(size):
    return os.urandom(size)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def check_prefix(target_path, source, what=""):
    """Fail unless the target holds a prefix of source (a missing target is an empty one);
    returns the target's length."""
    if not os.path.exists(target_path):
        return 0
    length = os.path.getsize(target_path)
    if length > len(source):
        raise AssertionError(f"{what}target has {length} bytes, source only {len(source)}")
    step = 8 * MIB
    with open(target_path, "rb") as f:
        for at in range(0, length, step):
            data = f.read(step)
            expected = source[at:at + len(data)]
            if data != expected:
                bad = at + next(i for i in range(len(data)) if data[i] != expected[i])
                raise AssertionError(f"{what}target differs from source at byte {bad} "
                                     f"(target length {length})")
    return length


def check_identical(target_path, source, what=""):
    length = check_prefix(target_path, source, what)
    if length != len(source):
        raise AssertionError(f"{what}target has {length} of {len(source)} bytes")


class Run:
    """One finished run of the program: exit status, output text, wall time."""

    def __init__(self, status, output, seconds):
        self.status = status
        self.output = output
        self.seconds = seconds
        self.ended = time.monotonic()

    @property
    def resumes(self):
        return len(RESUME.findall(self.output))

    @property
    def runtime_error(self):
        m = RUNTIME_ERROR.search(self.output)
        return int(m.group(1)) if m else None

    def german_lines(self):
        return [line for line in self.output.splitlines()
                if line.startswith("Fehlerklartext: ")]

    def tail(self, lines=15):
        return "\n".join(self.output.splitlines()[-lines:])


def start(source, target):
    """Start the program with stdout and stderr on one pipe."""
    return subprocess.Popen([TRICKLE, source, target], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


_deadline = None


def set_budget(seconds):
    """Give the whole script this much time: waits for the program are cut short so that the
    script fails, and cleans up, before CTest's timeout kills it."""
    global _deadline
    _deadline = time.monotonic() + seconds


def clip(timeout):
    """timeout, or less when the script's budget runs out sooner."""
    if _deadline is None:
        return timeout
    left = _deadline - time.monotonic()
    if left <= 0:
        raise AssertionError("out of time for this script")
    return min(timeout, left)


def finish(proc, started, timeout):
    timeout = clip(timeout)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise AssertionError(f"the program was still running after {timeout} s; last output:\n"
                             + out.decode("utf-8", "replace")[-2000:])
    return Run(proc.returncode, out.decode("utf-8", "replace"), time.monotonic() - started)


def run(source, target, timeout):
    started = time.monotonic()
    return finish(start(source, target), started, timeout)


def spread_marks(count, size):
    """One mark at random in each of count equal stretches of a copy of `size` bytes (from 5 %
    to 90 % of it), so that breaks that must each wait for the copy to get under way again
    cannot be pushed past its end."""
    stretch = 0.85 * size / count
    return [0.05 * size + (i + random.uniform(0.2, 0.8)) * stretch for i in range(count)]


class LinkBreaker(threading.Thread):
    """Breaks the link whenever the target has grown past the next mark of `plan` (a list of
    (target length, event)), so each break hits a copy in progress. Each break also waits for
    the target to grow `allowance` bytes past where the one before left it: the program reads
    ahead of what it has written, and the copy must be under way again on the new connection.
    break_link(event) says what an event does."""

    def __init__(self, mount, target, plan, allowance):
        super().__init__(daemon=True)
        self.mount, self.target, self.plan, self.allowance = mount, target, plan, allowance
        self.done = []  # (event, target length) as each break was made
        self.refusals = []  # (start, end) on the monotonic clock
        self.stop = threading.Event()
        self.error = None

    def break_link(self, event):
        raise NotImplementedError

    def refuse(self, seconds):
        """Refuses the link for `seconds` and notes when."""
        began = time.monotonic()
        self.mount.refuse(seconds)
        self.refusals.append((began, time.monotonic()))

    def target_size(self):
        try:
            return os.path.getsize(self.target)
        except FileNotFoundError:
            return 0

    def run(self):
        try:
            under_way = 0
            for mark, event in self.plan:
                while self.target_size() < max(mark, under_way):
                    if self.stop.wait(0.005):
                        return
                self.break_link(event)
                self.done.append((event, self.target_size()))
                under_way = self.target_size() + self.allowance
        except Exception as error:  # reported by the main thread
            self.error = error

    def finished(self):
        return len(self.done) == len(self.plan)


def rerun_until_complete(src, target, source, breaker, max_runs, run_timeout, pause):
    """Runs the same command again and again, as a user's script would, while `breaker` breaks
    the link, until a run ends with 0; every run must leave a prefix of source and the last an
    identical copy, after every break of the plan. Returns the runs."""
    breaker.start()
    runs = []
    try:
        while len(runs) < max_runs:
            r = run(src, target, run_timeout)
            runs.append(r)
            length = check_prefix(target, source, f"after run {len(runs)}: ")
            print(f"run {len(runs)}: status {r.status}, {r.resumes} resumes, "
                  f"target {length} bytes, {r.seconds:.1f} s", flush=True)
            if r.status == 0:
                check_identical(target, source, f"run {len(runs)} ended with 0 but ")
                if breaker.finished():
                    break
                if breaker.error:
                    raise breaker.error
                # The copy outran the plan; the remaining breaks cannot be shown.
                raise AssertionError(f"copy finished after {len(breaker.done)} of "
                                     f"{len(breaker.plan)} breaks: {breaker.done}")
            time.sleep(pause)
    finally:
        breaker.stop.set()
        breaker.join(timeout=15)
    if breaker.error:
        raise breaker.error
    if runs[-1].status != 0:
        raise AssertionError(f"still not complete after {len(runs)} runs; last output:\n"
                             + runs[-1].tail())
    return runs


def check_failed_runs(runs, ended_by_refusal, what_else):
    """Every run that failed ended with its run-time error and one German line, while the link
    was refused (`ended_by_refusal(run)`), not by `what_else`; and at least one did. Returns
    them."""
    failed = [r for r in runs if r.status != 0]
    for r in failed:
        german = r.german_lines()
        if r.runtime_error != r.status or len(german) != 1:
            raise AssertionError(f"a run ended with {r.status} without its run-time error "
                                 f"and German line:\n{r.tail()}")
        if not ended_by_refusal(r):
            raise AssertionError(f"a run ended with {r.status} outside the refusals: "
                                 f"{what_else} was not survived:\n{r.tail()}")
    if not failed:
        raise AssertionError("no run ended with a run-time error although the link was "
                             "refused for seconds")
    print("run-time errors seen:", sorted({(r.status, r.german_lines()[0]) for r in failed}))
    return failed


def figures(name, **values):
    """The line the report is made from."""
    print(f"FIGURES {name}: " + ", ".join(f"{k}={v}" for k, v in values.items()), flush=True)


def main(test, budget):
    """Run test() within budget seconds; an AssertionError becomes a failure message and
    exit 1."""
    set_budget(budget)
    try:
        test()
    except AssertionError as error:
        print(f"FAIL: {error}", flush=True)
        raise SystemExit(1)
