#!/usr/bin/env bash
# Times the vorrel program writing every single-ELF output (segments, blocks, call graph,
# ELF info, symbol map, variable accesses, listing) against `objdump -dl` of the image's
# toolchain and `llvm-objdump -d --line-numbers`, on three generated images with DWARF (the
# bench Cortex-M image, one with twice its code, an AArch64 one) and on real programs of
# bench/realprogs.sh. The commands take turns round by round (the order rotating), so that
# a burst of load hits all alike; the machine's 1-minute load average at the start and the
# end of each ELF's rounds is printed beside its ratios. Per ELF it prints the medians of
# wall and processor (user+sys) time and their ratios, vorrel without --slice, both tools on
# one CPU (taskset -c 0), both peak memories, the floor (capstone decode and format of the
# code, the DWARF line tables, writing as many bytes as vorrel wrote: bench/floor_bench.cpp;
# taken in every round like the commands, since its writing part moves most with the state
# of the page cache) with vorrel's processor time against it, and a phase table of one
# logged run.
#
#   bench/core.sh [build dir]     (default: build-bench, configured Release when new)
#
# RUNS (3), FILES (80), FUNCS (100) tune the run; IMAGES picks generated images ("bench
# double aarch64"); REAL picks programs of $REALPROGS_DIR/elf (default /work/realprogs,
# made by bench/realprogs.sh when missing; REAL="" skips them); CPU1=0 skips the one-CPU
# runs. SAVE_REF=dir keeps the outputs of every ELF under dir; REF=dir compares them byte
# for byte with the outputs kept there (speed work must not change one byte), and the
# script fails on a difference. VORREL=program times that program (another commit's build)
# instead of building one. BEFORE=program times that program too, in the same rounds (an
# earlier commit's build): its figures and vorrel's against it are printed, and its outputs
# must be byte-identical to vorrel's.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/core-bench"
RUNS=${RUNS:-3}
FILES=${FILES:-80}
FUNCS=${FUNCS:-100}
IMAGES=${IMAGES-bench double aarch64}
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2 lua-a64-o2}
LLVM_OBJDUMP=${LLVM_OBJDUMP:-llvm-objdump-16}
CPU1=${CPU1:-1}
REF=${REF:-}
SAVE_REF=${SAVE_REF:-}
BEFORE=${BEFORE:-}

need() {
  command -v "$1" >/dev/null 2>&1 && return
  local SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y "$2"
}
need arm-none-eabi-gcc gcc-arm-none-eabi
need aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu
need "$LLVM_OBJDUMP" llvm-16

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAM_BENCH=ON >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DPELLAM_BENCH=ON >/dev/null
fi
if [ -z "${VORREL:-}" ]; then
  ninja -C "$BUILD" -j4 vorrel_program floor_bench >/dev/null
  VORREL="$BUILD/bin/vorrel"
else
  ninja -C "$BUILD" -j4 floor_bench >/dev/null
fi
FLOOR="$BUILD/bin/floor_bench"
mkdir -p "$WORK"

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
    gen_unit "$f" "$FUNCS" >"$dir/u$f.c"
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


# run_vorrel OUT LEVEL SLICE [prefix command...]: every single-ELF output of $ELF into OUT
# (without the segments file when SLICE is 0).
run_vorrel() {
  local out=$1 level=$2 slice=$3 program=${PROGRAM:-$VORREL}
  shift 3
  rm -rf "$out" && mkdir -p "$out"
  local seg=()
  [ "$slice" = 1 ] && seg=(--slice "$out/segments.csv")
  "$@" "$program" -e "$ELF" -l "$level" "${seg[@]}" --blocks "$out/blocks.csv" --plot "$out/callgraph.dot" \
    --elfinfo "$out/elfinfo.csv" --dump-sym-map "$out/symmap.csv" --dump-vars "$out/vars.csv" \
    --dump-asm "$out/listing.asm"
}

TIMED=(/usr/bin/time -f '%e %U %S %M' -o)
# record KEY: appends the wall time, processor time (user+sys) and peak memory (KiB) of the
# command just timed to $dir/KEY.times.
record() { awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$dir/time.txt" >>"$dir/$1.times"; }
# objdump_to TOOL OUT [prefix...]: TOOL's listing with source lines of $ELF into OUT, timed.
objdump_to() {
  local tool=$1 out=$2 flags=(-dl)
  shift 2
  [ "$tool" = "$LLVM_OBJDUMP" ] && flags=(-d --line-numbers)
  "${TIMED[@]}" "$dir/time.txt" "$@" "$tool" "${flags[@]}" "$ELF" >"$out"
}
col() { awk -v c="$2" '{ print $c }' "$dir/$1.times"; }
med() { col "$1" "$2" | median; }
maxof() { col "$1" "$2" | sort -g | tail -1; }

# One command of a round, by key. Each starts with no dirty pages left to write back: what
# the one before wrote would otherwise be flushed, or throttle its writes, in its time (the
# floor's writing of jsoncpp's 1.3 GB took 0.24 s to 1.5 s by what ran before it).
round_cmd() {
  sync
  case $1 in
    vorrel) run_vorrel "$dir/out" warning 1 "${TIMED[@]}" "$dir/time.txt" ;;
    before) PROGRAM=$BEFORE run_vorrel "$dir/out-before" warning 1 "${TIMED[@]}" "$dir/time.txt" ;;
    noslice) run_vorrel "$dir/out-noslice" warning 0 "${TIMED[@]}" "$dir/time.txt" ;;
    objdump) objdump_to "$OBJDUMP" "$dir/objdump.txt" ;;
    llvm) objdump_to "$LLVM_OBJDUMP" "$dir/llvm.txt" ;;
    vorrel1) run_vorrel "$dir/out1" warning 1 "${TIMED[@]}" "$dir/time.txt" taskset -c 0 ;;
    objdump1) objdump_to "$OBJDUMP" "$dir/objdump1.txt" taskset -c 0 ;;
    # Its own processor time, without the process start: no record of /usr/bin/time.
    floor)
      "$FLOOR" "$ELF" "$written" "$dir/floor.scratch" >>"$dir/floor.lines"
      return
      ;;
  esac
  record "$1"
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
    # The CFG path (AArch64) builds its whole model here, up to the writers.
    ("CFG model", "| building angr elf data"),
    # Not "done building custom elf data", the CFG path's last model line.
    ("data ranges", "| building custom elf data"),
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

# bench_elf NAME: the rounds, the figures and the checks for $ELF with $OBJDUMP.
bench_elf() {
  local name=$1
  dir="$WORK/$name"
  mkdir -p "$dir"
  rm -f "$dir"/*.times "$dir/floor.lines"
  # The floor writes as many bytes as vorrel does: one run first, untimed, tells how many.
  local written
  run_vorrel "$dir/out" warning 1
  written=$(find "$dir/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  local keys=(vorrel objdump llvm noslice floor)
  [ "$CPU1" = 1 ] && keys+=(vorrel1 objdump1)
  [ -n "$BEFORE" ] && keys+=(before)
  local load0 load1_ r i n=${#keys[@]}
  load0=$(load1)
  for r in $(seq 0 $((RUNS - 1))); do
    # The order rotates each round: no command always runs after the same one.
    for i in $(seq 0 $((n - 1))); do
      round_cmd "${keys[$(((i + r) % n))]}"
    done
  done
  load1_=$(load1)
  local load="load $load0 -> $load1_"
  local text insns
  text=$("${OBJDUMP%objdump}size" -A "$ELF" | awk '$1 == ".text" { print $2 }')
  insns=$(grep -c '^ *[0-9a-f]*:	' "$dir/objdump.txt" || true)
  echo "== $name: $(stat -c %s "$ELF") bytes, .text $text bytes, $insns instructions; vorrel wrote $written bytes" \
    "($((written / (insns + 1))) per instruction)"
  local vw vc ow oc lw lc sw
  vw=$(med vorrel 1); vc=$(med vorrel 2); ow=$(med objdump 1); oc=$(med objdump 2)
  lw=$(med llvm 1); lc=$(med llvm 2); sw=$(med noslice 1)
  echo "  vorrel, every output: wall ${vw} s, cpu ${vc} s (medians of $RUNS; walls $(col vorrel 1 | xargs))"
  echo "  $OBJDUMP -dl: wall ${ow} s, cpu ${oc} s;  $LLVM_OBJDUMP -d --line-numbers: wall ${lw} s, cpu ${lc} s"
  echo "  vorrel/objdump -dl:      wall $(ratio "$vw" "$ow") (goal <= 1.5), cpu $(ratio "$vc" "$oc") (goal <= 3)  [$load]"
  echo "  vorrel/llvm-objdump:     wall $(ratio "$vw" "$lw"), cpu $(ratio "$vc" "$lc")  [$load]"
  echo "  without --slice/objdump: wall $(ratio "$sw" "$ow") (goal <= 0.5), cpu $(ratio "$(med noslice 2)" "$oc")  [$load]"
  if [ "$CPU1" = 1 ]; then
    echo "  one CPU (taskset -c 0):  vorrel $(med vorrel1 1) s, objdump $(med objdump1 1) s, wall" \
      "$(ratio "$(med vorrel1 1)" "$(med objdump1 1)") (goal <= 4)  [$load]"
  fi
  local vp op
  vp=$(maxof vorrel 3); op=$(maxof objdump 3)
  printf "  peak memory: vorrel %.1f MiB, objdump %.1f MiB, ratio %.2f (goal <= 3), %.3f KiB per instruction  [%s]\n" \
    "$(echo "$vp / 1024" | bc -l)" "$(echo "$op / 1024" | bc -l)" "$(echo "$vp / $op" | bc -l)" \
    "$(echo "$vp / ($insns + 1)" | bc -l)" "$load"
  if [ -n "$BEFORE" ]; then
    local bw bc bp
    bw=$(med before 1); bc=$(med before 2); bp=$(maxof before 3)
    printf "  before (%s): wall %s s, cpu %s s, peak %.1f MiB; against objdump -dl: wall %s, cpu %s, peak %.2f  [%s]\n" \
      "$BEFORE" "$bw" "$bc" "$(echo "$bp / 1024" | bc -l)" "$(ratio "$bw" "$ow")" "$(ratio "$bc" "$oc")" \
      "$(echo "$bp / $op" | bc -l)" "$load"
    printf "  vorrel/before:           wall %s, cpu %s, peak %.2f  [%s]\n" "$(ratio "$vw" "$bw")" "$(ratio "$vc" "$bc")" \
      "$(echo "$vp / $bp" | bc -l)" "$load"
    local f bad=0
    for f in "$dir/out-before"/*; do
      cmp -s "$f" "$dir/out/$(basename "$f")" || { echo "  OUTPUT CHANGED against before: $(basename "$f")"; bad=1; }
    done
    if [ "$bad" -eq 0 ]; then echo "  outputs byte-identical to before's"; else FAILED=1; fi
  fi
  local floor
  floor=$(sed 's/^floor \([0-9.]*\) s.*/\1/' "$dir/floor.lines" | median)
  echo "  the floor's runs: $(sed 's/^floor \([0-9.]*\) s.*/\1/' "$dir/floor.lines" | xargs) s; the middle one:"
  echo "  $(sort -k2 -g "$dir/floor.lines" | sed -n "$(((RUNS + 1) / 2))p")"
  echo "  vorrel cpu/floor: $(ratio "$vc" "$floor") (goal <= 2)  [$load]"
  reference "$name" "$dir/out"
  run_vorrel "$dir/out-log" INFO 1 >"$dir/log.txt" 2>&1
  echo "  phases (one run logged at INFO):"
  phase_table "$dir/log.txt"
  rm -f "$dir/floor.lines"
  rm -rf "$dir/out1" "$dir/out-noslice" "$dir/out-log" "$dir/out-before" "$dir/objdump1.txt" "$dir/llvm.txt"
}

FAILED=0
for image in $IMAGES; do
  case $image in
    bench) make_image bench "$FILES" arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb; OBJDUMP=arm-none-eabi-objdump ;;
    double) make_image double $((2 * FILES)) arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb; OBJDUMP=arm-none-eabi-objdump ;;
    aarch64) make_image aarch64 "$FILES" aarch64-linux-gnu-gcc; OBJDUMP=aarch64-linux-gnu-objdump ;;
    *) echo "unknown image $image" >&2; exit 2 ;;
  esac
  bench_elf "$image"
done
for prog in $REAL; do
  ELF=$(real_elf "$prog")
  OBJDUMP=$(objdump_for "$ELF")
  bench_elf "real-$prog"
done
exit "$FAILED"
