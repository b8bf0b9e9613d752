#!/usr/bin/env python3
"""The manual page renders without warnings and its EXIT STATUS list says what trickle prints.

Lints the page as written and as the build fills it in (groff -ww and man --warnings, on a UTF-8
and on an ASCII device), then provokes a few run-time errors for real and checks that the page
lists each number with the German text the program showed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(os.environ["TRICKLE_MAN_SOURCE"])
BUILT = Path(os.environ["TRICKLE_MAN_BUILT"])
VERSION = os.environ["TRICKLE_VERSION"]
TRICKLE = os.environ["TRICKLE"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "NOTES", "SEE ALSO"]
ERROR_LINE = re.compile(r"^Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.$", re.M)
REPORT_LINE = re.compile(r"^Fehlerklartext: (.*)$", re.M)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def clean_env(locale):
    return {"PATH": os.environ["PATH"], "LC_ALL": locale, "MANWIDTH": "200"}


def man(page, locale):
    return subprocess.run(["man", "--warnings", "-l", str(page)], env=clean_env(locale),
                          capture_output=True, text=True, timeout=30)


def lint(page):
    groff = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True,
                           text=True, timeout=30)
    check(groff.returncode == 0 and not groff.stderr,
          f"groff -man -ww -z {page}: rc {groff.returncode}\n{groff.stderr}")
    for locale in ("C.UTF-8", "C"):
        rendered = man(page, locale)
        check(rendered.returncode == 0 and not rendered.stderr,
              f"man --warnings -l {page} (LC_ALL={locale}): rc {rendered.returncode}\n"
              f"{rendered.stderr}")


def run_error_cases(folder):
    """Runs trickle on each case (what, source, target); yields (what, completed run)."""
    source = folder / "source"
    source.write_bytes(b"x")
    longer_target = folder / "longer"
    longer_target.write_bytes(b"xy")
    cases = [
        ("missing source", folder / "absent", folder / "t1"),
        ("missing directory", folder / "no-such-dir" / "source", folder / "t2"),
        ("target is a directory", source, folder),
        ("target longer than source", source, longer_target),
    ]
    env = dict(os.environ, LC_ALL="C.UTF-8")
    for what, src, dst in cases:
        run = subprocess.run([TRICKLE, str(src), str(dst)], stdin=subprocess.DEVNULL,
                             capture_output=True, env=env, timeout=30)
        yield what, run


def main():
    for tool in ("man", "groff"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (Debian packages man-db, groff-base)")
            return 77
    for page in (SOURCE, BUILT):
        lint(page)

    built = BUILT.read_text(encoding="utf-8")
    title = next((line for line in built.splitlines() if line.startswith(".TH ")), "")
    check(f'"trickle {VERSION}"' in title, f"built page's .TH lacks the version: {title}")
    check("@" not in title, f"unfilled placeholder in the built page: {title}")

    page = man(BUILT, "C.UTF-8").stdout
    headings = [line for line in page.splitlines() if line and not line[0].isspace()]
    for section in SECTIONS:
        check(section in headings, f"section {section} missing")

    with tempfile.TemporaryDirectory() as tmp:
        for what, run in run_error_cases(Path(tmp)):
            output = run.stdout.decode("utf-8", "replace")
            number = ERROR_LINE.search(output)
            report = REPORT_LINE.search(output)
            if not (number and report):
                failures.append(f"{what}: no run-time error report (rc {run.returncode}):\n"
                                f"{output}{run.stderr.decode('utf-8', 'replace')}")
                continue
            code, text = int(number.group(1)), report.group(1).rstrip()
            check(run.returncode == code, f"{what}: exit {run.returncode}, reported {code}")
            entry = re.compile(rf"^\s+{code}\s+{re.escape(text)}\s*$", re.M)
            check(entry.search(page), f"{what}: EXIT STATUS has no entry '{code}  {text}'")
            print(f"{what}: {code} {text}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
