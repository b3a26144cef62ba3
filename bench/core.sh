#!/usr/bin/env bash
# Times the vorrel program writing every single-ELF output (segments, blocks, call graph,
# ELF info, symbol map, listing) against `arm-none-eabi-objdump -dl` on one large
# generated Cortex-M image with DWARF, and reports vorrel's peak memory.
#   bench/core.sh [build dir]      (default: build-bench; RUNS, FILES, FUNCS tune the run)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/core-bench"
RUNS=${RUNS:-3}
FILES=${FILES:-80}
FUNCS=${FUNCS:-100}

if ! command -v arm-none-eabi-gcc >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y gcc-arm-none-eabi
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j4 vorrel_program >/dev/null

mkdir -p "$WORK"
ELF="$WORK/big.elf"
if [ ! -f "$ELF" ]; then
  # FILES translation units of FUNCS functions each: branches, a loop, a switch and calls,
  # so that the image holds thousands of functions and megabytes of code.
  for f in $(seq 1 "$FILES"); do
    {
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

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

OUT="$WORK/out"
ours=()
theirs=()
peak_kib=0
for r in $(seq 1 "$RUNS"); do
  rm -rf "$OUT" && mkdir -p "$OUT"
  /usr/bin/time -v -o "$WORK/time.txt" "$BUILD/bin/vorrel" -e "$ELF" -l warning \
    --slice "$OUT/big.segments.csv" --blocks "$OUT/big.blocks.csv" --plot "$OUT/big.callgraph.dot" \
    --elfinfo "$OUT/big.elfinfo.csv" --dump-sym-map "$OUT/big.symmap.csv" --dump-asm "$OUT/big.asm"
  ours+=("$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; print s }' "$WORK/time.txt")")
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib

  start=$(date +%s.%N)
  arm-none-eabi-objdump -dl "$ELF" >"$WORK/objdump.txt"
  end=$(date +%s.%N)
  theirs+=("$(echo "$end - $start" | bc -l)")
done

ours_med=$(printf '%s\n' "${ours[@]}" | median)
theirs_med=$(printf '%s\n' "${theirs[@]}" | median)
funcs=$(arm-none-eabi-nm "$ELF" | awk '$2 ~ /^[Tt]$/' | wc -l)
text=$(arm-none-eabi-size -A "$ELF" | awk '$1 == ".text" { print $2 }')
echo "image: $(stat -c %s "$ELF") bytes, .text $text bytes, $funcs functions"
echo "vorrel (all outputs): median ${ours_med} s over $RUNS runs (${ours[*]})"
echo "objdump -dl:          median ${theirs_med} s over $RUNS runs (${theirs[*]})"
printf "ratio vorrel/objdump: %.2f (goal: at most 1.0)\n" "$(echo "$ours_med / $theirs_med" | bc -l)"
printf "vorrel peak memory: %.1f MiB (goal: under 2048 MiB)\n" "$(echo "$peak_kib / 1024" | bc -l)"
