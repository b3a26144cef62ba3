#!/usr/bin/env bash
# Times the memory report with its heap scan against `arm-none-eabi-objdump -d` on one
# generated Cortex-M image of about 10 MB, then on images of N and 2N functions to show that
# the time grows linearly with the number of symbols. Both sides are measured in CPU time
# (user + system), the least of RUNS runs, so that other work on the machine matters little.
#   bench/ostrell.sh [build dir]      (default: build-bench; RUNS, FUNCS, BODY tune the run)
# REAL picks Cortex-M programs of bench/realprogs.sh measured the same way (REAL="" skips).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2}
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/ostrell-bench"
RUNS=${RUNS:-3}
FUNCS=${FUNCS:-24000}
BODY=${BODY:-12}  # repeats of the arithmetic block per function: about 34 bytes each

if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -DPELLAM_BENCH=ON "$BUILD" >/dev/null  # an existing build keeps its type
else
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAM_BENCH=ON >/dev/null
fi
ninja -C "$BUILD" -j4 ostrell_bench >/dev/null
mkdir -p "$WORK"

# An image of $1 Thumb functions: loads, stores, arithmetic, a loop, calls to each other and
# to malloc/free, some with a literal size in r0; one symbol per function.
make_elf() {  # functions, output
  local n="$1" out="$2"
  [ -f "$out" ] && return
  /usr/bin/python3 - "$n" "$WORK/gen.s" "$BODY" <<'PY'
import sys
n, path, body = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
with open(path, "w") as f:
    f.write(".syntax unified\n.thumb\n.text\n")
    for name in ("malloc", "free"):
        f.write(f".global {name}\n.type {name}, %function\n.thumb_func\n{name}:\n  bx lr\n.size {name}, .-{name}\n")
    for i in range(n):
        f.write(f".global fn{i}\n.type fn{i}, %function\n.thumb_func\nfn{i}:\n  push {{r4, r5, r6, lr}}\n")
        f.write("  mov r4, r0\n  movs r5, #0\n1:\n  ldr r6, [r4, #4]\n  adds r5, r5, r6\n  str r5, [r4, #8]\n")
        f.write(f"  cmp r5, #{i % 200}\n  bne 1b\n")
        f.write(f"  movs r0, #{(i % 120) + 8}\n  bl malloc\n" if i % 3 == 0 else "  mov r0, r5\n  bl malloc\n")
        f.write(f"  mov r4, r0\n  bl fn{max(i - 1, 0)}\n  mov r0, r4\n  bl free\n")
        for k in range(body):
            f.write(f"  ldr r0, [r4, #{4 * (k % 8)}]\n  lsls r0, r0, #2\n  eors r0, r5\n  subs r0, #3\n  ands r0, r6\n")
            f.write("  orrs r0, r4\n  strb r0, [r4]\n  ldrh r1, [r4, #2]\n  adds r0, r1\n  str.w r0, [r4, #256]\n")
            f.write("  mul r0, r0, r5\n  add.w r0, r0, #1020\n")
        f.write("  pop {r4, r5, r6, pc}\n")
        f.write(f".size fn{i}, .-fn{i}\n")
    f.write(".data\n.global table\ntable: .space 4096\n.size table, 4096\n")
PY
  arm-none-eabi-as -mcpu=cortex-m4 -mthumb "$WORK/gen.s" -o "$WORK/gen.o"
  arm-none-eabi-ld -e fn0 -Ttext=0x08000000 "$WORK/gen.o" -o "$out"
}

# against_objdump ELF LABEL: the report's best processor time against objdump -d's.
against_objdump() {
  local elf=$1 label=$2 load0 theirs=() theirs_best
  load0=$(load1)
  read -r ours sites < <("$BUILD/bin/ostrell_bench" "$elf" "$RUNS")
  for r in $(seq 1 "$RUNS"); do
    /usr/bin/time -f "%U %S" -o "$WORK/time.txt" arm-none-eabi-objdump -d "$elf" >/dev/null
    theirs+=("$(awk '{ print $1 + $2 }' "$WORK/time.txt")")
  done
  theirs_best=$(printf '%s\n' "${theirs[@]}" | sort -g | head -1)
  echo "$label: $(stat -c %s "$elf") bytes, $sites allocation sites"
  echo "ostrell with heap scan: best ${ours} s over $RUNS runs"
  echo "objdump -d:             best ${theirs_best} s over $RUNS runs (${theirs[*]})"
  printf "ratio ostrell/objdump: %.2f (goal: at most 1.0)  [load %s -> %s]\n" \
    "$(echo "$ours / $theirs_best" | bc -l)" "$load0" "$(load1)"
}

BIG="$WORK/big.elf"
make_elf "$FUNCS" "$BIG"
against_objdump "$BIG" "image ($FUNCS functions)"
big_ours=$ours
for prog in $REAL; do
  against_objdump "$(real_elf "$prog")" "$prog"
done

HALF="$WORK/half.elf"
make_elf "$((FUNCS / 2))" "$HALF"
read -r half _ < <("$BUILD/bin/ostrell_bench" "$HALF" "$RUNS")
printf "symbols x2: %.4f s -> %.4f s, ratio %.2f (goal: at most 2.2)\n" "$half" "$big_ours" \
  "$(echo "$big_ours / $half" | bc -l)"
