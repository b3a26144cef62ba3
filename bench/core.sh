#!/usr/bin/env bash
# Times the vorrel program writing every single-ELF output (segments, blocks, call graph,
# ELF info, symbol map, listing) against `objdump -dl` of the image's toolchain, measured
# alternately in the same run, on three generated images with DWARF: the bench Cortex-M
# image, one with twice its code, and an AArch64 one. Per image it prints the ratio of the
# medians, both peak memories, a phase table of one logged run and, for the bench image,
# the time on one CPU (taskset -c 0).
#
#   bench/core.sh [build dir]     (default: build-bench, configured Release when new)
#
# RUNS (3), FILES (80), FUNCS (100) tune the run; IMAGES picks images ("bench double
# aarch64"); CPU1=0 skips the one-CPU runs. SAVE_REF=dir keeps the outputs of every image
# under dir; REF=dir compares them byte for byte with the outputs kept there (speed work
# must not change one byte), and the script fails on a difference. VORREL=program times that
# program (another commit's build) instead of building one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/core-bench"
RUNS=${RUNS:-3}
FILES=${FILES:-80}
FUNCS=${FUNCS:-100}
IMAGES=${IMAGES:-bench double aarch64}
CPU1=${CPU1:-1}
REF=${REF:-}
SAVE_REF=${SAVE_REF:-}

need() {
  command -v "$1" >/dev/null 2>&1 && return
  local SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y "$2"
}
need arm-none-eabi-gcc gcc-arm-none-eabi
need aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu

if [ -z "${VORREL:-}" ]; then
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$BUILD" -j4 vorrel_program >/dev/null
  VORREL="$BUILD/bin/vorrel"
fi
mkdir -p "$WORK"

# One translation unit of FUNCS functions: branches, a loop, a switch and calls, so that
# an image holds thousands of functions and megabytes of code.
gen_unit() {
  local f=$1
  echo "extern volatile int sink$f;"
  echo "static inline int mix$f(int a, int b) { return (a * 31) ^ (b + $f); }"
  for i in $(seq 1 "$FUNCS"); do
    prev=$(( i > 1 ? i - 1 : 1 ))
    echo "int f${f}_$i(int *p, int n) {"
    echo "  int s = $i;"
    echo "  for (int k = 0; k < n; ++k) { s = mix$f(s, p[k]); if (s > $((i * 7))) s -= p[k & 3]; }"
    echo "  switch (s & 7) {"
    for c in 0 1 2 3 4 5 6; do
      echo "  case $c: s = s * $((c + 3)) + p[$c] - (s >> $((c + 1))); sink$f = s; break;"
    done
    echo "  default: s ^= 0x$((i * 13 + f))5a; }"
    echo "  if (s & 1) s += f${f}_${prev}(p + 1, n - 1);"
    echo "  if (s & 2) s -= f${f}_${prev}(p + 2, n - 2);"
    echo "  return s;"
    echo "}"
  done
  echo "volatile int sink$f;"
}

# make_image NAME UNITS CC FLAGS...: $WORK/NAME/NAME.elf, built once.
make_image() {
  local name=$1 units=$2 cc=$3
  shift 3
  local dir="$WORK/$name"
  ELF="$dir/$name.elf"
  [ -f "$ELF" ] && return
  mkdir -p "$dir"
  local objs=()
  for f in $(seq 1 "$units"); do
    gen_unit "$f" >"$dir/u$f.c"
    "$cc" "$@" -O2 -g -ffunction-sections -c "$dir/u$f.c" -o "$dir/u$f.o" &
    objs+=("$dir/u$f.o")
    if (( f % 4 == 0 )); then wait; fi
  done
  wait
  echo "int main(void) { return 0; }" >"$dir/main.c"
  "$cc" "$@" -O2 -g -c "$dir/main.c" -o "$dir/main.o"
  "$cc" "$@" -nostdlib -Wl,-e,main "${objs[@]}" "$dir/main.o" -o "$ELF.tmp"
  mv "$ELF.tmp" "$ELF"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall_of() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s }' "$1"; }
rss_of() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

# run_vorrel OUT LEVEL [prefix command...]: every single-ELF output of $ELF into OUT.
run_vorrel() {
  local out=$1 level=$2
  shift 2
  rm -rf "$out" && mkdir -p "$out"
  "$@" "$VORREL" -e "$ELF" -l "$level" \
    --slice "$out/segments.csv" --blocks "$out/blocks.csv" --plot "$out/callgraph.dot" \
    --elfinfo "$out/elfinfo.csv" --dump-sym-map "$out/symmap.csv" --dump-asm "$out/listing.asm"
}

# The phase table of one run logged at INFO level: the time from each phase's first log
# line to the next phase's.
phase_table() {
  local log=$1
  python3 - "$log" <<'EOF'
import re, sys
marks = [
    ("ELF reading", "initializing new elf analyser"),
    ("symbols, demangling", "loading elf symbols"),
    ("data ranges", "building custom elf data"),
    ("disassembly", "starting disassembly"),
    ("model set-up", "disassembly complete"),
    ("blocks and graphs", "using block splitting"),
    ("writers", "generating elfinfo report"),
    ("clean-up", "vorrel done in"),
]
stamp = re.compile(r"^(\d\d):(\d\d):(\d\d)[.,](\d+)")
# Work running beside the phases logs its own time: the DWARF resolver (beside the model)
# and each writer (the writers run side by side).
beside = re.compile(r"(dwarf resolver built beside the model|\S+ written) in ([0-9.]+) s")
events = []
side = []
for line in open(sys.argv[1], errors="replace"):
    m = stamp.search(line)
    if not m:
        continue
    t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + float("0." + m.group(4))
    if not events:
        events.append(("start-up", t))
    b = beside.search(line)
    if b:
        side.append((b.group(1).replace(" written", "").rsplit("/", 1)[-1], float(b.group(2))))
    for name, needle in marks:
        if needle in line and all(n != name for n, _ in events):
            events.append((name, t))
            break
    last = t
if not events:
    print("  (no timestamps in the log)")
    sys.exit()
events.append(("end", last))
for (name, t0), (_, t1) in zip(events, events[1:]):
    print(f"  {name:<22} {t1 - t0:7.3f} s")
for name, took in side:
    print(f"    {name:<36} {took:7.3f} s (beside)")
EOF
}

compare_outputs() {
  local name=$1 out=$2
  if [ -n "$SAVE_REF" ]; then
    rm -rf "${SAVE_REF:?}/$name" && mkdir -p "$SAVE_REF/$name" && cp "$out"/* "$SAVE_REF/$name/"
    echo "  outputs kept in $SAVE_REF/$name"
  fi
  if [ -n "$REF" ]; then
    local bad=0
    for f in "$REF/$name"/*; do
      if ! cmp -s "$f" "$out/$(basename "$f")"; then
        echo "  OUTPUT CHANGED: $(basename "$f")"
        bad=1
      fi
    done
    [ "$bad" -eq 0 ] && echo "  outputs byte-identical to $REF/$name" || FAILED=1
  fi
}

FAILED=0
for image in $IMAGES; do
  case $image in
    bench) make_image bench "$FILES" arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb; OBJDUMP=arm-none-eabi-objdump ;;
    double) make_image double $((2 * FILES)) arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb; OBJDUMP=arm-none-eabi-objdump ;;
    aarch64) make_image aarch64 "$FILES" aarch64-linux-gnu-gcc; OBJDUMP=aarch64-linux-gnu-objdump ;;
    *) echo "unknown image $image" >&2; exit 2 ;;
  esac
  dir="$WORK/$image"
  ours=() theirs=() peak=0 peer_peak=0
  # Alternating, so that a burst of load on the machine hits both sides alike.
  for r in $(seq 1 "$RUNS"); do
    run_vorrel "$dir/out" warning /usr/bin/time -v -o "$dir/time.txt"
    ours+=("$(wall_of "$dir/time.txt")")
    kib=$(rss_of "$dir/time.txt")
    [ "$kib" -gt "$peak" ] && peak=$kib
    /usr/bin/time -v -o "$dir/time.txt" "$OBJDUMP" -dl "$ELF" >"$dir/objdump.txt"
    theirs+=("$(wall_of "$dir/time.txt")")
    kib=$(rss_of "$dir/time.txt")
    [ "$kib" -gt "$peer_peak" ] && peer_peak=$kib
  done
  ours_med=$(printf '%s\n' "${ours[@]}" | median)
  theirs_med=$(printf '%s\n' "${theirs[@]}" | median)
  text=$("${OBJDUMP%objdump}size" -A "$ELF" | awk '$1 == ".text" { print $2 }')
  insns=$(grep -c '^ *[0-9a-f]*:	' "$dir/objdump.txt" || true)
  echo "== $image: $(stat -c %s "$ELF") bytes, .text $text bytes, $insns instructions"
  echo "  vorrel (all outputs): median ${ours_med} s over $RUNS runs (${ours[*]})"
  echo "  $OBJDUMP -dl: median ${theirs_med} s over $RUNS runs (${theirs[*]})"
  printf "  ratio vorrel/objdump: %.2f (goal: at most 1.0)\n" "$(echo "$ours_med / $theirs_med" | bc -l)"
  printf "  peak memory: vorrel %.1f MiB, objdump %.1f MiB (%.2fx; goal: at most 4x), %.3f KiB per instruction\n" \
    "$(echo "$peak / 1024" | bc -l)" "$(echo "$peer_peak / 1024" | bc -l)" "$(echo "$peak / $peer_peak" | bc -l)" \
    "$(echo "$peak / ($insns + 1)" | bc -l)"
  compare_outputs "$image" "$dir/out"
  run_vorrel "$dir/out-log" INFO >"$dir/log.txt" 2>&1
  echo "  phases (one run logged at INFO):"
  phase_table "$dir/log.txt"
  if [ "$CPU1" = 1 ] && [ "$image" = bench ]; then
    one=()
    for r in $(seq 1 "$RUNS"); do
      run_vorrel "$dir/out1" warning /usr/bin/time -v -o "$dir/time.txt" taskset -c 0
      one+=("$(wall_of "$dir/time.txt")")
    done
    echo "  one CPU (taskset -c 0): median $(printf '%s\n' "${one[@]}" | median) s over $RUNS runs (${one[*]})"
  fi
done
exit "$FAILED"
