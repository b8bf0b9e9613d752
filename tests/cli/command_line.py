"""The command line: usage text, the failures before the copy starts, permissions and paths.

Every case runs in a fresh folder with standard output a pipe and checks the whole output, the
exit status, and which files exist afterwards.
"""

import os
import socket

from pipe_run import (
    BLOCK, NOBODY, USAGE, bar_row, error_tail, expect, expect_equal, expect_error_in,
    expect_lines, expect_unchanged, head, need_unprivileged_user, random_bytes, run,
    run_cases, same_files, snapshot, workdir, write_file,
)

SOURCE = random_bytes(40000, seed=2)  # one full block and a short one: the bar stays at 0
FRESH_COPY_ROW = bar_row("", len(SOURCE), 0)


# -- fewer than two arguments -----------------------------------------------------------------


def usage_case(args, existing=()):
    """Banner, empty line, the eleven usage lines, exit 0, and no file touched: neither one
    named on the command line nor any other."""
    def check():
        with workdir() as d:
            for name in existing:
                write_file(os.path.join(d, name), b"keep me")
            before = snapshot(d)
            result = run(args, cwd=d)
            expect_equal(result.status, 0, "exit status")
            banner = result.lines[0] if result.lines else ""
            expect_lines(result, [banner, ""] + USAGE)
            expect_unchanged(before, d)
            expect_equal(result.text, "\n".join([banner, ""] + USAGE) + "\n", "exact bytes")
    return check


# -- failures before the copy -----------------------------------------------------------------

# (name, files to make, source, target, exit status, German explanation)
# A name ending in "/" is made as a folder, one ending in "|" as a FIFO and one ending in "=" as
# a socket (without the mark); "name->path" is a symbolic link; every other name is a file with
# SOURCE in it.
FAILURES = [
    ("missing source", ["other"], "absent.bin", "target.bin", 2, "Datei nicht gefunden"),
    ("missing source, target kept", ["target.bin"], "absent.bin", "target.bin", 2,
     "Datei nicht gefunden"),
    ("missing folder in the source path", [], "absent/source.bin", "target.bin", 3,
     "Pfad nicht gefunden"),
    ("missing folder in the target path", ["source.bin"], "source.bin", "absent/target.bin", 3,
     "Pfad nicht gefunden"),
    ("file in place of a folder of the target path", ["source.bin"], "source.bin",
     "source.bin/target.bin", 3, "Pfad nicht gefunden"),
    ("target is a folder", ["source.bin", "folder/"], "source.bin", "folder", 5,
     "Dateizugriff verweigert"),
    ("target is a folder, given with a slash", ["source.bin", "folder/"], "source.bin",
     "folder/", 5, "Dateizugriff verweigert"),
    ("source is a folder", ["folder/"], "folder", "target.bin", 5, "Dateizugriff verweigert"),
    # Without a length there is nothing to copy: /dev/zero used to be copied until the disk was
    # full, and the open of a FIFO waited for a writer.
    ("source is a character device", [], "/dev/zero", "target.bin", 5,
     "Dateizugriff verweigert"),
    ("source is a FIFO", ["pipe|"], "pipe", "target.bin", 5, "Dateizugriff verweigert"),
    ("source is a socket", ["socket="], "socket", "target.bin", 5, "Dateizugriff verweigert"),
    ("target is a link into a missing folder", ["source.bin", "target.bin->absent/target.bin"],
     "source.bin", "target.bin", 3, "Pfad nicht gefunden"),
]


def make(d, names):
    for name in names:
        if "->" in name:
            link, points_to = name.split("->")
            os.symlink(points_to, os.path.join(d, link))
        elif name.endswith("/"):
            os.makedirs(os.path.join(d, name))
        elif name.endswith("|"):
            os.mkfifo(os.path.join(d, name[:-1]))
        elif name.endswith("="):
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(os.path.join(d, name[:-1]))
        else:
            write_file(os.path.join(d, name), SOURCE)


def failure_case(names, source, target, code, explanation):
    """The run-time error report after the COPYING line, the exit status, nothing created or
    changed (a failing source is met before the target is looked at), and an error location
    that maps back into the measuring code."""
    def check():
        with workdir() as d:
            make(d, names)
            before = snapshot(d)
            result = run([source, target], cwd=d)
            expect_lines(result, head(result, source, target) + error_tail(code, explanation))
            expect_equal(result.status, code, "exit status")
            expect_unchanged(before, d)
            expect_error_in(result, "measuring.cc")
    return check


# -- permissions (as an unprivileged user: root ignores permission bits) ----------------------


def read_only_target():
    """A target without write permission cannot be opened for writing: 5, and it keeps its
    bytes, its mode and its time."""
    need_unprivileged_user()
    with workdir() as d:
        write_file(os.path.join(d, "source.bin"), SOURCE, 0o644)
        target = os.path.join(d, "target.bin")
        write_file(target, SOURCE[:1000], 0o444)
        os.chown(target, NOBODY, NOBODY)
        before = snapshot(d)
        result = run(["source.bin", "target.bin"], cwd=d, nobody=True)
        expect_lines(result, head(result, "source.bin", "target.bin")
                     + error_tail(5, "Dateizugriff verweigert"))
        expect_equal(result.status, 5, "exit status")
        expect_unchanged(before, d)
        expect_error_in(result, "measuring.cc")


def target_in_read_only_folder():
    """An absent target in a folder the user may not write to cannot be created: 5."""
    need_unprivileged_user()
    with workdir() as d:
        write_file(os.path.join(d, "source.bin"), SOURCE, 0o644)
        before = snapshot(d)
        result = run(["source.bin", "target.bin"], cwd=d, nobody=True)
        expect_lines(result, head(result, "source.bin", "target.bin")
                     + error_tail(5, "Dateizugriff verweigert"))
        expect_unchanged(before, d)


def read_only_source():
    """A source the user may only read is copied: reading is all a copy needs."""
    need_unprivileged_user()
    with workdir() as d:
        os.chown(d, NOBODY, NOBODY)
        source = os.path.join(d, "source.bin")
        write_file(source, SOURCE, 0o444)
        os.chown(source, NOBODY, NOBODY)
        result = run(["source.bin", "target.bin"], cwd=d, nobody=True)
        expect_lines(result, head(result, "source.bin", "target.bin") + [FRESH_COPY_ROW])
        expect_equal(result.status, 0, "exit status")
        expect(same_files(source, os.path.join(d, "target.bin")), "target differs from source")
        expect_equal(os.stat(source).st_mode & 0o777, 0o444, "source mode")


# -- paths ------------------------------------------------------------------------------------


def nested(root, length, leaf):
    """A path under root, at least `length` characters long, of folders 40 characters long."""
    parts = []
    while len(os.path.join(root, *parts, leaf)) < length:
        parts.append(f"{len(parts):02d}-" + "f" * 37)
    os.makedirs(os.path.join(root, *parts), exist_ok=True)
    return os.path.join(root, *parts, leaf)


def copy_case(make_paths, extra_args=()):
    """make_paths(folder) gives the source and target as typed; the copy must be byte for byte,
    the COPYING line must show both exactly as typed, and extra arguments change nothing."""
    def check():
        with workdir() as d:
            source, target = make_paths(d)
            write_file(os.path.join(d, source), SOURCE)
            before = snapshot(d)
            result = run([source, target, *extra_args], cwd=d)
            expect_lines(result, head(result, source, target) + [FRESH_COPY_ROW])
            expect_equal(result.status, 0, "exit status")
            expect(same_files(os.path.join(d, source), os.path.join(d, target)),
                   "target differs from source")
            after = snapshot(d)
            made = sorted(set(after) - set(before))
            expect_equal(made, [os.path.relpath(os.path.join(d, target), d)], "files made")
            files = {name: entry for name, entry in before.items() if entry[4] is not None}
            expect_equal({name: after[name] for name in files}, files, "files that were there")
    return check


def paths_over_79(d):
    return nested(d, 100, "source.bin")[len(d) + 1:], nested(d, 90, "target.bin")[len(d) + 1:]


def paths_over_255(d):
    # Absolute, so the COPYING line wraps over the 255-column rows.
    return nested(d, 300, "source.bin"), nested(d, 270, "target.bin")


def blanks_and_utf8(d):
    folder = "Ordner mit  Leerzeichen/Übersicht äöüß 日本語"
    os.makedirs(os.path.join(d, folder))
    return f"{folder}/quelle ✓ .bin", "Ziel ★ ünd €.bin"


def shell_characters(d):
    os.makedirs(os.path.join(d, "a*b?c"))
    return "a*b?c/quote'd \"x\" $HOME.bin", "-target [1] ;&.bin"


def plain_names(d):
    return "source.bin", "target.bin"


CASES = [
    ("usage without arguments", usage_case([])),
    ("usage with one argument naming no file", usage_case(["absent.bin"])),
    ("usage with one argument naming a file", usage_case(["source.bin"], ["source.bin"])),
    ("usage with one empty argument", usage_case([""])),
    *[(name, failure_case(*rest)) for name, *rest in FAILURES],
    ("read-only target", read_only_target),
    ("target in a read-only folder", target_in_read_only_folder),
    ("read-only source", read_only_source),
    ("paths longer than 79 characters", copy_case(paths_over_79)),
    ("paths longer than 255 characters", copy_case(paths_over_255)),
    ("blanks and UTF-8 in paths", copy_case(blanks_and_utf8)),
    ("wildcards, quotes and a leading dash in paths", copy_case(shell_characters)),
    ("arguments past the second are ignored",
     copy_case(plain_names, ["third.bin", "--help", str(BLOCK)])),
]

if __name__ == "__main__":
    run_cases(CASES)
