"""Keys in a real terminal: Ctrl-C (also while the file system holds a read), Esc at a 20-block
update, arrow keys, keys typed ahead."""

import contextlib
import os
import time

from common import (
    BLOCK, RUNTIME_ERROR_RE, TRICKLE, UPDATE_BYTES, Skip, bar_row, big_sparse_source, expect,
    expect_equal, is_prefix, random_bytes, run_cases, same_content, term, workdir, write_file,
)
from faultfs import FaultFs

MiB = 1 << 20
# A busy copy must never fill the disk, whatever the program does with the keys.
TARGET_CAP = 2 << 30


@contextlib.contextmanager
def busy_copy():
    """A copy of a large, mostly sparse source, running, with its first bar on the screen."""
    with workdir() as d, term.Terminal(80, 25) as t:
        source, target = os.path.join(d, "big.bin"), os.path.join(d, "copy.bin")
        big_sparse_source(source)
        t.start([TRICKLE, "big.bin", "copy.bin"], cwd=d)
        t.wait_for(lambda rows: bar_row(rows) is not None, timeout=10)
        yield t, source, target


def target_size(target):
    try:
        return os.path.getsize(target)
    except FileNotFoundError:
        return 0


def wait_exit_capped(t, target, timeout=15):
    """Exit status of the program; fails early when it keeps copying past TARGET_CAP."""
    deadline = time.monotonic() + timeout
    while not t.exited():
        expect(target_size(target) < TARGET_CAP, "the program did not stop: target passed 2 GiB", t)
        expect(time.monotonic() < deadline, f"the program did not stop within {timeout}s", t)
        time.sleep(0.01)
    return t.wait_exit(5)


def expect_terminal_restored(t):
    before, after = t.stty()
    expect(before is not None and before == after,
           f"terminal settings after the run differ:\n before {before}\n after  {after}", t)


def expect_prefix_of_whole_updates(target, source, t):
    size = target_size(target)
    expect(size > 0 and size % UPDATE_BYTES == 0,
           f"target holds {size} bytes, not a positive multiple of {UPDATE_BYTES}", t)
    expect(is_prefix(target, source), "target is not a prefix of the source", t)


def ctrl_c_while_busy():
    with busy_copy() as (t, source, target):
        t.send_keys("C-c")
        status = wait_exit_capped(t, target)
        rows, cursor = t.screen(), t.cursor()
        expect_equal(status, 255, "exit status after Ctrl-C", t)
        row = bar_row(rows)
        # "^C" and a line break go where the cursor stands when the break is noticed: mostly
        # right after the bar's write, before the bar puts the cursor back ("^" in column 80,
        # "C" wrapped to the next row); or, when the signal interrupts the keyboard poll that
        # precedes the bar, at column 1 of the bar's row, where the last bar left the cursor.
        behind_bar = rows[row - 1][79] == "^" and rows[row].rstrip() == "C"
        at_row_start = rows[row - 1].startswith("^C ")
        expect(behind_bar or at_row_start, f"no ^C behind the bar or at the start of row {row}", t)
        expect_equal(cursor, (1, row + (2 if behind_bar else 1)), "cursor after ^C", t)
        expect(not any(RUNTIME_ERROR_RE.search(r) for r in rows), "a Runtime error line", t)
        expect_terminal_restored(t)
        size = target_size(target)
        expect(size % BLOCK == 0 and is_prefix(target, source),
               f"target ({size} bytes) is not a whole-block prefix of the source", t)


def ctrl_c_while_a_read_is_held():
    """The file system holds a read (a server that stopped answering): Ctrl-C ends the program
    at once, not when the read comes back."""
    ok, reason = FaultFs.available()
    if not ok:
        raise Skip(reason)
    with workdir() as d:
        backing = os.path.join(d, "share")
        os.mkdir(backing)
        source = os.path.join(backing, "source.bin")
        write_file(source, random_bytes(4 * MiB))
        target = os.path.join(d, "target.bin")
        with FaultFs(backing) as fs, term.Terminal(80, 25) as t:
            fs.set_rules([f"hang-read {2 * MiB}"])
            t.start([TRICKLE, fs.path("source.bin"), target], cwd=d)
            fs.wait_for_hang()
            time.sleep(0.2)
            pressed = time.monotonic()
            t.send_keys("C-c")
            status = t.wait_exit(timeout=10)
            seconds = time.monotonic() - pressed
            rows, cursor = t.screen(), t.cursor()
            expect_equal(status, 255, "exit status after Ctrl-C", t)
            expect(seconds <= 0.5, f"the program ended {seconds:.2f} s after Ctrl-C", t)
            # The read is held after a bar put the cursor back to column 1 of its row.
            row = bar_row(rows)
            expect(rows[row - 1].startswith("^C "), f"no ^C at the start of row {row}", t)
            expect_equal(cursor, (1, row + 1), "cursor after ^C", t)
            expect_terminal_restored(t)
            expect(is_prefix(target, source), "target is not a prefix of the source", t)


def esc_while_busy():
    with busy_copy() as (t, source, target):
        t.send_keys("Escape")
        status = wait_exit_capped(t, target)
        rows, cursor = t.screen(), t.cursor()
        expect_equal(status, 0, "exit status after Esc", t)
        # No line break: the cursor stays on the bar's row, where the bar put it back.
        expect_equal(cursor, (1, bar_row(rows)), "cursor after Esc", t)
        expect(not any("^C" in r for r in rows), "^C on the screen", t)
        expect_terminal_restored(t)
        expect_prefix_of_whole_updates(target, source, t)


def arrow_key_does_not_end():
    with busy_copy() as (t, source, target):
        start = target_size(target)
        t.send_keys("Up")
        # Four more updates: enough for both halves of the key (character 0, then its scan
        # code) to be taken, one per update.
        deadline = time.monotonic() + 10
        while target_size(target) < start + 4 * UPDATE_BYTES and time.monotonic() < deadline:
            expect(not t.exited(), "the Up key ended the program", t)
            time.sleep(0.005)
        expect(not t.exited(), "the Up key ended the program", t)
        t.send_keys("Escape")
        expect_equal(wait_exit_capped(t, target), 0, "exit status after Up and Esc", t)
        expect_terminal_restored(t)
        expect_prefix_of_whole_updates(target, source, t)


def typed_ahead(keys, size, updates):
    """Keys typed before the program starts wait in the terminal and are taken one per
    20-block update; Esc ends the copy after `updates` updates (None: it completes)."""
    def run():
        with workdir() as d, term.Terminal(80, 25) as t:
            source, target = os.path.join(d, "s.bin"), os.path.join(d, "t.bin")
            write_file(source, random_bytes(size))
            t.start([TRICKLE, "s.bin", "t.bin"], cwd=d, type_ahead=keys)
            status = t.wait_exit(30)
            rows, cursor = t.screen(), t.cursor()
            expect_equal(status, 0, "exit status", t)
            expect_terminal_restored(t)
            row = bar_row(rows)
            expect(row is not None, "no bar on the screen", t)
            if updates is None:
                expect(same_content(target, source), "target differs from the source", t)
                expect_equal(cursor, (1, row + 1), "cursor after the copy", t)
            else:
                expect_equal(target_size(target), updates * UPDATE_BYTES, "target size", t)
                expect(is_prefix(target, source), "target is not a prefix of the source", t)
                expect_equal(cursor, (1, row), "cursor after Esc", t)
    return run


ESC, UP, X = "Escape", "Up", ("text", "x")
CASES = [
    ("Ctrl-C while copying", ctrl_c_while_busy),
    ("Ctrl-C while the file system holds a read", ctrl_c_while_a_read_is_held),
    ("Esc while copying", esc_while_busy),
    ("an arrow key does not end the copy", arrow_key_does_not_end),
    ("Esc typed ahead: first update", typed_ahead([ESC], 3 * MiB, 1)),
    ("x, Esc typed ahead: second update", typed_ahead([X, ESC], 3 * MiB, 2)),
    ("Up, Esc typed ahead: Up counts as two keys", typed_ahead([UP, ESC], 3 * MiB, 3)),
    ("Up typed ahead alone", typed_ahead([UP], 3 * MiB, None)),
    ("Esc typed ahead, fewer than 20 blocks", typed_ahead([ESC], 100000, None)),
]

if __name__ == "__main__":
    run_cases(CASES)
