#!/usr/bin/env bash
# Times DWARFResolver against addr2line on the start address of every function of a large
# Cortex-M image: both read the ELF once and resolve every address in one process.
#   bench/dwarf.sh [build dir]        (default: build-bench, configured with -DPELLAM_BENCH=ON)
# REAL picks Cortex-M programs of bench/realprogs.sh measured the same way (REAL="" skips).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2}
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/dwarf-bench"
FILES=${FILES:-40}
FUNCS=${FUNCS:-100}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPELLAM_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j4 dwarf_bench >/dev/null

mkdir -p "$WORK"
ELF="$WORK/big.elf"
if [ ! -f "$ELF" ]; then
  # FILES translation units of FUNCS functions each, with inlined helpers and loops.
  for f in $(seq 1 "$FILES"); do
    {
      echo "static inline int mix$f(int a, int b) { return (a * 31) ^ (b + $f); }"
      for i in $(seq 1 "$FUNCS"); do
        echo "int f${f}_$i(int *p, int n) {"
        echo "  int s = $i;"
        echo "  for (int k = 0; k < n; ++k) s = mix$f(s, p[k]);"
        echo "  if (s & 1) s += f${f}_$(( i > 1 ? i - 1 : 1 ))(p, n - 1);"
        echo "  return s;"
        echo "}"
      done
    } >"$WORK/u$f.c"
  done
  echo "int main(void) { return 0; }" >"$WORK/main.c"
  objs=()
  for c in "$WORK"/*.c; do
    arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2 -g -ffunction-sections -c "$c" -o "${c%.c}.o"
    objs+=("${c%.c}.o")
  done
  arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -nostdlib -Wl,-e,main "${objs[@]}" -o "$ELF"
fi

# against_addr2line ELF: DWARFResolver and addr2line -f on every function start of the ELF.
against_addr2line() {
  local ELF=$1 load0
  load0=$(load1)
  arm-none-eabi-nm "$ELF" | awk '$2 ~ /^[Tt]$/ {print "0x" $1}' >"$WORK/addresses.txt"
  N=$(wc -l <"$WORK/addresses.txt")

  ours=$("$BUILD/bin/dwarf_bench" "$ELF" armcortexm --repeat 3)
  start=$(date +%s.%N)
  arm-none-eabi-addr2line -f -e "$ELF" <"$WORK/addresses.txt" >/dev/null
  end=$(date +%s.%N)
  theirs=$(echo "($end - $start) * 1000" | bc -l)
  ours_ms=$(echo "$ours" | sed -E 's/.*total_ms ([0-9.]+).*/\1/')

  echo "image: $(stat -c %s "$ELF") bytes, $N function addresses"
  echo "DWARFResolver: $ours"
  printf "addr2line -f: total_ms %.2f\n" "$theirs"
  printf "speed-up: %.2fx\n" "$(echo "$theirs / $ours_ms" | bc -l)"
  echo "load $load0 -> $(load1)"
}

against_addr2line "$ELF"
for prog in $REAL; do
  echo "== $prog"
  against_addr2line "$(real_elf "$prog")"
done
