#!/usr/bin/env bash
# Builds a set of real programs (written by others, taken from Debian source packages) for
# the benchmarks that check the analysis on real code: a Lua interpreter, the SQLite
# database engine (amalgamation), the bzip2 compressor, the PCRE2 regex library with its
# demo program, and the C++ JSON library jsoncpp with its test runner (throws and catches
# exceptions). Each is built for Cortex-M4 (Thumb-2, newlib, nosys stubs) and for AArch64
# Linux (PIE), at -O2 and at -Os, all with full DWARF; Lua and SQLite also for AArch64 with
# pac-ret. The same programs are also built by clang-16 (NAME-KIND-clang-OPT): for Cortex-M4
# with --target=thumbv7em-none-eabihf and newlib's headers, for AArch64 Linux as PIE, each
# linked by the GNU toolchain; and every program at -O2 for AArch64 with
# -mbranch-protection=standard by both compilers (NAME-a64[-clang]-o2-bti). Linked other
# ways: every program by clang-19 for Cortex-M4 linked by ld.lld-19 (NAME-cm-lld-o2lto,
# NAME-cm-lld-oz) and -O3 -flto for AArch64 PIE linked by ld.lld-19
# (NAME-a64-lld-o3-lto; lua also with -z pack-relative-relocs, -relr), jsoncpp for Cortex-M4
# by GCC and clang-19 with a vendor IDE's kind of linker script (jsoncpp-cm-vendor-*), and
# PCRE2 against picolibc (pcre2-cm-picolibc-os); Lua and SQLite for Cortex-M55 (Armv8.1-M
# with the vector extension) at -O3 (NAME-m55-o3). The toolchain's AArch64 C library (a
# stripped shared object) joins the set.
#
#   bench/realprogs.sh [out dir]      (default: $REALPROGS_DIR, else /work/realprogs)
#
# Per program NAME it writes NAME.elf (unstripped), NAME.debug (objcopy --only-keep-debug),
# NAME.stripped (every symbol removed, with a .gnu_debuglink to NAME.debug) and
# NAME.nodebug (debug sections removed, symbols kept, with the link), and INDEX.txt lists
# every ELF. Sources are fetched with apt-get source through a private apt state under the
# out dir (the system's apt sources are not touched). Keep the out dir outside any git tree.
# A program already built is kept; FORCE=1 rebuilds; ONLY=regex builds only the names that
# match. JOBS (4) compiles in parallel; several runs over one out dir share the builds. Each
# build also leaves the linker's map (NAME.map) and, where the compiler writes them, its frame
# sizes (-fstack-usage, NAME.su) beside the ELF. INDEX.txt is rewritten as each build lands.
# Where clang-19, ld.lld-19, GCC 14 or rustc 1.85 are wrappers that run the tool inside
# another root, put their directory after /usr/bin in PATH: the environment passes into that
# root, and a wrapper found first there runs itself again, without end.
set -euo pipefail
OUT="${1:-${REALPROGS_DIR:-/work/realprogs}}"
JOBS=${JOBS:-4}
FORCE=${FORCE:-0}
SUITE=${SUITE:-bookworm}
MIRROR=${MIRROR:-http://deb.debian.org/debian}

missing=()
for tool in arm-none-eabi-gcc arm-none-eabi-g++ arm-none-eabi-objcopy aarch64-linux-gnu-gcc \
            aarch64-linux-gnu-g++ aarch64-linux-gnu-objcopy tclsh make apt-get dpkg-source; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
CLANG=${CLANG:-clang-16}
CLANGXX=${CLANGXX:-clang++-16}
command -v "$CLANG" >/dev/null 2>&1 || missing+=("$CLANG")
command -v "$CLANGXX" >/dev/null 2>&1 || missing+=("$CLANGXX")
if [ ${#missing[@]} -ne 0 ]; then
  echo "realprogs: missing ${missing[*]}; install the Debian packages gcc-arm-none-eabi" \
       "libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib gcc-aarch64-linux-gnu" \
       "g++-aarch64-linux-gnu clang-16 tcl dpkg-dev make" >&2
  exit 2
fi
A64_LIBC=/usr/aarch64-linux-gnu/lib/libc.so.6
[ -f "$A64_LIBC" ] || { echo "realprogs: $A64_LIBC missing (libc6-arm64-cross)" >&2; exit 2; }

mkdir -p "$OUT/src" "$OUT/elf" "$OUT/obj"
OUT="$(cd "$OUT" && pwd)"
if git -C "$OUT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "realprogs: $OUT is inside a git work tree; choose a directory outside it" >&2
  exit 2
fi
SRC="$OUT/src"

# A private apt state with only deb-src lines, so that apt-get source works on a machine
# whose sources list has none.
fetch_sources() {
  local apt="$OUT/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/etc"
  echo "deb-src $MIRROR $SUITE main" >"$apt/etc/sources.list"
  APT_OPTS=(-o "Dir::Etc::SourceList=$apt/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
            -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1)
  local need_update=1
  ls "$apt/lists/"*Sources* >/dev/null 2>&1 && need_update=0
  [ $need_update -eq 1 ] && apt-get "${APT_OPTS[@]}" update >"$apt/update.log" 2>&1
  local pkg
  for pkg in lua5.4 sqlite3 bzip2 pcre2 libjsoncpp; do
    if ! ls -d "$SRC/$pkg"-[0-9]* >/dev/null 2>&1; then
      (cd "$SRC" && apt-get "${APT_OPTS[@]}" source "$pkg" >"$SRC/$pkg.log" 2>&1) || {
        echo "realprogs: apt-get source $pkg failed; see $SRC/$pkg.log" >&2
        exit 1
      }
    fi
  done
}

srcdir() { ls -d "$SRC/$1"-[0-9]* | head -1; }

fetch_sources
LUA="$(srcdir lua5.4)/src"
SQL="$(srcdir sqlite3)"
BZ="$(srcdir bzip2)"
PCRE="$(srcdir pcre2)/src"
JSON="$(srcdir libjsoncpp)"

# SQLite's amalgamation is generated by its own makefile (tclsh).
SQLA="$SRC/sqlite-amalgamation"
if [ ! -f "$SQLA/sqlite3.c" ] || [ ! -f "$SQLA/shell.c" ]; then
  mkdir -p "$SQLA"
  (cd "$SQLA" && "$SQL/configure" --disable-tcl >configure.log 2>&1 \
     && make -j"$JOBS" sqlite3.c shell.c >make.log 2>&1) || {
    echo "realprogs: making the SQLite amalgamation failed; see $SQLA/*.log" >&2
    exit 1
  }
fi

# PCRE2 ships generic headers for builds without configure.
PCREGEN="$SRC/pcre2-generic"
mkdir -p "$PCREGEN"
cp -n "$PCRE/config.h.generic" "$PCREGEN/config.h"
cp -n "$PCRE/pcre2.h.generic" "$PCREGEN/pcre2.h"
cp -n "$PCRE/pcre2_chartables.c.dist" "$PCREGEN/pcre2_chartables.c"

# Glue, kept as small as possible: the header Debian's build of Lua generates, what newlib
# declares but its nosys stubs do not define, and SQLite's OS layer for a build without one.
GLUE="$SRC/glue"
mkdir -p "$GLUE"
cat >"$GLUE/cm_posix.c" <<'EOF'
#include <sys/types.h>
struct utimbuf;
int chown(const char *p, uid_t u, gid_t g) { (void)p; (void)u; (void)g; return -1; }
int fchown(int f, uid_t u, gid_t g) { (void)f; (void)u; (void)g; return -1; }
int chmod(const char *p, mode_t m) { (void)p; (void)m; return -1; }
int fchmod(int f, mode_t m) { (void)f; (void)m; return -1; }
int utime(const char *p, const struct utimbuf *t) { (void)p; (void)t; return -1; }
int lstat(const char *p, void *s) { (void)p; (void)s; return -1; }
int getentropy(void *b, size_t n) { (void)b; (void)n; return -1; }
EOF
# clang calls these for SQLite's atomic loads and stores on Armv6-M, which has no exclusive
# access (GCC's libgcc has none of them): on one core a plain aligned access is atomic.
cat >"$GLUE/atomic_v6m.c" <<'EOF'
#include <stdint.h>
uint16_t atomic_load_2(const volatile uint16_t *p, int order) __asm__("__atomic_load_2");
uint32_t atomic_load_4(const volatile uint32_t *p, int order) __asm__("__atomic_load_4");
void atomic_store_2(volatile uint16_t *p, uint16_t v, int order) __asm__("__atomic_store_2");
void atomic_store_4(volatile uint32_t *p, uint32_t v, int order) __asm__("__atomic_store_4");
uint16_t atomic_load_2(const volatile uint16_t *p, int order) { (void)order; return *p; }
uint32_t atomic_load_4(const volatile uint32_t *p, int order) { (void)order; return *p; }
void atomic_store_2(volatile uint16_t *p, uint16_t v, int order) { (void)order; *p = v; }
void atomic_store_4(volatile uint32_t *p, uint32_t v, int order) { (void)order; *p = v; }
EOF
cat >"$GLUE/lua5.4-deb-multiarch.h" <<'EOF'
#ifdef __aarch64__
#define DEB_HOST_MULTIARCH "aarch64-linux-gnu"
#else
#define DEB_HOST_MULTIARCH "arm-none-eabi"
#endif
EOF
cat >"$GLUE/sqlite_main.c" <<'EOF'
/* Runs SQL given on the command line against an in-memory database. */
#include <stdio.h>
#include "sqlite3.h"
int sqlite3_os_init(void) { return SQLITE_OK; }
int sqlite3_os_end(void) { return SQLITE_OK; }
static int row(void *u, int n, char **v, char **c) {
  (void)u;
  for (int i = 0; i < n; i++) printf("%s=%s%s", c[i], v[i] ? v[i] : "NULL", i + 1 < n ? "|" : "\n");
  return 0;
}
int main(int argc, char **argv) {
  sqlite3 *db;
  char *err = 0;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  for (int i = 1; i < argc; i++)
    if (sqlite3_exec(db, argv[i], row, 0, &err) != SQLITE_OK) { fprintf(stderr, "%s\n", err); sqlite3_free(err); }
  sqlite3_close(db);
  return 0;
}
EOF

CM_FLAGS="-mcpu=cortex-m4 -mthumb -g"
CM_LINK="--specs=nosys.specs"
A64_FLAGS="-fPIE -g"
A64_LINK="-pie"
# clang compiles for the hard-float Cortex-M4 against newlib's headers (and the GNU
# toolchain's libstdc++ of that multilib); the GNU driver links with the matching libraries.
CM_HARD="-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16"
CM_SYSROOT="$(readlink -f "$(dirname "$(arm-none-eabi-gcc -print-file-name=libc.a)")/..")"
CM_CXXINC="$CM_SYSROOT/include/c++/$(arm-none-eabi-gcc -dumpversion)"
# shellcheck disable=SC2086
CM_MULTI="$(arm-none-eabi-gcc $CM_HARD -print-multi-directory)"
CLANG_CM_FLAGS="--target=thumbv7em-none-eabihf -mcpu=cortex-m4 -g"
CLANG_CM_INC="-isystem $CM_SYSROOT/include"
CLANG_CM_CXXINC="-isystem $CM_CXXINC -isystem $CM_CXXINC/arm-none-eabi/$CM_MULTI -isystem $CM_CXXINC/backward"
CLANG_CM_LINK="$CM_HARD -g --specs=nosys.specs"
CLANG_A64_FLAGS="--target=aarch64-linux-gnu -fPIE -g"

# Sources and flags of each program; SRCS_* lists files, CFLAGS_*/LIBS_* per target kind.
lua_srcs() {
  local f
  for f in "$LUA"/*.c; do
    case "$(basename "$f")" in luac.c) ;; *) echo "$f" ;; esac
  done
}
sqlite_srcs() { echo "$SQLA/sqlite3.c"; if [ "$1" = cm ]; then echo "$GLUE/sqlite_main.c"; else echo "$SQLA/shell.c"; fi; }
bzip2_srcs() {
  local f
  for f in blocksort huffman crctable randtable compress decompress bzlib bzip2; do echo "$BZ/$f.c"; done
  [ "$1" = cm ] && echo "$GLUE/cm_posix.c"
  return 0
}
pcre2_srcs() {
  local f
  for f in auto_possess compile config context convert dfa_match error extuni find_bracket \
           maketables match match_data newline ord2utf pattern_info script_run serialize \
           string_utils study substitute substring tables ucd valid_utf xclass; do
    echo "$PCRE/pcre2_$f.c"
  done
  echo "$PCREGEN/pcre2_chartables.c"
  echo "$PCRE/pcre2demo.c"
}
jsoncpp_srcs() {
  echo "$JSON/src/lib_json/json_reader.cpp"
  echo "$JSON/src/lib_json/json_value.cpp"
  echo "$JSON/src/lib_json/json_writer.cpp"
  echo "$JSON/src/jsontestrunner/main.cpp"
  [ "$1" = cm ] && echo "$GLUE/cm_posix.c"
  return 0
}
prog_cflags() { # prog kind
  case "$1" in
    lua) [ "$2" = a64 ] && echo "-I$GLUE -DLUA_USE_LINUX" || echo "-I$GLUE" ;;
    sqlite) if [ "$2" = cm ]; then
              echo "-I$SQLA -DSQLITE_OS_OTHER=1 -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION"
            else
              echo "-I$SQLA -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION"
            fi ;;
    bzip2) echo "-D_FILE_OFFSET_BITS=64 -Wno-implicit-function-declaration" ;;
    pcre2) echo "-I$PCREGEN -I$PCRE -DHAVE_CONFIG_H -DPCRE2_CODE_UNIT_WIDTH=8 -DPCRE2_STATIC" ;;
    jsoncpp) echo "-I$JSON/include -I$JSON/src/lib_json" ;;
  esac
}
prog_libs() {
  case "$1" in
    lua) [ "$2" = a64 ] && echo "-lm -ldl" || echo "-lm" ;;
    sqlite) echo "-lm" ;;
    *) echo "" ;;
  esac
}
describe() {
  case "$1" in
    lua) echo "Lua 5.4 interpreter (lua.c with the core and standard libraries; Debian lua5.4)" ;;
    sqlite) if [ "$2" = cm ]; then
              echo "SQLite 3.40 database engine, amalgamation, with a small SQL-runner main (Debian sqlite3)"
            else
              echo "SQLite 3.40 database engine, amalgamation, with its command-line shell (Debian sqlite3)"
            fi ;;
    bzip2) echo "bzip2 1.0.8 compressor program with libbz2 (Debian bzip2)" ;;
    pcre2) echo "PCRE2 10.42 regex library (8-bit, no JIT) with pcre2demo (Debian pcre2)" ;;
    jsoncpp) echo "C++: jsoncpp 1.9.5 library with its test runner, throws and catches exceptions (Debian libjsoncpp)" ;;
  esac
}

INDEX_LINES=()
# skipped NAME: true where ONLY (a regex) is set and NAME does not match it, or where another
# run of this script over the same out dir is building NAME (so that several runs share the
# builds: SQLite's one large unit keeps one processor busy for minutes).
skipped() {
  [ -n "${ONLY:-}" ] && ! [[ $1 =~ $ONLY ]] && return 0
  local lock="$OUT/obj/$1.lock" pid
  if ! mkdir "$lock" 2>/dev/null; then
    pid=$(cat "$lock/pid" 2>/dev/null || true)
    [ -n "$pid" ] && [ "$pid" != $$ ] && kill -0 "$pid" 2>/dev/null && return 0
  fi
  echo $$ >"$lock/pid"
  return 1
}
add_index() { INDEX_LINES+=("$(printf '%-28s %-9s %-52s %s' "$1" "$2" "$3" "$4")"); }

# build NAME PROG KIND COMPILER OPT [EXTRA...]: compiles (COMPILER gcc or clang) and links
# elf/NAME.elf and its derived files.
build() {
  local name=$1 prog=$2 kind=$3 compiler=$4 opt=$5
  shift 5
  local extra="$*"
  local cc cxx objcopy flags link arch ld ldxx inc="" cxxinc=""
  if [ "$kind" = cm ]; then
    ld=arm-none-eabi-gcc; ldxx=arm-none-eabi-g++; objcopy=arm-none-eabi-objcopy
    flags="$CM_FLAGS"; link="$CM_LINK"; arch=armcortexm
  else
    ld=aarch64-linux-gnu-gcc; ldxx=aarch64-linux-gnu-g++; objcopy=aarch64-linux-gnu-objcopy
    flags="$A64_FLAGS"; link="$A64_LINK"; arch=aarch64
  fi
  cc=$ld; cxx=$ldxx
  if [ "$compiler" = clang ]; then
    cc=$CLANG; cxx=$CLANGXX
    if [ "$kind" = cm ]; then
      flags="$CLANG_CM_FLAGS"; link="$CLANG_CM_LINK"; inc="$CLANG_CM_INC"; cxxinc="$CLANG_CM_CXXINC"
    else
      flags="$CLANG_A64_FLAGS"
    fi
    # The GNU driver links: it gets the GNU spelling of the target's flags.
    link="$link $extra"
  fi
  local opts="$flags $opt $extra"
  if [ "$compiler" = clang ]; then
    add_index "$name" "$arch" "$CLANG ${opts% }; linked by $ld ${link% }" "$(describe "$prog" "$kind")"
  else
    add_index "$name" "$arch" "$opts $link" "$(describe "$prog" "$kind")"
  fi
  local elf="$OUT/elf/$name.elf"
  if [ "$FORCE" != 1 ] && [ -f "$elf" ] && [ -f "$OUT/elf/$name.stripped" ]; then return; fi
  skipped "$name" && return
  local obj="$OUT/obj/$name"
  rm -rf "$obj"; mkdir -p "$obj"
  local pflags; pflags="$(prog_cflags "$prog" "$kind")"
  local objs=() f o driver="$ld" running=0
  while read -r f; do
    o="$obj/$(basename "${f%.*}").o"
    objs+=("$o")
    local comp=$cc finc=$inc
    case "$f" in *.cpp) comp=$cxx; driver=$ldxx; finc="$cxxinc $inc" ;; esac
    # shellcheck disable=SC2086
    $comp $opts $(stack_usage "$opts") $finc $pflags -c "$f" -o "$o" 2>>"$obj/build.log" &
    running=$((running + 1))
    if [ $running -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
  done < <("${prog}_srcs" "$kind")
  wait
  for o in "${objs[@]}"; do
    [ -f "$o" ] || { echo "realprogs: compiling $name failed; see $obj/build.log" >&2; exit 1; }
  done
  local lopts="$opts"
  [ "$compiler" = clang ] && lopts=""
  # shellcheck disable=SC2086
  $driver $lopts $link "${objs[@]}" $(prog_libs "$prog" "$kind") -Wl,-Map="${elf%.elf}.map" -o "$elf" \
    2>>"$obj/build.log" || {
    echo "realprogs: linking $name failed; see $obj/build.log" >&2
    exit 1
  }
  finish "$objcopy" "$elf" "$obj"
}

# stack_usage FLAGS: -fstack-usage, unless the code is made at link time (-flto), where the
# compile step writes no frame sizes.
stack_usage() { case " $1 " in *" -flto "*) ;; *) echo "-fstack-usage" ;; esac; }

# finish OBJCOPY ELF OBJDIR: the compiler's frame sizes beside the ELF (NAME.su, every .su
# of the build), the derived files, and INDEX.txt with the new build in it.
finish() {
  local objcopy=$1 elf=$2 obj=$3
  rm -f "${elf%.elf}.su"
  if ls "$obj"/*.su >/dev/null 2>&1; then cat "$obj"/*.su >"${elf%.elf}.su"; fi
  derive "$objcopy" "$elf"
  rm -rf "$OUT/obj/$(basename "${elf%.elf}").lock"
  write_index
}

# derive OBJCOPY ELF: the debug file, the stripped copy and the symbols-only copy.
derive() {
  local objcopy=$1 elf=$2
  local base="${elf%.elf}"
  $objcopy --only-keep-debug "$elf" "$base.debug"
  (cd "$(dirname "$elf")" && $objcopy --strip-all --add-gnu-debuglink="$(basename "$base").debug" \
     "$(basename "$elf")" "$(basename "$base").stripped")
  (cd "$(dirname "$elf")" && $objcopy --strip-debug --add-gnu-debuglink="$(basename "$base").debug" \
     "$(basename "$elf")" "$(basename "$base").nodebug")
}

# clang-19 with ld.lld-19 for Cortex-M4 (NAME-cm-lld-OPT): newlib's headers and libraries of
# the hard-float multilib as the clang-16 builds use them, the GNU toolchain's start files and
# libgcc, and a small flash/RAM linker script of the kind Cortex-M projects carry (ld.lld has
# no default script for bare metal). -O2 -flto and -Oz (the machine outliner runs at -Oz).
LLD_CLANG=${LLD_CLANG:-clang-19}
LLD_CLANGXX=${LLD_CLANGXX:-clang++-19}
LLD=${LLD:-ld.lld-19}
for tool in "$LLD_CLANG" "$LLD_CLANGXX" "$LLD"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "realprogs: missing $tool (Debian clang-19, lld-19)" >&2; exit 2; }
done
# The GNU toolchain whose newlib, libgcc and start files clang-19 and ld.lld-19 build against:
# it must be the one those tools see (where they run inside a newer Debian root, that root's
# GCC 14).
if [ -z "${LLD_GCC:-}" ]; then
  LLD_GCC=arm-none-eabi-gcc
  command -v arm-none-eabi-gcc-14 >/dev/null 2>&1 && LLD_GCC=arm-none-eabi-gcc-14
fi
LLD_SYSROOT="$(readlink -m "$(dirname "$($LLD_GCC -print-file-name=libc.a)")/..")"
LLD_CXXINC="$LLD_SYSROOT/include/c++/$($LLD_GCC -dumpversion)"
# shellcheck disable=SC2086
LLD_MULTI="$($LLD_GCC $CM_HARD -print-multi-directory)"
LLD_CM_INC="-isystem $LLD_SYSROOT/include"
LLD_CM_CXXINC="-isystem $LLD_CXXINC -isystem $LLD_CXXINC/arm-none-eabi/$LLD_MULTI -isystem $LLD_CXXINC/backward"
cm_lld_script() {
  local ld="$GLUE/cm_lld.ld"
  cat >"$ld" <<'LD'
ENTRY(_start)
MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 16M  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16M }
SECTIONS {
  .text : {
    KEEP(*(.init)) KEEP(*(.fini))
    *(.text .text.*)
  } > FLASH
  .rodata : { *(.rodata .rodata.*) } > FLASH
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : { __exidx_start = .; *(.ARM.exidx* .gnu.linkonce.armexidx.*) __exidx_end = .; } > FLASH
  .preinit_array : { PROVIDE_HIDDEN(__preinit_array_start = .); KEEP(*(.preinit_array)) PROVIDE_HIDDEN(__preinit_array_end = .); } > FLASH
  .init_array : { PROVIDE_HIDDEN(__init_array_start = .); KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) PROVIDE_HIDDEN(__init_array_end = .); } > FLASH
  .fini_array : { PROVIDE_HIDDEN(__fini_array_start = .); KEEP(*(SORT(.fini_array.*))) KEEP(*(.fini_array)) PROVIDE_HIDDEN(__fini_array_end = .); } > FLASH
  .data : { *(.data .data.*) } > RAM AT > FLASH
  .bss : { __bss_start__ = .; *(.bss .bss.*) *(COMMON) . = ALIGN(8); __bss_end__ = .; } > RAM
  end = .; _end = .; __end__ = .;
  __stack = ORIGIN(RAM) + LENGTH(RAM);
}
LD
  echo "$ld"
}
# build_cm_lld NAME PROG OPT...: compiles with $LLD_CLANG and links with $LLD.
build_cm_lld() {
  local name=$1 prog=$2
  shift 2
  # LLD_TFLAGS (clang's target), LLD_MFLAGS (the GNU multilib to link), LLD_WHAT and
  # LLD_EXTRA (more sources), set for one call, make the same build for another Cortex-M.
  local opts="${LLD_TFLAGS:-$CLANG_CM_FLAGS} $*" mflags="${LLD_MFLAGS:-$CM_HARD}"
  add_index "$name" armcortexm "$LLD_CLANG ${opts% }; linked by $LLD -T cm_lld.ld" \
    "$(describe "$prog" cm)${LLD_WHAT:+; $LLD_WHAT}"
  local elf="$OUT/elf/$name.elf"
  if [ "$FORCE" != 1 ] && [ -f "$elf" ] && [ -f "$OUT/elf/$name.stripped" ]; then return; fi
  skipped "$name" && return
  local obj="$OUT/obj/$name"
  rm -rf "$obj"; mkdir -p "$obj"
  local pflags; pflags="$(prog_cflags "$prog" cm)"
  local objs=() f o running=0 cxx=0
  while read -r f; do
    o="$obj/$(basename "${f%.*}").o"
    objs+=("$o")
    local comp=$LLD_CLANG finc=$LLD_CM_INC
    case "$f" in *.cpp) comp=$LLD_CLANGXX; finc="$LLD_CM_CXXINC $LLD_CM_INC"; cxx=1 ;; esac
    # shellcheck disable=SC2086
    $comp $opts $(stack_usage "$opts") $finc $pflags -c "$f" -o "$o" 2>>"$obj/build.log" &
    running=$((running + 1))
    if [ $running -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
  done < <("${prog}_srcs" cm; for f in ${LLD_EXTRA:-}; do echo "$f"; done)
  wait
  for o in "${objs[@]}"; do
    [ -f "$o" ] || { echo "realprogs: compiling $name failed; see $obj/build.log" >&2; exit 1; }
  done
  # shellcheck disable=SC2086
  local gcclib; gcclib="$(dirname "$($LLD_GCC $mflags -print-libgcc-file-name)")"
  # shellcheck disable=SC2086
  local libdir; libdir="$(dirname "$($LLD_GCC $mflags -print-file-name=crt0.o)")"
  local libs=(-lc -lnosys -lm -lgcc)
  [ $cxx = 1 ] && libs=(-lstdc++ -lsupc++ "${libs[@]}")
  # shellcheck disable=SC2046
  $LLD -T "$(cm_lld_script)" -L "$gcclib" -L "$libdir" \
    "$gcclib/crti.o" "$gcclib/crtbegin.o" "$libdir/crt0.o" "${objs[@]}" \
    --start-group "${libs[@]}" --end-group "$gcclib/crtend.o" "$gcclib/crtn.o" \
    -Map="${elf%.elf}.map" -o "$elf" 2>>"$obj/build.log" || {
    echo "realprogs: linking $name failed; see $obj/build.log" >&2
    exit 1
  }
  finish arm-none-eabi-objcopy "$elf" "$obj"
}

base_builds() {
local prog kind opt compiler cname
for prog in lua sqlite bzip2 pcre2 jsoncpp; do
  for kind in cm a64; do
    for opt in -O2 -Os; do
      echo "realprogs: $prog $kind $opt" >&2
      build "${prog}-${kind}${opt,,}" "$prog" "$kind" gcc "$opt"
    done
  done
done
for prog in lua sqlite; do
  echo "realprogs: $prog a64 -O2 pac-ret" >&2
  build "${prog}-a64-o2-pac" "$prog" a64 gcc -O2 -mbranch-protection=pac-ret
done
# SQLite's one large unit compiles longest: it comes last.
for prog in lua bzip2 pcre2 jsoncpp sqlite; do
  for opt in -O2 -Os; do
    for kind in cm a64; do
      echo "realprogs: $prog $kind clang $opt" >&2
      build "${prog}-${kind}-clang${opt,,}" "$prog" "$kind" clang "$opt"
    done
  done
  for compiler in gcc clang; do
    echo "realprogs: $prog a64 $compiler -O2 branch-protection=standard" >&2
    cname=""; [ $compiler = clang ] && cname=-clang
    build "${prog}-a64${cname}-o2-bti" "$prog" a64 "$compiler" -O2 -mbranch-protection=standard
  done
done
}

# --- Builds as firmware and Linux programs are also linked: clang-19 with ld.lld-19, a vendor
# IDE's linker script, picolibc. Each compiles like build() but links its own way.
# build_linked NAME PROG KIND ARCH "CC CXX" "COMPILE FLAGS" "LINK DRIVER" "LINK FLAGS" WHAT [SOURCE...]:
# compiles PROG's sources (and the extra SOURCEs) with CC (C++ with CXX), links them with
# LINK DRIVER and LINK FLAGS into elf/NAME.elf with its derived files.
build_linked() {
  local name=$1 prog=$2 kind=$3 arch=$4 compilers=$5 cflags=$6 driver=$7 lflags=$8 what=$9
  shift 9
  local cc=${compilers% *} cxx=${compilers#* } objcopy=arm-none-eabi-objcopy
  [ "$kind" = a64 ] && objcopy=aarch64-linux-gnu-objcopy
  add_index "$name" "$arch" "$cc $cflags; linked by $driver $lflags" "$what"
  local elf="$OUT/elf/$name.elf"
  if [ "$FORCE" != 1 ] && [ -f "$elf" ] && [ -f "$OUT/elf/$name.stripped" ]; then return; fi
  skipped "$name" && return
  echo "realprogs: $name" >&2
  local obj="$OUT/obj/$name"
  rm -rf "$obj"; mkdir -p "$obj"
  local pflags; pflags="$(prog_cflags "$prog" "$kind")"
  local objs=() f o running=0 comp
  while read -r f; do
    o="$obj/$(basename "${f%.*}").o"
    objs+=("$o")
    comp=$cc
    case "$f" in *.cpp) comp=$cxx ;; esac
    # shellcheck disable=SC2086
    $comp $cflags $(stack_usage "$cflags") $pflags -c "$f" -o "$o" 2>>"$obj/build.log" &
    running=$((running + 1))
    if [ $running -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
  done < <("${prog}_srcs" "$kind"; for f in "$@"; do echo "$f"; done)
  wait
  for o in "${objs[@]}"; do
    [ -f "$o" ] || { echo "realprogs: compiling $name failed; see $obj/build.log" >&2; exit 1; }
  done
  # shellcheck disable=SC2086
  $driver $lflags "${objs[@]}" $(prog_libs "$prog" "$kind") -Wl,-Map="${elf%.elf}.map" -o "$elf" \
    2>>"$obj/build.log" || {
    echo "realprogs: linking $name failed; see $obj/build.log" >&2
    exit 1
  }
  finish "$objcopy" "$elf" "$obj"
}

# AArch64 Linux PIE by clang-19 at -O3 with LTO, linked by ld.lld-19, which leaves the
# addends of the relative relocations out of the file (or packs them with
# -z pack-relative-relocs).
lld_a64_builds() {
  local prog driver
  for prog in lua bzip2 pcre2 jsoncpp sqlite; do
    driver=$LLD_CLANG
    [ "$prog" = jsoncpp ] && driver=$LLD_CLANGXX
    build_linked "${prog}-a64-lld-o3-lto" "$prog" a64 aarch64 "$LLD_CLANG $LLD_CLANGXX" \
      "--target=aarch64-linux-gnu -fPIE -g -O3 -flto" \
      "$driver" "--target=aarch64-linux-gnu -fuse-ld=lld -pie -O3 -flto -g" "$(describe "$prog" a64)"
  done
  build_linked lua-a64-lld-o3-lto-relr lua a64 aarch64 "$LLD_CLANG $LLD_CLANGXX" \
    "--target=aarch64-linux-gnu -fPIE -g -O3 -flto" \
    "$LLD_CLANG" "--target=aarch64-linux-gnu -fuse-ld=lld -pie -O3 -flto -g -Wl,-z,pack-relative-relocs" \
    "$(describe lua a64)"
}

# jsoncpp for Cortex-M4, by GCC and by clang-19, linked with a linker script laid out as a
# vendor IDE's project script lays it out: the exception index in an output section named
# ".ARM", a vector table and a reset handler in front of the C library's start.
vendor_cm_builds() {
  cat >"$GLUE/vendor_cm.ld" <<'EOF'
ENTRY(Reset_Handler)
_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;
MEMORY
{
  RAM    (xrw)    : ORIGIN = 0x20000000,   LENGTH = 256K
  FLASH  (rx)     : ORIGIN = 0x8000000,    LENGTH = 2048K
}
SECTIONS
{
  .isr_vector : { . = ALIGN(4); KEEP(*(.isr_vector)) . = ALIGN(4); } >FLASH
  .text :
  {
    . = ALIGN(4);
    *(.text) *(.text*) *(.glue_7) *(.glue_7t) *(.eh_frame)
    KEEP (*(.init)) KEEP (*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH
  .rodata : { . = ALIGN(4); *(.rodata) *(.rodata*) . = ALIGN(4); } >FLASH
  .ARM.extab : { . = ALIGN(4); *(.ARM.extab* .gnu.linkonce.armextab.*) . = ALIGN(4); } >FLASH
  .ARM : { . = ALIGN(4); __exidx_start = .; *(.ARM.exidx*) __exidx_end = .; . = ALIGN(4); } >FLASH
  .preinit_array : { . = ALIGN(4); PROVIDE_HIDDEN (__preinit_array_start = .); KEEP (*(.preinit_array*)) PROVIDE_HIDDEN (__preinit_array_end = .); . = ALIGN(4); } >FLASH
  .init_array : { . = ALIGN(4); PROVIDE_HIDDEN (__init_array_start = .); KEEP (*(SORT(.init_array.*))) KEEP (*(.init_array*)) PROVIDE_HIDDEN (__init_array_end = .); . = ALIGN(4); } >FLASH
  .fini_array : { . = ALIGN(4); PROVIDE_HIDDEN (__fini_array_start = .); KEEP (*(SORT(.fini_array.*))) KEEP (*(.fini_array*)) PROVIDE_HIDDEN (__fini_array_end = .); . = ALIGN(4); } >FLASH
  _sidata = LOADADDR(.data);
  .data : { . = ALIGN(4); _sdata = .; *(.data) *(.data*) *(.RamFunc) *(.RamFunc*) . = ALIGN(4); _edata = .; } >RAM AT> FLASH
  . = ALIGN(4);
  .bss : { _sbss = .; __bss_start__ = _sbss; *(.bss) *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; __bss_end__ = _ebss; } >RAM
  ._user_heap_stack : { . = ALIGN(8); PROVIDE ( end = . ); PROVIDE ( _end = . ); . = . + _Min_Heap_Size; . = . + _Min_Stack_Size; . = ALIGN(8); } >RAM
  .ARM.attributes 0 : { *(.ARM.attributes) }
}
EOF
  cat >"$GLUE/vendor_start.c" <<'EOF'
/* The vector table and reset handler of a vendor project's startup file, cut down. */
extern void _start(void);
extern char _estack[];
void Reset_Handler(void) { _start(); }
void Default_Handler(void) { for (;;) {} }
__attribute__((section(".isr_vector"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))_estack, Reset_Handler, Default_Handler, Default_Handler};
EOF
  build_linked jsoncpp-cm-vendor-o2 jsoncpp cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" \
    "$CM_FLAGS -O2" arm-none-eabi-g++ "$CM_FLAGS -O2 --specs=nosys.specs -T $GLUE/vendor_cm.ld" \
    "$(describe jsoncpp cm); vendor-style linker script (index section .ARM)" "$GLUE/vendor_start.c"
  build_linked jsoncpp-cm-vendor-clang19-o2 jsoncpp cm armcortexm "$LLD_CLANG $LLD_CLANGXX" \
    "$CLANG_CM_FLAGS -O2 $LLD_CM_INC $LLD_CM_CXXINC" "${LLD_GCC%gcc*}g++${LLD_GCC#*gcc}" \
    "$CLANG_CM_LINK -T $GLUE/vendor_cm.ld" \
    "$(describe jsoncpp cm); vendor-style linker script (index section .ARM)" "$GLUE/vendor_start.c"
}

# PCRE2 with its Unicode tables for Cortex-M4 against picolibc, whose default linker script
# puts the constant data inside the executable .text output section, behind the code.
picolibc_builds() {
  build_linked pcre2-cm-picolibc-os pcre2 cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" \
    "$CM_FLAGS -Os --specs=picolibc.specs -DSUPPORT_UNICODE" arm-none-eabi-gcc \
    "$CM_FLAGS -Os --specs=picolibc.specs --oslib=semihost -Wl,--defsym=__flash_size=0x200000" \
    "$(describe pcre2 cm), with Unicode; picolibc (constant data inside .text)"
}

# Lua and SQLite for Cortex-M55 (Armv8.1-M with the vector extension) at -O3: low-overhead
# loops, tail-predicated vector loops, conditional selects and long shifts. GCC 12.2 with the
# vector extension writes one IT-block form that binutils 2.40 rejects; without if-conversion
# it builds.
CM55_FLAGS="-mcpu=cortex-m55 -mthumb -mfloat-abi=hard -g -O3 -fno-if-conversion -fno-if-conversion2"
m55_builds() {
  local prog
  for prog in lua sqlite; do
    build_linked "${prog}-m55-o3" "$prog" cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" "$CM55_FLAGS" \
      arm-none-eabi-gcc "$CM55_FLAGS $CM_LINK" "$(describe "$prog" cm); Cortex-M55 with the vector extension"
  done
}


# ld.lld's builds for Cortex-M4, SQLite last again.
cm_lld_builds() {
  local prog
  for prog in lua bzip2 pcre2 jsoncpp sqlite; do
    echo "realprogs: $prog cm $LLD_CLANG -O2 -flto, -Oz; $LLD" >&2
    build_cm_lld "${prog}-cm-lld-o2lto" "$prog" -O2 -flto
    build_cm_lld "${prog}-cm-lld-oz" "$prog" -Oz
  done
}

# Cortex-M33 with the Security Extension: libbz2 as a secure service behind five entry
# functions (-mcmse), their secure gateway veneers placed by GNU ld in .gnu.sgstubs
# (--cmse-implib), and a non-secure callback called through libgcc's trampoline. Lua as
# position-independent Cortex-M4 firmware (-fPIC -msingle-pic-base, r9 the GOT's base): as the
# compiler makes it by default, and with its data reached through the GOT, as firmware whose
# data is placed apart from its code is built (-mno-pic-data-is-text-relative).
bzlib_srcs() {
  local f
  for f in blocksort huffman crctable randtable compress decompress bzlib; do echo "$BZ/$f.c"; done
}
cmse_pic_builds() {
  cat >"$GLUE/secure_bz.c" <<'EOF'
/* A secure service: compression behind secure gateways; a non-secure callback is told of
 * each finished job. */
#include <arm_cmse.h>
#include "bzlib.h"
typedef void (*ns_done)(int status, unsigned len) __attribute__((cmse_nonsecure_call));
static ns_done done_cb;
static char work[65536];
static unsigned jobs;
static int nonsecure(void *p, unsigned n) { return cmse_check_address_range(p, n, CMSE_NONSECURE) != 0; }
__attribute__((cmse_nonsecure_entry)) void sec_register_done(ns_done f) { done_cb = cmse_nsfptr_create(f); }
__attribute__((cmse_nonsecure_entry)) int sec_compress(const char *src, unsigned n, unsigned *out_len) {
  if (!nonsecure((void *)src, n) || !nonsecure(out_len, sizeof *out_len)) return -1;
  unsigned len = sizeof work;
  int r = BZ2_bzBuffToBuffCompress(work, &len, (char *)src, n, 9, 0, 30);
  *out_len = len;
  ++jobs;
  if (done_cb) done_cb(r, len);
  return r;
}
__attribute__((cmse_nonsecure_entry)) int sec_decompress(char *dst, unsigned cap, unsigned *out_len) {
  if (!nonsecure(dst, cap) || !nonsecure(out_len, sizeof *out_len)) return -1;
  unsigned len = cap;
  int r = BZ2_bzBuffToBuffDecompress(dst, &len, work, *out_len, 0, 0);
  *out_len = len;
  ++jobs;
  if (done_cb) done_cb(r, len);
  return r;
}
__attribute__((cmse_nonsecure_entry)) unsigned sec_jobs(void) { return jobs; }
__attribute__((cmse_nonsecure_entry)) const char *sec_version(void) { return BZ2_bzlibVersion(); }
void bz_internal_error(int code) { (void)code; for (;;) {} }
int main(void) { for (;;) __asm__ volatile("wfi"); }
EOF
  local m33="-mcpu=cortex-m33 -mthumb -mcmse -g -O2"
  build_linked bzip2-cm33-cmse-o2 bzlib cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" \
    "$m33 -DBZ_NO_STDIO -I$BZ" arm-none-eabi-gcc \
    "$m33 --specs=nosys.specs -Wl,--section-start=.gnu.sgstubs=0x100000 -Wl,--cmse-implib -Wl,--out-implib=$OUT/obj/bzip2-cm33-cmse-o2/implib.o" \
    "libbz2 1.0.8 as a Cortex-M33 secure service: five entry functions, a non-secure callback (Debian bzip2)" \
    "$GLUE/secure_bz.c"
  build_linked lua-cm-pic-o2 lua cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" \
    "$CM_FLAGS -O2 -fPIC -msingle-pic-base" arm-none-eabi-gcc "$CM_FLAGS -O2 --specs=nosys.specs" \
    "$(describe lua cm); position-independent, r9 the GOT's base"
  build_linked lua-cm-pic-got-o2 lua cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" \
    "$CM_FLAGS -O2 -fPIC -msingle-pic-base -mno-pic-data-is-text-relative" arm-none-eabi-gcc \
    "$CM_FLAGS -O2 --specs=nosys.specs" "$(describe lua cm); position-independent, its data through the GOT"
}

# --- Rust firmware (rustfw-cm-OPT, rustfw-a64-OPT): bench/rustfw/main.rs, a no_std program
# of our own (a byte-code machine's large `match`, devices behind trait objects, core::fmt,
# panics), for thumbv7em-none-eabihf and aarch64-unknown-none at opt-level s, 2 and 3, by
# Debian's rustc. There is no crate registry: `core` is compiled from Debian's rust-src
# (RUSTC_BOOTSTRAP=1), bench/rustfw/builtins.rs stands for compiler_builtins (the memory
# routines; the integer helpers come from libgcc), and the GNU linkers link. Every object
# carries the compiler's own frame sizes (-Z emit-stack-sizes, section .stack_sizes in
# NAME.elf) for the stack depth's check.
RUSTFW="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/rustfw"
# rust_build NAME OPT(s|2|3) TARGET RUSTC CORE LINKER LIBGCC: CORE is rust-src's
# library/core/src/lib.rs as RUSTC sees it, LINKER and LIBGCC those that RUSTC runs and sees.
rust_build() {
  local name=$1 opt=$2 target=$3 rustc_bin=$4 core=$5 ld=$6 libgcc=$7 script objcopy arch
  case "$target" in
    aarch64*) arch=aarch64; objcopy=aarch64-linux-gnu-objcopy; script="$RUSTFW/link_a64.ld" ;;
    *) arch=armcortexm; objcopy=arm-none-eabi-objcopy; script="$RUSTFW/link_cm.ld" ;;
  esac
  local flags="--edition 2021 --target $target -C opt-level=$opt -C panic=abort -C debuginfo=2 -Z emit-stack-sizes"
  add_index "$name" "$arch" "$(basename "$rustc_bin") $flags; core from rust-src; linked by $ld" \
    "Rust no_std firmware: byte-code machine, trait objects, core::fmt, panics (bench/rustfw)"
  local elf="$OUT/elf/$name.elf"
  if [ "$FORCE" != 1 ] && [ -f "$elf" ] && [ -f "$OUT/elf/$name.stripped" ]; then return; fi
  skipped "$name" && return
  echo "realprogs: $name" >&2
  local obj="$OUT/obj/$name"
  rm -rf "$obj"; mkdir -p "$obj"
  local rustc=(env RUSTC_BOOTSTRAP=1 "$rustc_bin")
  # shellcheck disable=SC2086
  { "${rustc[@]}" $flags --crate-type rlib --crate-name core "$core" -o "$obj/libcore.rlib" &&
    "${rustc[@]}" $flags -L "$obj" --crate-type rlib --crate-name compiler_builtins "$RUSTFW/builtins.rs" \
      -o "$obj/libcompiler_builtins.rlib" &&
    "${rustc[@]}" $flags -L "$obj" --crate-type bin --crate-name fw -C linker="$ld" -C linker-flavor=ld \
      -C link-arg=-T"$script" -C link-arg="$libgcc" -C link-arg=-Map="${elf%.elf}.map" "$RUSTFW/main.rs" \
      -o "$elf"; } 2>>"$obj/build.log" || {
    echo "realprogs: building $name failed; see $obj/build.log" >&2
    exit 1
  }
  finish "$objcopy" "$elf" "$obj"
}

# Debian 12's rustc for Cortex-M4 (NAME-cm-OPT) and AArch64 (NAME-a64-OPT).
host_rust() {
  RUSTC=${RUSTC:-/usr/bin/rustc}
  RUST_CORE=$(ls -d /usr/src/rustc-*/library/core/src/lib.rs 2>/dev/null | head -1)
  if [ ! -x "$RUSTC" ] || [ -z "$RUST_CORE" ]; then
    echo "realprogs: missing $RUSTC or rust-src; install the Debian packages rustc rust-src" >&2
    exit 2
  fi
}
rust_builds() {
  host_rust
  local opt
  for opt in s 2 3; do
    rust_build "rustfw-cm-o$opt" "$opt" thumbv7em-none-eabihf "$RUSTC" "$RUST_CORE" arm-none-eabi-ld \
      "$(arm-none-eabi-gcc -mthumb -mcpu=cortex-m4 -mfloat-abi=hard -mfpu=fpv4-sp-d16 -print-libgcc-file-name)"
  done
  for opt in s 2 3; do
    rust_build "rustfw-a64-o$opt" "$opt" aarch64-unknown-none "$RUSTC" "$RUST_CORE" aarch64-linux-gnu-ld \
      "$(aarch64-linux-gnu-gcc -print-libgcc-file-name)"
  done
}

# Armv6-M (Cortex-M0+) by GCC (NAME-m0-OPT): no 32-bit branch but bl, so far jumps inside a
# function are bl, and switches go through libgcc's __gnu_thumb1_case_* helpers (-Os) or
# through ldr and mov pc with the table in .rodata (-O2).
m0_builds() {
  local prog opt
  for prog in lua sqlite; do
    for opt in -O2 -Os; do
      build_linked "${prog}-m0${opt,,}" "$prog" cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" \
        "-mcpu=cortex-m0plus -mthumb -g $opt" arm-none-eabi-gcc \
        "-mcpu=cortex-m0plus -mthumb -g $opt --specs=nosys.specs" "$(describe "$prog" cm); Armv6-M"
    done
  done
}

# --- The matrix of compilers, profiles and layouts (NAME-CPU[-COMPILER][-LAYOUT]-OPT; GCC 12
# unnamed): Cortex-M0+ (m0) and Cortex-M23 (m23, Armv8-M Baseline) by GCC 12 and 14 and by
# clang-19 with ld.lld; Cortex-M55 (m55) and Cortex-M85 (m85, PACBTI) by GCC 14 and clang-19
# -O3; a Cortex-M7 with code in ITCM at address 0 and in RAM (m7-itcm); AArch64 by clang-19
# with the machine outliner and BTI (a64-clang19-outline); the Rust firmware by Debian 12's
# rustc (rust163) and rustc 1.85 (rust185) for thumbv6m (m0), thumbv7em (cm), thumbv8m.main
# (m33) and aarch64 (a64). GCC 14 is arm-none-eabi-gcc-14 (GCC14 to choose another), rustc
# 1.85 is rustc-1.85 (RUSTC_NEW) with its rust-src at RUST_NEW_CORE.
GCC14=${GCC14:-arm-none-eabi-gcc-14}
RUSTC_NEW=${RUSTC_NEW:-rustc-1.85}
RUST_NEW_CORE=${RUST_NEW_CORE:-/usr/lib/rustlib/src/rust/library/core/src/lib.rs}
M0="-mcpu=cortex-m0plus -mthumb"
M23="-mcpu=cortex-m23 -mthumb"
M55="-mcpu=cortex-m55 -mthumb -mfloat-abi=hard"
# ld.lld keeps the build attributes of its first input (the multilib's crti.o): the multilib
# linked to clang's Cortex-M55 code must say Armv8.1-M, as GNU ld's merge of them does.
M55_LIBS="-mthumb -march=armv8.1-m.main+mve -mfloat-abi=hard"
M85="-mcpu=cortex-m85 -mthumb -mfloat-abi=hard -mbranch-protection=standard"

# gcc_cm NAME PROG GCC "CPU FLAGS" OPT WHAT: GCC for a Cortex-M, newlib with nosys.
gcc_cm() {
  local name=$1 prog=$2 gcc=$3 cpu=$4 opt=$5 what=$6
  build_linked "$name" "$prog" cm armcortexm "$gcc ${gcc%gcc*}g++${gcc#*gcc}" "$cpu -g $opt" "$gcc" \
    "$cpu -g $opt --specs=nosys.specs" "$(describe "$prog" cm); $what"
}

# lld_cm NAME PROG "CLANG TARGET FLAGS" "GNU MULTILIB FLAGS" OPT WHAT: clang-19 and ld.lld-19.
lld_cm() {
  LLD_TFLAGS="$3 -g" LLD_MFLAGS="$4" LLD_WHAT="$6" build_cm_lld "$1" "$2" "$5"
}
LLD_M0="--target=thumbv6m-none-eabi -mcpu=cortex-m0plus"
LLD_M23="--target=thumbv8m.base-none-eabi -mcpu=cortex-m23"
LLD_M55="--target=thumbv8.1m.main-none-eabihf -mcpu=cortex-m55 -mfloat-abi=hard"
LLD_M85="--target=thumbv8.1m.main-none-eabihf -mcpu=cortex-m85 -mfloat-abi=hard -mbranch-protection=standard"

# Lua for a Cortex-M7 laid out as vendors lay out such parts: the interpreter's loop and calls
# (lvm.c, ldo.c) in ITCM at address 0, the table and string code (ltable.c, lstring.c) at the
# start of .data in RAM at 0x20000000, both loaded from flash and copied by the reset handler.
# GNU ld reaches them from flash (and flash from them) through long-branch veneers; .data,
# whose first input is code, gets the flags AX.
m7_itcm_build() {
  cat >"$GLUE/m7_itcm.ld" <<'EOF'
ENTRY(Reset_Handler)
_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Heap_Size = 0x2000;
_Min_Stack_Size = 0x2000;
MEMORY
{
  ITCMRAM (xrw)   : ORIGIN = 0x00000000,   LENGTH = 64K
  FLASH   (rx)    : ORIGIN = 0x08000000,   LENGTH = 2048K
  RAM     (xrw)   : ORIGIN = 0x20000000,   LENGTH = 512K
}
SECTIONS
{
  .isr_vector : { . = ALIGN(4); KEEP(*(.isr_vector)) . = ALIGN(4); } >FLASH
  .text :
  {
    . = ALIGN(4);
    *(EXCLUDE_FILE(*lvm.o *ldo.o *ltable.o *lstring.o) .text)
    *(EXCLUDE_FILE(*lvm.o *ldo.o *ltable.o *lstring.o) .text*)
    *(.glue_7) *(.glue_7t) *(.eh_frame)
    KEEP (*(.init)) KEEP (*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH
  .rodata : { . = ALIGN(4); *(.rodata) *(.rodata*) . = ALIGN(4); } >FLASH
  .ARM.extab : { . = ALIGN(4); *(.ARM.extab* .gnu.linkonce.armextab.*) . = ALIGN(4); } >FLASH
  .ARM : { . = ALIGN(4); __exidx_start = .; *(.ARM.exidx*) __exidx_end = .; . = ALIGN(4); } >FLASH
  .preinit_array : { . = ALIGN(4); PROVIDE_HIDDEN (__preinit_array_start = .); KEEP (*(.preinit_array*)) PROVIDE_HIDDEN (__preinit_array_end = .); . = ALIGN(4); } >FLASH
  .init_array : { . = ALIGN(4); PROVIDE_HIDDEN (__init_array_start = .); KEEP (*(SORT(.init_array.*))) KEEP (*(.init_array*)) PROVIDE_HIDDEN (__init_array_end = .); . = ALIGN(4); } >FLASH
  .fini_array : { . = ALIGN(4); PROVIDE_HIDDEN (__fini_array_start = .); KEEP (*(SORT(.fini_array.*))) KEEP (*(.fini_array*)) PROVIDE_HIDDEN (__fini_array_end = .); . = ALIGN(4); } >FLASH
  _siitcm = LOADADDR(.itcm);
  .itcm : { . = ALIGN(4); _sitcm = .; *(.itcm) *(.itcm*) *lvm.o(.text .text*) *ldo.o(.text .text*) . = ALIGN(4); _eitcm = .; } >ITCMRAM AT> FLASH
  _sidata = LOADADDR(.data);
  .data : { . = ALIGN(4); _sdata = .; *(.RamFunc) *(.RamFunc*) *ltable.o(.text .text*) *lstring.o(.text .text*) *(.data) *(.data*) . = ALIGN(4); _edata = .; } >RAM AT> FLASH
  . = ALIGN(4);
  .bss : { _sbss = .; __bss_start__ = _sbss; *(.bss) *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; __bss_end__ = _ebss; } >RAM
  ._user_heap_stack : { . = ALIGN(8); PROVIDE ( end = . ); PROVIDE ( _end = . ); . = . + _Min_Heap_Size; . = . + _Min_Stack_Size; . = ALIGN(8); } >RAM
  .ARM.attributes 0 : { *(.ARM.attributes) }
}
EOF
  cat >"$GLUE/m7_start.c" <<'EOF'
/* A vendor project's reset handler, cut down: copies the ITCM code and .data (code in RAM
 * among it) from flash, then starts the C library. */
extern void _start(void);
extern char _estack[];
extern unsigned _siitcm[], _sitcm[], _eitcm[], _sidata[], _sdata[], _edata[];
static void copy(unsigned *dst, const unsigned *src, const unsigned *end) { while (dst < end) *dst++ = *src++; }
void Reset_Handler(void) {
  copy(_sitcm, _siitcm, _eitcm);
  copy(_sdata, _sidata, _edata);
  _start();
}
void Default_Handler(void) { for (;;) {} }
__attribute__((section(".isr_vector"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))_estack, Reset_Handler, Default_Handler, Default_Handler};
EOF
  local m7="-mcpu=cortex-m7 -mthumb -mfpu=fpv5-d16 -mfloat-abi=hard -g -O2"
  build_linked lua-m7-itcm-o2 lua cm armcortexm "arm-none-eabi-gcc arm-none-eabi-g++" "$m7" arm-none-eabi-gcc \
    "$m7 --specs=nosys.specs -T $GLUE/m7_itcm.ld" \
    "$(describe lua cm); Cortex-M7, lvm/ldo in ITCM at 0, ltable/lstring at the start of .data (RAM), veneers" \
    "$GLUE/m7_start.c"
}

# AArch64 Linux PIE Lua by clang-19 with the machine outliner and BTI, linked by ld.lld-19.
a64_outline_build() {
  local f="--target=aarch64-linux-gnu -fPIE -g -O2 -moutline -mbranch-protection=standard"
  build_linked lua-a64-clang19-outline-o2 lua a64 aarch64 "$LLD_CLANG $LLD_CLANGXX" "$f" "$LLD_CLANG" \
    "--target=aarch64-linux-gnu -fuse-ld=lld -pie -g" "$(describe lua a64); machine outliner, BTI"
}

# rust_matrix NAME OPT TARGET WHICH(163|185) "GNU MULTILIB FLAGS": the integer helpers come
# from the host's libgcc of that multilib, copied beside the objects where rustc 1.85 sees it.
rust_matrix() {
  local name=$1 opt=$2 target=$3 which=$4 mflags=$5 rustc core ld libgcc
  case "$target" in
    aarch64*) ld=aarch64-linux-gnu-ld; libgcc=$(aarch64-linux-gnu-gcc -print-libgcc-file-name) ;;
    # shellcheck disable=SC2086
    *) ld=arm-none-eabi-ld; libgcc=$(arm-none-eabi-gcc $mflags -print-libgcc-file-name) ;;
  esac
  if [ "$which" = 163 ]; then
    host_rust
    rustc=$RUSTC; core=$RUST_CORE
  else
    rustc=$RUSTC_NEW; core=$RUST_NEW_CORE
    cp "$libgcc" "$OUT/obj/libgcc-$name.a"
    libgcc="$OUT/obj/libgcc-$name.a"
  fi
  rust_build "$name" "$opt" "$target" "$rustc" "$core" "$ld" "$libgcc"
}

# The matrix's builds that the checks need first, then the rest of it.
matrix_first() {
  gcc_cm lua-m23-o2 lua arm-none-eabi-gcc "$M23" -O2 "Cortex-M23 (Armv8-M Baseline)"
  lld_cm lua-m0-clang19-o2 lua "$LLD_M0" "$M0" -O2 "Armv6-M"
  m7_itcm_build
  lld_cm lua-m55-clang19-o3 lua "$LLD_M55" "$M55_LIBS" -O3 "Cortex-M55 with the vector extension"
  a64_outline_build
  rust_matrix rustfw-m0-rust185-o2 2 thumbv6m-none-eabi 185 "$M0"
  lld_cm sqlite-m55-clang19-o3 sqlite "$LLD_M55" "$M55_LIBS" -O3 "Cortex-M55 with the vector extension"
  gcc_cm sqlite-m85-gcc14-o2 sqlite "$GCC14" "$M85" -O2 "Cortex-M85, PACBTI"
}
matrix_rest() {
  gcc_cm lua-m23-os lua arm-none-eabi-gcc "$M23" -Os "Cortex-M23 (Armv8-M Baseline)"
  lld_cm lua-m23-clang19-o2 lua "$LLD_M23" "$M23" -O2 "Cortex-M23 (Armv8-M Baseline)"
  rust_matrix rustfw-m0-rust163-o2 2 thumbv6m-none-eabi 163 "$M0"
  rust_matrix rustfw-m0-rust185-os s thumbv6m-none-eabi 185 "$M0"
  rust_matrix rustfw-cm-rust185-o2 2 thumbv7em-none-eabihf 185 "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16"
  rust_matrix rustfw-m33-rust163-o2 2 thumbv8m.main-none-eabi 163 "-mcpu=cortex-m33 -mthumb"
  rust_matrix rustfw-m33-rust185-o2 2 thumbv8m.main-none-eabi 185 "-mcpu=cortex-m33 -mthumb"
  rust_matrix rustfw-a64-rust185-o2 2 aarch64-unknown-none 185 ""
  gcc_cm lua-m0-gcc14-o2 lua "$GCC14" "$M0" -O2 "Armv6-M"
  gcc_cm lua-m23-gcc14-o2 lua "$GCC14" "$M23" -O2 "Cortex-M23 (Armv8-M Baseline)"
  gcc_cm lua-m55-gcc14-o3 lua "$GCC14" "$M55" -O3 "Cortex-M55 with the vector extension"
  gcc_cm lua-m85-gcc14-o2 lua "$GCC14" "$M85" -O2 "Cortex-M85, PACBTI"
  lld_cm lua-m85-clang19-o3 lua "$LLD_M85" "$M85" -O3 "Cortex-M85, PACBTI"
  gcc_cm lua-cm-gcc14-o2 lua "$GCC14" "-mcpu=cortex-m4 -mthumb" -O2 "GCC 14"
  lld_cm lua-m0-clang19-oz lua "$LLD_M0" "$M0" -Oz "Armv6-M"
  gcc_cm sqlite-m23-o2 sqlite arm-none-eabi-gcc "$M23" -O2 "Cortex-M23 (Armv8-M Baseline)"
  LLD_EXTRA="$GLUE/atomic_v6m.c" lld_cm sqlite-m0-clang19-o2 sqlite "$LLD_M0" "$M0" -O2 "Armv6-M"
  gcc_cm sqlite-m55-gcc14-o3 sqlite "$GCC14" "$M55" -O3 "Cortex-M55 with the vector extension"
  gcc_cm sqlite-cm-gcc14-o2 sqlite "$GCC14" "-mcpu=cortex-m4 -mthumb" -O2 "GCC 14"
  lld_cm sqlite-m85-clang19-o3 sqlite "$LLD_M85" "$M85" -O3 "Cortex-M85, PACBTI"
}

# INDEX.txt: every build of this run made so far, then those of an earlier run this one has
# not reached yet; rewritten as each build lands, so that it lists what exists.
write_index() {
  local line name seen=" "
  {
    echo "# Real programs for the benchmarks, made by bench/realprogs.sh from Debian $SUITE sources."
    echo "# Per NAME in elf/: NAME.elf (full DWARF), NAME.debug (only the debug sections),"
    echo "# NAME.stripped (--strip-all + debuglink), NAME.nodebug (--strip-debug + debuglink),"
    echo "# NAME.map (the linker's map) and NAME.su (the compiler's -fstack-usage; Rust: .stack_sizes)."
    echo "# Cortex-M: newlib with --specs=nosys.specs. AArch64: glibc, PIE."
    echo "# clang builds (-clang-): newlib's headers on Cortex-M; linked by the GNU toolchain."
    echo "# ld.lld builds (-cm-lld-, -clang19-): clang-19, newlib, linked by ld.lld-19 with a flash/RAM script."
    echo "# -gcc14-: GCC 14; -rust163-/-rust185-: the rustc of that version."
    printf '%-28s %-9s %-52s %s\n' NAME ARCH OPTIONS WHAT
    for line in "${INDEX_LINES[@]}"; do
      name=${line%% *}
      if [ -f "$OUT/elf/$name.elf" ] || [ -f "$OUT/elf/$name" ]; then
        echo "$line"
        seen+="$name "
      fi
    done
    if [ -f "$OUT/INDEX.txt" ]; then
      while IFS= read -r line; do
        case "$line" in '#'* | 'NAME '*) continue ;; esac
        name=${line%% *}
        case "$seen" in *" $name "*) continue ;; esac
        if [ -f "$OUT/elf/$name.elf" ] || [ -f "$OUT/elf/$name" ]; then echo "$line"; fi
      done <"$OUT/INDEX.txt"
    fi
  } >"$OUT/INDEX.txt.$$"
  mv "$OUT/INDEX.txt.$$" "$OUT/INDEX.txt"
}

cp "$A64_LIBC" "$OUT/elf/libc-a64.so"
add_index libc-a64.so aarch64 "(as shipped, stripped; no debug file)" \
  "The toolchain's own AArch64 GNU C library shared object ($A64_LIBC)"

matrix_first
matrix_rest
m0_builds
m55_builds
cmse_pic_builds
rust_builds
base_builds
lld_a64_builds
vendor_cm_builds
picolibc_builds
cm_lld_builds
write_index
echo "realprogs: $(ls "$OUT"/elf/*.elf | wc -l) programs and the C library in $OUT/elf; see $OUT/INDEX.txt" >&2
