#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree elsewhere, and checks that
# nothing in it still points into the build tree or the first prefix: every RUNPATH is
# $ORIGIN-relative, a program runs on a fixture, and the package imports and runs a program.
# usage: install_test.sh BUILD_DIR SOURCE_DIR PYTHON_INSTALL_DIR PYTHON
set -euo pipefail
BUILD=$1 SRC=$2 PYDIR=$3 PY=$4
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$T/first" >/dev/null
mv "$T/first" "$T/moved"
P=$T/moved
unset LD_LIBRARY_PATH PYTHONPATH

# Every ELF object of the tree: RUNPATH only relative to $ORIGIN, and every library of the
# project resolved inside the moved tree.
n=0
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | tail -c 3)" = "ELF" ] || continue
  n=$((n + 1))
  rp=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  IFS=: read -ra parts <<<"$rp"
  for d in "${parts[@]}"; do
    [[ "$d" == '$ORIGIN'* ]] || fail "$f has the search path '$d'"
  done
  deps=$(ldd "$f")
  if grep -q "not found" <<<"$deps"; then echo "$deps" >&2; fail "$f has unresolved libraries"; fi
  # capstone 5 too: the tree carries it (Debian 12 has only 4).
  if grep -E 'libpellam_|libcapstone' <<<"$deps" | grep -v -q "$P/"; then
    echo "$deps" >&2
    fail "$f loads a project library or capstone from outside the installed tree"
  fi
done < <(find "$P" -type f \( -name '*.so*' -o -perm -u+x \))
[ "$n" -gt 5 ] || fail "only $n ELF files installed"

# A program runs on a fixture from a directory outside both trees.
cd "$T"
"$P/bin/vorrel" -e "$SRC/tests/fixtures/cortexm/app.elf" --elfinfo "$T/info.csv" >"$T/log" 2>&1 ||
  { cat "$T/log" >&2; fail "the installed vorrel failed"; }
[ -s "$T/info.csv" ] || fail "the installed vorrel wrote no elfinfo file"

# The package imports from the installed tree (not the build's) and runs its programs.
PKG=$P/$PYDIR
if compgen -G "$PKG/pellam/service/vorrel/vorrel*.so" >/dev/null; then
  PYTHONPATH=$PKG "$PY" - "$P" <<'PY'
import sys, importlib
prefix = sys.argv[1]
for name in ("vorrel", "drisket", "quillet", "tresk"):
    m = importlib.import_module("pellam.service.vorrel." + name)
    assert m.__file__.startswith(prefix), (name, m.__file__)
from pellam.service.vorrel import quillet, _programs
assert _programs.program_path("vorrel") == prefix + "/bin/vorrel", _programs.program_path("vorrel")
PY
  PYTHONPATH=$PKG "$PY" -m pellam.service.vorrel vorrel --help >"$T/help" || fail "python -m ... vorrel --help failed"
  grep -q -- "--elfinfo" "$T/help" || fail "python -m ... vorrel --help printed no usage"
  grep -q "def process(.*show_progress" "$PKG/pellam/service/vorrel/vorrel.pyi" ||
    fail "the installed tree has no typed stub naming process()'s keywords"
  [ -f "$PKG/pellam/service/vorrel/py.typed" ] || fail "the installed tree has no py.typed beside its stubs"
fi
echo "install tree OK ($n ELF files)"
