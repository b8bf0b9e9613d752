"""What a real terminal shows: the usage text, the COPYING line, resume messages and the bar."""

import os

from common import (
    TRICKLE, expect, expect_equal, find_row, last_bar, random_bytes, run_cases,
    same_content, term, workdir, write_file,
)
from expected import USAGE

MiB = 1 << 20


def usage_case(args):
    def run():
        with workdir() as d, term.Terminal(80, 25) as t:
            t.start([TRICKLE, *args], cwd=d)
            status = t.wait_exit(10)
            rows, cursor = t.screen(), t.cursor()
            expect_equal(status, 0, "exit status", t)
            banner = rows[0]
            expect(banner.startswith("TRICKLE" + " " * 19) and banner[26] != " ",
                   f"banner: 'TRICKLE', 19 blanks, credit from column 27; got {banner!r}", t)
            expect_equal([r.rstrip() for r in rows[1:13]], [""] + USAGE, "rows 2 to 13", t)
            expect(all(not r.strip() for r in rows[13:]), "nothing below the usage text", t)
            expect_equal(cursor, (1, 14), "cursor", t)
            expect_equal(os.listdir(d), [], "files in the working directory")
    return run


def chunks(text, width):
    return [text[i:i + width] for i in range(0, len(text), width)] or [""]


def dots(number):
    return f"{number:,}".replace(",", ".")


def copy_case(size, have=None, width=80, names=("source.bin", "target.bin"), lines_before=0):
    """Copy `size` random bytes to a target already holding the first `have` of them (None:
    no target), and compare the final screen with what the copy must leave there."""
    source, target = names

    def run():
        with workdir() as d:
            data = random_bytes(size)
            write_file(os.path.join(d, source), data)
            if have is not None:
                write_file(os.path.join(d, target), data[:have])
            command = [TRICKLE, source, target]
            if lines_before:
                command = ["sh", "-c", f'seq {lines_before}; exec "$@"', "sh", *command]
            with term.Terminal(width, 25) as t:
                t.start(command, cwd=d)
                status = t.wait_exit(30)
                rows, cursor = t.screen(), t.cursor()
                expect_equal(status, 0, "exit status", t)
                check_copy_screen(t, rows, cursor, size, have or 0, names, lines_before)
            expect(same_content(os.path.join(d, target), os.path.join(d, source)),
                   "target differs from source")
    return run


def check_copy_screen(t, rows, cursor, size, have, names, lines_before):
    resume = f"Resuming at {dots(have // 1024)} kB" if have else ""
    if t.width >= 80:
        progress = [resume.ljust(51) + last_bar(size, have)]  # bar at column 52
    else:
        progress = chunks(resume + last_bar(size, have), t.width)  # at the cursor, wrapping
    copying = chunks(f"COPYING {names[0]} --> {names[1]}", t.width)
    expected = copying + progress
    first = find_row(rows, lambda r: r.startswith("COPYING "))
    expect(first is not None, "no COPYING line", t)
    if t.width >= 80:  # the banner takes one row
        used = lines_before + 2 + len(expected) + 1  # banner, empty line, ..., cursor row
        want = lines_before + 3 if used <= t.height else t.height - len(expected)
        expect_equal(first, want, "row of the COPYING line", t)
    last = first + len(expected) - 1
    got = [r.rstrip() for r in rows[first - 1:last]]
    expect_equal(got, [e.rstrip() for e in expected], f"rows {first} to {last}", t)
    expect_equal(rows[first - 2].strip(), "", f"row {first - 1} (empty line after the banner)", t)
    if t.width >= 80:
        expect(rows[first - 3].startswith("TRICKLE "), f"banner on row {first - 2}", t)
    if lines_before and first > 3:
        expect_equal(rows[first - 4].rstrip(), str(lines_before), f"row {first - 3}", t)
    # The bar puts the cursor back behind the message; the final line break goes to the next row.
    expect_equal(cursor, (1, first + len(copying) + 1), "cursor after the copy", t)
    expect(find_row(rows[first - 1 + len(expected):], lambda r: r.strip()) is None,
           "nothing below the progress row", t)


CASES = [
    ("usage without arguments", usage_case([])),
    ("usage with one argument", usage_case(["only-one.bin"])),
    ("fresh copy of 3 MiB", copy_case(3 * MiB)),
    ("fresh copy with a short last block", copy_case(3 * MiB + 12345)),
    ("empty source: full bar, 100", copy_case(0)),
    ("fewer than 20 blocks: bar as first drawn", copy_case(100000)),
    ("resume at 1 MiB", copy_case(3 * MiB, have=MiB)),
    ("resume after 1 byte shows 0 kB", copy_case(3 * MiB, have=1)),
    ("complete target", copy_case(3 * MiB, have=3 * MiB)),
    ("UTF-8 and blanks in names", copy_case(MiB, names=("quelle \u00fc.bin", "zi\u00dfel.bin"))),
    ("started mid-screen", copy_case(3 * MiB, lines_before=5)),
    ("started on the bottom row", copy_case(3 * MiB, lines_before=30)),
    ("40 columns: bar at the cursor", copy_case(3 * MiB, width=40,
                                                names=("a-source-with-a-long-name.bin", "t.bin"))),
    ("40 columns: resume, the bar wraps", copy_case(3 * MiB, have=MiB, width=40)),
]

if __name__ == "__main__":
    run_cases(CASES)
