#!/usr/bin/env bash
# Times the vorrel program writing every single-ELF output on the CFG path (--use-angr)
# against the capstone path (--no-use-angr) on the same unstripped ELFs: the generated
# AArch64 and Cortex-M programs of tests/fixtures/cfg and real programs of
# bench/realprogs.sh. The two paths take turns; per ELF it prints the ratio of the best wall
# and processor (user+sys) times, the megabytes each path wrote, with the 1-minute load at
# the start and end of its runs.
#   bench/cfgpath.sh [build dir]      (default: build-bench; RUNS tunes the run)
# REAL picks real programs (REAL="" skips them, REAL=all takes every program of the set's
# INDEX.txt, GCC and clang builds). SAVE_REF=dir keeps each path's outputs;
# REF=dir compares them byte for byte with those kept there and fails on a difference.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build-bench}"
RUNS=${RUNS:-3}
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2 lua-a64-o2 sqlite-a64-o2 jsoncpp-a64-o2
  lua-cm-clang-o2 sqlite-cm-clang-o2 jsoncpp-cm-clang-o2 lua-a64-clang-o2 sqlite-a64-clang-o2
  jsoncpp-a64-clang-o2 lua-a64-clang-o2-bti}
if [ "$REAL" = all ]; then
  real_elf lua-cm-o2 >/dev/null
  REAL=$(awk '!/^#/ && $1 != "NAME" && $1 !~ /\.so$/ { print $1 }' "$REALPROGS_DIR/INDEX.txt")
fi
if [ ! -x "$BUILD/bin/vorrel" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" -j4 vorrel_program >/dev/null
fi
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# timed OUT_DIR path-flag: one run with every output; prints "wall cpu".
timed() {
  local out=$1 flag=$2
  rm -rf "$out" && mkdir -p "$out"
  /usr/bin/time -f '%e %U %S' -o "$WORK/time.txt" "$BUILD/bin/vorrel" -e "$E" "$flag" \
    --slice "$out/s.csv" --blocks "$out/b.csv" --dump-sym-map "$out/m.csv" --dump-vars "$out/v.csv" \
    --plot "$out/c.dot" --elfinfo "$out/i.csv" --dump-asm "$out/a.asm" -l ERROR >/dev/null 2>&1
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$WORK/time.txt"
}
least() { sort -g | head -1; }

FAILED=0
elfs=("$ROOT/tests/fixtures/cfg/gen_a64.elf" "$ROOT/tests/fixtures/cfg/gen_cm.elf")
for prog in $REAL; do elfs+=("$(real_elf "$prog")"); done
echo "best of $RUNS runs, the two paths taking turns"
for E in "${elfs[@]}"; do
  name=$(basename "$E" .elf)
  cfg=() cap=()
  load0=$(load1)
  for r in $(seq 1 "$RUNS"); do
    if [ $((r % 2)) -eq 1 ]; then
      cfg+=("$(timed "$WORK/cfg" --use-angr)"); cap+=("$(timed "$WORK/cap" --no-use-angr)")
    else
      cap+=("$(timed "$WORK/cap" --no-use-angr)"); cfg+=("$(timed "$WORK/cfg" --use-angr)")
    fi
  done
  load="load $load0 -> $(load1)"
  cw=$(printf '%s\n' "${cfg[@]}" | cut -d' ' -f1 | least); cc=$(printf '%s\n' "${cfg[@]}" | cut -d' ' -f2 | least)
  pw=$(printf '%s\n' "${cap[@]}" | cut -d' ' -f1 | least); pc=$(printf '%s\n' "${cap[@]}" | cut -d' ' -f2 | least)
  # A path that finds more edges writes more paths: the times compare like with like only
  # beside what each path wrote.
  cb=$(du -sb "$WORK/cfg" | cut -f1); pb=$(du -sb "$WORK/cap" | cut -f1)
  printf '%-24s cfg path %6.2fs (cpu %6.2fs)  capstone path %6.2fs (cpu %6.2fs)  wall %s (goal <= 1.2), cpu %s (goal <= 1.1), wrote %.0f / %.0f MB  [%s]\n' \
    "$name" "$cw" "$cc" "$pw" "$pc" "$(ratio "$cw" "$pw")" "$(ratio "$cc" "$pc")" "$((cb >> 20))" "$((pb >> 20))" "$load"
  reference "$name-cfg" "$WORK/cfg"
  reference "$name-capstone" "$WORK/cap"
done
exit "$FAILED"
