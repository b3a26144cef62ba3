#!/usr/bin/env bash
# Builds the Debian package of an existing build tree: programs, stripped private libraries
# under /usr/lib/pellam (found through RUNPATH, so no ldconfig), the Python package with its
# stubs, the copyright and changelog under /usr/share/doc/pellam, and lintian's overrides.
#   usage: make_deb.sh BUILD_DIR OUT_DIR      (writes OUT_DIR/pellam_<version>_<arch>.deb)
# Needs dpkg-dev (dpkg-shlibdeps), help2man (the manual pages) and, for the Python version,
# the build's interpreter.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
mkdir -p "$2"
OUT=$(cd "$2" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
VERSION=$(sed -n 's/^pellam (\([^)]*\)).*/\1/p;q' "$HERE/debian/changelog")
ARCH=$(dpkg --print-architecture)
PY=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[ -n "$PY" ] || PY=/usr/bin/python3

STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
ROOT=$STAGE/root
DESTDIR=$ROOT cmake --install "$BUILD" --prefix /usr --strip --component runtime >/dev/null
# Python caches are made where the package is used, not shipped.
find "$ROOT" -name __pycache__ -prune -exec rm -rf {} +

DOC=$ROOT/usr/share/doc/pellam
install -d "$DOC"
install -m 0644 "$HERE/debian/copyright" "$DOC/copyright"
gzip -9n -c "$HERE/debian/changelog" >"$DOC/changelog.gz"
chmod 0644 "$DOC/changelog.gz"
# What lintian reports that is not the package's to fix, each with the reason.
install -D -m 0644 "$HERE/debian/lintian-overrides" "$ROOT/usr/share/lintian/overrides/pellam"

# A manual page per program, made by help2man from its --help (the NAME line is the help's
# description up to its first colon or full stop). The staged programs run: their libraries
# are found through RUNPATH, inside the stage.
# The pages carry the changelog's date, not the day of the build.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$HERE/debian/changelog" -STimestamp)}
MAN=$ROOT/usr/share/man/man1
install -d "$MAN"
for prog in "$ROOT"/usr/bin/*; do
  name=$(basename "$prog")
  what=$(COLUMNS=80 "$prog" --help | awk 'NR > 1 && /^$/ { n++; next } n == 1' | tr '\n' ' ' |
         sed -E 's/ +/ /g; s/^ //; s/(: |\. ).*//; s/[ .]*$//')
  [ -n "$what" ] || { echo "make_deb.sh: $name --help gives no description" >&2; exit 1; }
  COLUMNS=80 help2man --no-info --no-discard-stderr --section=1 --version-string="$VERSION" \
    --name="$what" --source=pellam "$prog" | gzip -9n >"$MAN/$name.1.gz"
  chmod 0644 "$MAN/$name.1.gz"
done

# The shared-library dependencies of every ELF object, the package's own libraries aside
# (DEBIAN marks the tree's root, so that $ORIGIN in the RUNPATHs resolves inside it).
install -d "$ROOT/DEBIAN"
mkdir -p "$STAGE/debian"
printf 'Source: pellam\n\nPackage: pellam\nArchitecture: any\n' >"$STAGE/debian/control"
mapfile -t objects < <(find "$ROOT" -type f \( -name '*.so*' -o -perm -u+x \) -exec sh -c \
  'head -c 4 "$1" | grep -q ELF && echo "$1"' _ {} \;)
# Its warnings are about the package's own unversioned private libraries: shown on failure only.
shlibs=$(cd "$STAGE" && dpkg-shlibdeps -O -l"$ROOT/usr/lib/pellam" --ignore-missing-info \
  "${objects[@]/#/-e}" 2>"$STAGE/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p') ||
  { cat "$STAGE/shlibdeps.log" >&2; exit 1; }
[ -n "$shlibs" ] || { cat "$STAGE/shlibdeps.log" >&2; echo "make_deb.sh: no shared-library dependencies found" >&2; exit 1; }
# The modules are built for one Python (their file names carry its ABI tag).
pyver=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
pynext=$("$PY" -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')

# The Debian sources whose code the package holds: vorrel and ulvane are linked with
# capstone 5's archive (the reason is in the copyright), and the ELF files compile in the
# templates and inline functions of header libraries: spdlog, fmt and nlohmann-json (every
# file), pybind11 (the Python modules), rapidfuzz-cpp, yaml-cpp and Boost (the copyright says
# which files). Their exact versions, so that the archive keeps those sources; each named by
# the package that owns one of its headers (Boost's headers are those of a versioned package).
# The other libraries are Debian 12's shared ones, in Depends (pugixml's headers leave no code
# of their own: tests/install/deb_test.sh reads what the files hold).
header_packages=$(dpkg -S /usr/include/spdlog/spdlog.h /usr/include/fmt/format.h /usr/include/nlohmann/json.hpp \
  /usr/include/pybind11/pybind11.h /usr/include/rapidfuzz/fuzz.hpp /usr/include/yaml-cpp/yaml.h \
  /usr/include/boost/version.hpp | sed 's/:.*//')
built_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})\n' libcapstone-dev $header_packages |
  sort -u | paste -sd, | sed 's/,/, /g')
size=$(du -sk --apparent-size --exclude=DEBIAN "$ROOT" | cut -f1)
sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$ARCH/" -e "s/@SIZE@/$size/" \
    -e "s/@SHLIBS@/$shlibs/" -e "s/@BUILT_USING@/$built_using/" -e "s/@PYMIN@/$pyver/" -e "s/@PYNEXT@/$pynext/" \
    "$HERE/debian/control.in" >"$ROOT/DEBIAN/control"
# Byte-code is compiled at install and removed at removal, as Debian's Python packages do
# (the scripts dh_python3 writes): a Python run as root would otherwise leave caches that
# dpkg does not know of, and purging would leave the package's directory behind.
install -m 0755 "$HERE/debian/postinst" "$HERE/debian/prerm" "$ROOT/DEBIAN/"
(cd "$ROOT" && find . -path ./DEBIAN -prune -o -type f -print0 | sort -z |
   xargs -0 md5sum | sed 's| \./| |') >"$ROOT/DEBIAN/md5sums"
chmod 0644 "$ROOT/DEBIAN/control" "$ROOT/DEBIAN/md5sums"
find "$ROOT" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Zxz --build "$ROOT" "$OUT/pellam_${VERSION}_${ARCH}.deb" >/dev/null
echo "$OUT/pellam_${VERSION}_${ARCH}.deb"
