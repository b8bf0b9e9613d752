#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, installs it with dpkg, runs the
# installed program, removes the package and checks that nothing of it is left behind. Also shows
# that it is refused cleanly beside another package's /usr/bin/trickle (Debian's bandwidth shaper
# of that name), played by a stand-in built here.
# Usage: .ci/package-test.sh BUILD_DIR     (needs root, cpack and dpkg)
set -euo pipefail

build_dir=$(realpath "${1:?usage: $0 BUILD_DIR}")
[[ $(id -u) -eq 0 ]] || { echo "package-test: dpkg -i needs root" >&2; exit 1; }

work=$(mktemp -d)
installed=no
stand_in_installed=no
cleanup() {
  if [[ $installed == yes ]]; then dpkg -r trickle-copy >/dev/null 2>&1 || true; fi
  if [[ $stand_in_installed == yes ]]; then dpkg -r trickle >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "package-test: $*" >&2; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/trickle-copy_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one trickle-copy_*.deb in $work"
deb=${debs[0]}
echo "package-test: built $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Section Depends Conflicts
[[ $(dpkg-deb --field "$deb" Package) == trickle-copy ]] || fail "the package is not trickle-copy"
[[ $(dpkg-deb --field "$deb" Conflicts) == trickle ]] || fail "no conflict with trickle declared"

# The package's own files, checked in the archive: a dpkg configured to leave out manual pages
# (path-exclude, as in minimal images) would not put the page on disk.
dpkg-deb -x "$deb" "$work/root"
for path in usr/bin/trickle usr/share/man/man1/trickle.1.gz; do
  [[ -f $work/root/$path ]] || fail "the package lacks /$path"
done
man_warnings=$(man --warnings -l "$work/root/usr/share/man/man1/trickle.1.gz" 2>&1 >/dev/null)
[[ -z $man_warnings ]] || fail "manual page warnings: $man_warnings"

# Beside another package that owns /usr/bin/trickle, dpkg refuses the installation and leaves the
# other package's command alone. Skipped where a real package of that name is installed: this test
# must not touch it.
if dpkg-query --show --showformat='${db:Status-Status}' trickle 2>/dev/null | grep -qx installed; then
  echo "package-test: a package named trickle is installed here: conflict check skipped"
else
  mkdir -p "$work/stand-in/DEBIAN" "$work/stand-in/usr/bin"
  printf '#!/bin/sh\necho stand-in\n' >"$work/stand-in/usr/bin/trickle"
  chmod 755 "$work/stand-in/usr/bin/trickle"
  cat >"$work/stand-in/DEBIAN/control" <<'CONTROL'
Package: trickle
Version: 0.0-stand-in
Architecture: all
Maintainer: package test <test@localhost>
Description: stand-in for an unrelated package that owns /usr/bin/trickle
CONTROL
  dpkg-deb --root-owner-group --build "$work/stand-in" "$work/stand-in.deb" >/dev/null
  stand_in_installed=yes
  dpkg -i "$work/stand-in.deb" >/dev/null
  if dpkg -i "$deb" >"$work/refused.log" 2>&1; then
    installed=yes
    fail "the package was installed beside another /usr/bin/trickle"
  fi
  grep -q "conflicts with trickle" "$work/refused.log" ||
    fail "dpkg refused the package, but not for the conflict: $(cat "$work/refused.log")"
  [[ $(/usr/bin/trickle) == stand-in ]] || fail "the other package's /usr/bin/trickle was replaced"
  status_line=$(dpkg-query --show --showformat='${db:Status-Status}' trickle-copy 2>/dev/null || true)
  [[ $status_line != installed ]] || fail "dpkg lists trickle-copy as installed after refusing it"
  dpkg -r trickle >/dev/null
  stand_in_installed=no
  echo "package-test: refused beside another /usr/bin/trickle, as declared"
fi

installed=yes
dpkg -i "$deb" >/dev/null
[[ $(command -v trickle) == /usr/bin/trickle ]] || fail "trickle is not /usr/bin/trickle"

# Without arguments: the banner, an empty line and the usage text, exit status 0.
set +e
output=$(trickle </dev/null)
status=$?
set -e
[[ $status -eq 0 ]] || fail "trickle without arguments exited $status"
expected_usage='Usage: TRICKLE <FROM> <TO>

TO should be on a lokal drive, FROM on a netdrive
Otherwise functionality is NOT given!


TRICKLE is written to get a file over a poor Network-Connection
It features automaric continue and append if the connection breaks

It is NOT ment to be user in the Internet. Better tools for this purpose exist!'
usage=$(printf '%s\n' "$output" | tail -n +3)
[[ $usage == "$expected_usage" ]] || fail "unexpected usage text:
$output"
banner=$(printf '%s\n' "$output" | head -n 1)
version=$(dpkg-deb --field "$deb" Version)
[[ $banner == TRICKLE* && $banner != *"$version"* ]] ||
  fail "banner should start with TRICKLE and not show the version: $banner"

dpkg -r trickle-copy >/dev/null
installed=no
for path in /usr/bin/trickle /usr/share/man/man1/trickle.1.gz; do
  [[ ! -e $path ]] || fail "$path is still there after dpkg -r"
done
status_line=$(dpkg-query --show --showformat='${db:Status-Status}' trickle-copy 2>/dev/null || true)
[[ $status_line != installed ]] || fail "dpkg still lists trickle-copy as installed"
echo "package-test: install, run and removal passed"
