"""Run-time errors in a real terminal: the German explanation (umlauts included) and the
run time's own line, on the rows below the COPYING line or the bar."""

import contextlib
import os
import shutil
import subprocess

from common import (
    RUNTIME_ERROR_RE, TRICKLE, Skip, bar_row, expect, expect_equal, is_prefix, random_bytes,
    run_cases, term, workdir, write_file,
)

MiB = 1 << 20
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def need_root(what):
    if os.geteuid() != 0:
        raise Skip(f"{what} needs root")


@contextlib.contextmanager
def tmpfs(path, options):
    need_root("mounting a tmpfs")
    os.mkdir(path)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                             capture_output=True, text=True, timeout=10)
    if mounted.returncode != 0:
        raise Skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        if subprocess.run(["umount", path], capture_output=True, timeout=10).returncode != 0:
            subprocess.run(["umount", "-l", path], capture_output=True, timeout=10)


# Each setup prepares the working directory d and yields (command prefix, target path).


@contextlib.contextmanager
def missing_source(d):
    yield [], "t.bin"


@contextlib.contextmanager
def missing_target_directory(d):
    write_file(os.path.join(d, "s.bin"), random_bytes(1000))
    yield [], "no-such-dir/t.bin"


@contextlib.contextmanager
def unwritable_directory(d):
    """The target would be created in a directory an unprivileged user cannot write."""
    need_root("running as another user")
    write_file(os.path.join(d, "s.bin"), random_bytes(1000))
    os.chmod(d, 0o755)
    os.chmod(os.path.join(d, "s.bin"), 0o644)
    # A copy of the program, since the build tree may not be open to that user.
    shutil.copy(TRICKLE, os.path.join(d, "trickle"))
    yield NOBODY, "t.bin"


@contextlib.contextmanager
def full_disk(d):
    write_file(os.path.join(d, "s.bin"), random_bytes(3 * MiB))
    with tmpfs(os.path.join(d, "small"), "size=1m"):
        yield [], "small/t.bin"


@contextlib.contextmanager
def read_only_disk(d):
    write_file(os.path.join(d, "s.bin"), random_bytes(1000))
    with tmpfs(os.path.join(d, "ro"), "ro,size=1m"):
        yield [], "ro/t.bin"


def error_case(setup, code, text, after_bar=False, target_created=False):
    """The program must end with run-time error `code`: below the COPYING line (or the bar,
    when the failure comes while copying) an empty line or the bar's row is ended, then
    "Fehlerklartext: " with `text`, then the Runtime error line."""
    def run():
        with workdir() as d, setup(d) as (prefix, target):
            program = "./trickle" if prefix else TRICKLE
            with term.Terminal(80, 25) as t:
                t.start(prefix + [program, "s.bin", target], cwd=d)
                status = t.wait_exit(30)
                rows, cursor = t.screen(), t.cursor()
                expect_equal(status, code, "exit status", t)
                expect_equal(rows[2].rstrip(), f"COPYING s.bin --> {target}", "row 3", t)
                if after_bar:
                    expect_equal(bar_row(rows), 4, "row of the bar", t)
                else:
                    expect_equal(rows[3].strip(), "", "row 4 (the ended COPYING line)", t)
                expect_equal(rows[4].rstrip(), "Fehlerklartext: " + text, "row 5", t)
                match = RUNTIME_ERROR_RE.fullmatch(rows[5].rstrip())
                expect(match is not None and match.group(1) == f"{code:03d}",
                       f"row 6 is not the Runtime error {code:03d} line", t)
                expect_equal(cursor, (1, 7), "cursor", t)
            path = os.path.join(d, target)
            if target_created:
                expect(is_prefix(path, os.path.join(d, "s.bin")), "target is not a prefix")
            else:
                expect(not os.path.exists(path), f"{target} was created")
    return run


CASES = [
    ("missing source", error_case(missing_source, 2, "Datei nicht gefunden")),
    ("missing target directory", error_case(missing_target_directory, 3, "Pfad nicht gefunden")),
    ("unwritable target directory",
     error_case(unwritable_directory, 5, "Dateizugriff verweigert")),
    ("disk full while copying", error_case(full_disk, 101, "Schreibfehler auf Datentr\u00e4ger",
                                           after_bar=True, target_created=True)),
    ("read-only disk", error_case(read_only_disk, 150, "Schreibgesch\u00fctztes Laufwerk")),
]

if __name__ == "__main__":
    run_cases(CASES)
