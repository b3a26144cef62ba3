#!/usr/bin/env bash
# Builds the Debian package and checks it with lintian (no error, no warning), its
# copyright, Built-Using and Depends against the components its ELF files hold (the libraries
# Debian 12 ships linked as shared ones), that its ELF files do not name the build's
# directories, and that its vorrel writes what the build tree's does; then installs it as a
# user would, with apt resolving its dependencies, into a clean Debian 12 root (made by
# debootstrap; Debian 12's archive only), saying what the install costs with and without the
# Recommends: every library resolves, every program starts, vorrel runs on the bundled sample
# ELF and the Python package (run as a user runs it, writing byte-code where it may)
# disassembles it through the libraries; the package is purged and nothing of it is left;
# then it is installed again with its Recommends, as apt does by default.
# The root is made once (minbase, a few minutes; the time is printed) and kept in
# PELLAM_DEBIAN12_ROOT (default BUILD_DIR/debian12-root) with the packages apt fetched for
# it; each run installs into a copy. Without root (chroot needs it), or without the network
# while there is no root yet, the install is skipped: the test says why and ends with 77.
# usage: deb_test.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
BUILD=$(cd "$1" && pwd) SRC=$(cd "$2" && pwd) PY=$3
T=$(mktemp -d)
R=$T/root
# The root's /proc is mounted while the test runs; it is taken off before anything is removed.
trap 'if mountpoint -q "$R/proc"; then umount "$R/proc"; fi; rm -rf --one-file-system "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: the install into a clean Debian 12 root: $*"; exit 77; }

deb=$(bash "$SRC/packaging/make_deb.sh" "$BUILD" "$T")
echo "package: $(du -h "$deb" | cut -f1) ($(dpkg-deb -f "$deb" Installed-Size) KiB installed)"
depends=$(dpkg-deb -f "$deb" Depends) recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
# The names of a relation field, without versions or alternatives' order.
names() { tr ',|' '\n\n' <<<"$1" | sed 's/(.*//; s/ //g' | sed '/^$/d' | sort -u; }
# libcurl and libcrypto are opened at run time (on the first S3 request, the first digest), so
# no linker record names them.
for p in libcurl4 libssl3 python3 binutils rustfilt; do
  names "$depends" | grep -qx "$p" || fail "the package does not depend on $p"
done
# capstone 5 travels inside the package: Debian 12 has only capstone 4.
if names "$depends" | grep -q '^libcapstone'; then fail "the package depends on a capstone package"; fi
suggests=$(dpkg-deb -f "$deb" Suggests)
echo "Suggests: $suggests"
built_using=$(dpkg-deb -f "$deb" Built-Using)
echo "Built-Using: $built_using"
# Only frostel needs llvm-16, only S3 directory transfers need awscli, and only a few Python
# functions take or give pandas frames or networkx graphs: suggested, never required nor
# recommended (apt installs what is recommended, and with them their own recommendations:
# over 400 packages and 2.7 GB).
for p in llvm-16 awscli python3-pandas python3-networkx; do
  names "$suggests" | grep -qx "$p" || fail "the package does not suggest $p"
  if names "$depends $recommends" | grep -qx "$p"; then fail "the package depends on or recommends $p"; fi
done

# lintian: no error and no warning (what is not ours carries an override saying why).
# Its Perl modules leave a database file in TMPDIR; keep it in ours.
TMPDIR="$T" lintian --tag-display-limit 0 "$deb" >"$T/lintian" 2>&1 || true
cat "$T/lintian"
if grep -q '^[EW]:' "$T/lintian"; then fail "lintian reports errors or warnings"; fi

# Private libraries only (so no ldconfig), stripped objects, a manual page per program.
contents=$(dpkg-deb -c "$deb")
for lib in libpellam_vorrel.so libcapstone.so.5; do
  grep -q " \./usr/lib/pellam/$lib\$" <<<"$contents" || fail "$lib not under /usr/lib/pellam"
done
if grep -E ' \./usr/lib/[^/]+\.so' <<<"$contents"; then fail "a library in the public /usr/lib"; fi
dpkg-deb -e "$deb" "$T/control"
# The maintainer scripts compile the Python byte-code and remove it again, nothing else.
for s in preinst postrm triggers; do [ ! -e "$T/control/$s" ] || fail "the package has a $s"; done
grep -q '^	py3compile -p pellam$' "$T/control/postinst" || fail "the postinst does not compile the byte-code"
grep -q '^	py3clean -p pellam$' "$T/control/prerm" || fail "the prerm does not remove the byte-code"
dpkg-deb -x "$deb" "$T/x"
file "$T/x/usr/lib/pellam/libpellam_vorrel.so" | grep -q ', stripped' || fail "libraries keep their debug info"
for f in copyright changelog.gz; do [ -f "$T/x/usr/share/doc/pellam/$f" ] || fail "no usr/share/doc/pellam/$f"; done
for p in "$T"/x/usr/bin/*; do
  page=$T/x/usr/share/man/man1/$(basename "$p").1.gz
  [ -f "$page" ] || fail "no manual page for $(basename "$p")"
  zcat "$page" | grep -q '^\.SH DESCRIPTION' || fail "the manual page of $(basename "$p") has no description"
done

# What the package's ELF files hold of other projects, read from the build tree's files before
# stripping (the packaged files are the same, stripped). A library Debian 12 ships is linked as
# its shared library (so that its security updates reach the package), held by no file and
# named in Depends; what a file holds (capstone 5, which Debian 12 lacks, and the templates and
# inline functions of header libraries) the copyright names, in the Files paragraph that covers
# the file, and Built-Using names its source, and nothing else. The libraries linked from
# archives are seen by a symbol each: a symbol it defines, its name in the copyright, its
# Debian source, its shared library's package ("-": none that the package links), and whether
# Debian 12's shared library must stand in for it ("shared") or the package carries it.
components=(
  "dwarf_begin|elfutils' libdw|elfutils|libdw1|shared"
  "elf_begin|elfutils' libelf|elfutils|libelf1|shared"
  "EVP_DigestInit|OpenSSL's libcrypto|openssl|libssl3|shared"
  "pcre2_compile|PCRE2|pcre2|libpcre2-8-0|shared"
  "lzma_code|XZ Utils' liblzma|xz-utils|-|shared"
  "XXH64|xxHash|xxhash|libxxhash0|shared"
  "ini_parse|inih|libinih|libinih1|shared"
  "pugi::xml_document::xml_document|pugixml|pugixml|libpugixml1v5|shared"
  "cs_open|capstone 5|capstone|-|carried")
# The code of header libraries is seen in what the build compiled in (held_code.py): each
# function a file defines whose code begins in a header of a Debian package. Not counted: the
# compiler's and the C library's own headers (libstdc++'s templates are under GCC's runtime
# library exception, glibc's and the kernel's inline functions are their interface) and the
# Python headers of the interpreter the modules are loaded into (the package depends on it).
not_counted='^(gcc-[0-9]+|glibc|linux|python3\.[0-9]+)$'
copyright=$T/x/usr/share/doc/pellam/copyright
mapfile -t shipped < <(cd "$T/x" && find usr/bin usr/lib/pellam usr/lib/python3 -type f \( -name '*.so*' -o -perm -u+x \))
real_build=$(realpath "$BUILD") real_src=$(realpath "$SRC")
held=""
built=()
declare -A packaged_as
for f in "${shipped[@]}"; do
  case $f in
    usr/bin/*) b=$BUILD/package/bin/${f##*/}; [ -f "$b" ] || b=$BUILD/bin/${f##*/} ;;
    usr/lib/pellam/libpellam_*) b=$BUILD/lib/${f##*/} ;;
    usr/lib/python3/*) b=$BUILD/python/${f#usr/lib/python3/dist-packages/} ;;
    *) continue ;;
  esac
  [ -f "$b" ] || fail "no build-tree file for $f"
  cmp -s -n 4 "$b" <(printf '\177ELF') || continue
  # Two builds in two directories give the same files: nothing in one names its trees (a
  # build id hashes the whole file, a RUNPATH into the build tree included).
  for d in "$real_build" "$real_src"; do
    if grep -q -a -F "$d" "$b"; then fail "$b names the directory $d: another build directory gives another file"; fi
  done
  # libcrypto is opened on the first digest: a start does not load it.
  if readelf -d "$b" | grep -q 'NEEDED.*\[libcrypto'; then fail "$f loads libcrypto at every start"; fi
  held+=$(nm -C --defined-only "$b" 2>/dev/null | cut -d' ' -f3-)$'\n'
  built+=("$b")
  packaged_as[$b]=$f
done
# The Files paragraph of the copyright that covers a packaged file (the last whose patterns
# match it, as the format says) names `word`.
covered() {
  "$PY" - "$copyright" "$1" "$2" <<'PYEOF'
import fnmatch, re, sys
text, path, word = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3]
last = None
for para in text.split("\n\n"):
    fields = dict(re.findall(r"^([A-Za-z-]+):((?:.*)(?:\n .*)*)", para, re.M))
    if "Files" in fields and any(fnmatch.fnmatchcase(path, p) for p in fields["Files"].split()):
        last = para
sys.exit(0 if last is not None and re.search(r"(^|[^\w.-])" + re.escape(word) + r"($|[^\w.-])", last) else 1)
PYEOF
}
counted=()
for c in "${components[@]}"; do
  IFS='|' read -r symbol name source package kind <<<"$c"
  if [ "$package" != - ] && ! names "$depends" | grep -qx "$package"; then
    fail "the package does not depend on $package ($name)"
  fi
  grep -qE "(^|[^A-Za-z0-9_])$symbol" <<<"$held" || continue
  [ "$kind" != shared ] || fail "the package holds $name ($symbol), which Debian 12 ships as a shared library"
  counted+=("$source")
  names "$built_using" | grep -qx "$source" || fail "Built-Using does not name $source, whose code the package holds"
  # A licence paragraph whose comment names the component (capstone's is its Files paragraph).
  awk -v c="$name" 'BEGIN { RS = "" } /^(License|Files):/ && index($0, c) { f = 1 } END { exit !f }' \
    "$copyright" || fail "the package holds $name ($symbol) and its copyright does not name it"
done
"$PY" "$SRC/tests/install/held_code.py" "$real_src" "$real_build" -- "${built[@]}" >"$T/held" ||
  fail "what the build compiled in cannot be read"
while read -r source b header; do
  [[ ! $source =~ $not_counted ]] || continue
  counted+=("$source")
  names "$built_using" | grep -qx "$source" ||
    fail "Built-Using does not name $source, whose code ${packaged_as[$b]} holds ($header)"
  covered "${packaged_as[$b]}" "$source" ||
    fail "${packaged_as[$b]} holds code of $source ($header) and its Files paragraph in the copyright does not name it"
done <"$T/held"
echo "code of other projects held: $(printf '%s\n' "${counted[@]}" | sort -u | paste -sd' ')"
for source in $(names "$built_using"); do
  printf '%s\n' "${counted[@]}" | grep -qx "$source" || fail "Built-Using names $source, whose code no file holds"
done

# The installed programs (Debian 12's shared libraries) write what the build tree's write: the
# ELF facts, the blocks, and a binary diff (which hashes through libcrypto, opened then).
# The runs, for sh -c with the program, the directory and the ELF (here and on Debian 12).
vorrel_runs='mkdir -p "$2/diff" && cp "$3" "$2/" && cd "$2" &&
  "$1" -e app.elf --elfinfo info.csv --blocks blocks.csv && "$1" -e app.elf -ce app.elf -co diff -cv'
run_vorrel() { sh -c "$vorrel_runs" sh "$1" "$2" "$SRC/tests/fixtures/cortexm/app.elf" >/dev/null 2>&1; }
run_vorrel "$BUILD/bin/vorrel" "$T/tree" || fail "the build tree's vorrel failed"
run_vorrel "$T/x/usr/bin/vorrel" "$T/installed" || fail "the package's vorrel failed"
diff -r "$T/tree" "$T/installed" >&2 || fail "the package's vorrel writes other files than the build tree's"

# The clean Debian 12 root, made once.
[ "$(id -u)" = 0 ] || skip "not run as root (chroot needs it); the package's own checks passed"
CACHE=${PELLAM_DEBIAN12_ROOT:-$BUILD/debian12-root}
MIRROR=${PELLAM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9
online() { "$PY" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20)' \
             "$MIRROR/dists/bookworm/InRelease" >/dev/null 2>&1; }
in_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive chroot "$@"; }
if [ ! -e "$CACHE/root/.made" ]; then
  online || skip "no network to $MIRROR, and no root made before in $CACHE"
  command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/setup.sh installs it)"
  # A debootstrap that failed may have left its mounts in the half-made root.
  for m in proc sys; do if mountpoint -q "$CACHE/new/$m"; then umount "$CACHE/new/$m"; fi; done
  rm -rf --one-file-system "$CACHE/root" "$CACHE/new"
  start=$SECONDS
  debootstrap --variant=minbase bookworm "$CACHE/new" "$MIRROR" >"$T/debootstrap.log" 2>&1 ||
    { tail -20 "$T/debootstrap.log" >&2; fail "debootstrap failed"; }
  in_root "$CACHE/new" apt-get clean
  touch "$CACHE/new/.made"
  mv "$CACHE/new" "$CACHE/root"
  echo "clean Debian 12 root made in $((SECONDS - start)) s ($CACHE/root, $(du -sh "$CACHE/root" | cut -f1))"
elif [ -n "$(find "$CACHE/root/.made" -mtime +7)" ] && online; then
  # A week on, the archive may have dropped the versions the lists name.
  in_root "$CACHE/root" apt-get update -q >/dev/null && in_root "$CACHE/root" apt-get autoclean -q >/dev/null
  touch "$CACHE/root/.made"
fi
start=$SECONDS
cp -a "$CACHE/root" "$R"
# A program finds its libraries through $ORIGIN, which the loader reads from /proc.
mount -t proc proc "$R/proc" || skip "cannot mount /proc in the root (a container without the right)"
cp -L /etc/resolv.conf "$R/etc/resolv.conf"
install -m 0644 "$deb" "$R/tmp/pellam.deb"
install -m 0644 "$SRC/tests/fixtures/cortexm/app.elf" "$R/tmp/app.elf"
# What an install costs, as apt says before it starts: packages, download, disk.
cost() {
  in_root "$R" apt-get install --assume-no "$@" /tmp/pellam.deb 2>&1 |
    sed -nE 's/^[0-9]+ upgraded, ([0-9]+) newly installed.*/\1 packages/p
             s#^Need to get ([^ ]+ [kMG]?B/)?([^ ]+ [kMG]?B) of archives.*#\2 to fetch#p
             s/^After this operation, (.*) of additional disk space will be used.*/\1 on disk/p' |
    paste -sd, | sed 's/,/, /g'
}
echo "apt install of the package: without Recommends $(cost --no-install-recommends); with them (apt's default) $(cost)"
install_package() {
  in_root "$R" apt-get install -y -q -o Dpkg::Options::=--force-unsafe-io "$@" \
    /tmp/pellam.deb >"$T/apt.log" 2>&1 || { cat "$T/apt.log" >&2; fail "apt cannot install the package on Debian 12 ($*)"; }
  # What apt fetched stays with the root for the next run.
  cp -n "$R"/var/cache/apt/archives/*.deb "$CACHE/root/var/cache/apt/archives/" 2>/dev/null || true
}
install_package --no-install-recommends
echo "apt set up $(grep -c '^Setting up' "$T/apt.log") packages (pellam and what it needs from Debian 12) in $((SECONDS - start)) s"
for p in $(names "$recommends $suggests"); do
  policy=$(in_root "$R" apt-cache policy "$p")
  grep -q 'Candidate: [0-9]' <<<"$policy" || fail "Debian 12 has no $p to recommend or suggest"
done

# Every ELF object of the package finds its libraries; every program starts.
mapfile -t files < <(in_root "$R" dpkg -L pellam)
for f in "${files[@]}"; do
  [ -f "$R$f" ] && cmp -s -n 4 "$R$f" <(printf '\177ELF') || continue
  deps=$(in_root "$R" ldd "$f" 2>&1) || true
  if grep -q 'not found' <<<"$deps"; then echo "$deps" >&2; fail "$f has unresolved libraries on Debian 12"; fi
  if [[ "$f" == /usr/bin/* ]]; then
    in_root "$R" "$f" --help >"$T/help" 2>&1 || { cat "$T/help" >&2; fail "$f --help failed on Debian 12"; }
  fi
done
in_root "$R" sh -c "$vorrel_runs" sh /usr/bin/vorrel /tmp/run /tmp/app.elf >"$T/run.log" 2>&1 ||
  { cat "$T/run.log" >&2; fail "vorrel failed on Debian 12"; }
diff -r "$T/tree" "$R/tmp/run" >&2 || fail "vorrel on Debian 12 writes other files than the build tree's"
# Through the libraries (capstone among them), not the program's own copies.
# Python as a user runs it (root here): the byte-code was compiled at install, so nothing new
# is written beside the package's files.
[ -n "$(find "$R/usr/lib/python3/dist-packages/pellam" -name '*.pyc')" ] || fail "no byte-code compiled at install"
in_root "$R" python3 -c '
from pathlib import Path
from pellam.service.vorrel import vorrel
assert vorrel.__file__.startswith("/usr/lib/python3/dist-packages/"), vorrel.__file__
vorrel.process(Path("/tmp/app.elf"), blocks_file_path=Path("/tmp/py_blocks.csv"))
' >"$T/py.log" 2>&1 || { cat "$T/py.log" >&2; fail "the Python package failed on Debian 12"; }
cmp -s "$R/tmp/run/blocks.csv" "$R/tmp/py_blocks.csv" || fail "the Python package's blocks differ from the program's"

in_root "$R" python3 -m pellam.service.vorrel vorrel --help >/dev/null 2>&1 || fail "python3 -m pellam.service.vorrel failed"
in_root "$R" apt-get purge -y -q pellam >"$T/apt.log" 2>&1 || { cat "$T/apt.log" >&2; fail "apt cannot remove the package"; }
for f in "${files[@]}" /usr/lib/pellam /usr/lib/python3/dist-packages/pellam; do
  [ -e "$R$f" ] || continue
  [ -d "$R$f" ] && [[ "$f" != *pellam* ]] && continue  # directories of the system (/usr/bin) stay
  fail "left after removal: $f"
done

# Installed as the README says, apt's default: with the Recommends, into a clean root again.
umount "$R/proc"
rm -rf --one-file-system "$R"
cp -a "$CACHE/root" "$R"
mount -t proc proc "$R/proc"
cp -L /etc/resolv.conf "$R/etc/resolv.conf"
install -m 0644 "$deb" "$R/tmp/pellam.deb"
install -m 0644 "$SRC/tests/fixtures/cortexm/app.elf" "$R/tmp/app.elf"
install_package
echo "with its Recommends, apt set up $(grep -c '^Setting up' "$T/apt.log") packages"
in_root "$R" /usr/bin/vorrel -e /tmp/app.elf --elfinfo /tmp/info.csv >"$T/run.log" 2>&1 ||
  { cat "$T/run.log" >&2; fail "vorrel failed on Debian 12 with the Recommends"; }
echo "deb package: lintian clean, installed by apt on a clean Debian 12 root with and without its Recommends, ran, purged"
