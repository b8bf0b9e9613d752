#!/usr/bin/env python3
"""`cmake --install` puts a working bin/trickle and the manual page under the prefix."""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CMAKE = os.environ["TRICKLE_CMAKE"]
BUILD_DIR = os.environ["TRICKLE_BUILD_DIR"]
BUILT_PAGE = Path(os.environ["TRICKLE_MAN_BUILT"])
VERSION = os.environ["TRICKLE_VERSION"]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def check_man_page(man1):
    compressed, plain = man1 / "trickle.1.gz", man1 / "trickle.1"
    if compressed.is_file():
        check(gzip.decompress(compressed.read_bytes()) == BUILT_PAGE.read_bytes(),
              "installed trickle.1.gz is not the built page")
        page = compressed
    elif plain.is_file():
        page = plain
    else:
        failures.append(f"no trickle.1(.gz) in {man1}")
        return
    if shutil.which("man"):
        rendered = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                                  text=True, timeout=30, env=dict(os.environ, MANWIDTH="80"))
        check(rendered.returncode == 0 and not rendered.stderr,
              f"installed page: man rc {rendered.returncode}\n{rendered.stderr}")


def check_program(binary):
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        failures.append(f"{binary} is missing or not executable")
        return
    run = subprocess.run([str(binary)], stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=30)
    lines = run.stdout.decode("utf-8", "replace").splitlines()
    check(run.returncode == 0, f"installed trickle without arguments exited {run.returncode}")
    check(len(lines) > 2 and lines[2] == "Usage: TRICKLE <FROM> <TO>",
          f"installed trickle printed no usage text:\n{run.stdout!r}")
    check(lines and lines[0].startswith("TRICKLE") and VERSION not in lines[0],
          f"banner should start with TRICKLE and not show the version: {lines[:1]}")


def main():
    prefix = Path(tempfile.mkdtemp(prefix="trickle-install-"))
    try:
        install = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", str(prefix)],
                                 capture_output=True, text=True, timeout=60)
        if install.returncode != 0:
            print(f"FAIL: cmake --install: rc {install.returncode}\n{install.stdout}"
                  f"{install.stderr}")
            return 1
        check_program(prefix / "bin" / "trickle")
        check_man_page(prefix / "share" / "man" / "man1")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
