#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian (no error), installs it into an empty
# root, runs a program and the Python package from there, removes it and checks that nothing
# of it is left.
# usage: deb_test.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
BUILD=$1 SRC=$2 PY=$3
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(bash "$SRC/packaging/make_deb.sh" "$BUILD" "$T")
echo "package: $(du -h "$deb" | cut -f1) ($(dpkg-deb -f "$deb" Installed-Size) KiB installed)"
depends=$(dpkg-deb -f "$deb" Depends) recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
# The names of a relation field, without versions or alternatives' order.
names() { tr ',|' '\n\n' <<<"$1" | sed 's/(.*//; s/ //g' | sed '/^$/d' | sort -u; }
# The S3 client opens libcurl at run time, so no linker record names it.
for p in libcurl4 python3 binutils rustfilt; do
  names "$depends" | grep -qx "$p" || fail "the package does not depend on $p"
done
# Only frostel needs llvm-16 and only S3 directory transfers need awscli: recommended, never
# required (together they would pull in over 300 MB).
for p in llvm-16 awscli python3-pandas python3-networkx; do
  names "$recommends" | grep -qx "$p" || fail "the package does not recommend $p"
  if names "$depends" | grep -qx "$p"; then fail "the package depends on $p"; fi
done

# lintian: errors fail; its warnings are printed for the reader.
# Its Perl modules leave a database file in TMPDIR; keep it in ours.
TMPDIR="$T" lintian --tag-display-limit 0 "$deb" >"$T/lintian" 2>&1 || true
cat "$T/lintian"
if grep -q '^E:' "$T/lintian"; then fail "lintian reports errors"; fi

# Private libraries only, no maintainer scripts (so no ldconfig), stripped objects.
contents=$(dpkg-deb -c "$deb")
grep -q ' \./usr/lib/pellam/libpellam_vorrel\.so$' <<<"$contents" || fail "libraries not under /usr/lib/pellam"
if grep -E ' \./usr/lib/[^/]+\.so' <<<"$contents"; then fail "a library in the public /usr/lib"; fi
dpkg-deb -e "$deb" "$T/control"
for s in preinst postinst prerm postrm triggers; do [ ! -e "$T/control/$s" ] || fail "the package has a $s"; done
dpkg-deb -x "$deb" "$T/x"
file "$T/x/usr/lib/pellam/libpellam_vorrel.so" | grep -q ', stripped' || fail "libraries keep their debug info"
for f in copyright changelog.gz; do [ -f "$T/x/usr/share/doc/pellam/$f" ] || fail "no usr/share/doc/pellam/$f"; done

# Install into an empty root (its dependencies are the host's), run, remove.
R=$T/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers" "$R/var/log"
touch "$R/var/lib/dpkg/status"
dpkg --root="$R" --log=/dev/null --force-depends --force-script-chrootless -i "$deb" >"$T/dpkg.log" 2>&1 ||
  { cat "$T/dpkg.log" >&2; fail "dpkg -i failed"; }
unset LD_LIBRARY_PATH PYTHONPATH
"$R/usr/bin/vorrel" -e "$SRC/tests/fixtures/cortexm/app.elf" --elfinfo "$T/info.csv" >"$T/run.log" 2>&1 ||
  { cat "$T/run.log" >&2; fail "the installed vorrel failed"; }
[ -s "$T/info.csv" ] || fail "the installed vorrel wrote no elfinfo file"
PYTHONPATH=$R/usr/lib/python3/dist-packages "$PY" -c '
import sys
from pellam.service.vorrel import vorrel
assert vorrel.__file__.startswith(sys.argv[1]), vorrel.__file__
' "$R/usr" || fail "the installed package does not import"
dpkg --root="$R" --log=/dev/null --force-depends --force-script-chrootless -P pellam >"$T/dpkg.log" 2>&1 ||
  { cat "$T/dpkg.log" >&2; fail "dpkg -P failed"; }
left=$(find "$R" -path "$R/var" -prune -o -mindepth 1 -print | while read -r p; do
  [ -d "$p" ] && [ -z "$(ls -A "$p")" ] && continue; echo "$p"; done)
[ -z "$left" ] || fail "left after removal: $left"
echo "deb package: built, lintian clean of errors, installed, ran, removed"
