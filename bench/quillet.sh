#!/usr/bin/env bash
# Times the stack-depth run (analyze_quillet, whole binary) on a generated Cortex-M image of
# FILES x FUNCS functions and on real Cortex-M programs of bench/realprogs.sh against the core
# run alone writing the same listing and call graph, with the 1-minute load at each start and end.
#   bench/quillet.sh [build dir]      (default: build-bench; RUNS, FILES, FUNCS tune the run;
#                                     REAL picks real programs, REAL="" skips them; SAVE_REF
#                                     and REF keep and compare the reports, bench/common.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2}
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/quillet-bench"
RUNS=${RUNS:-3}
FILES=${FILES:-80}
FUNCS=${FUNCS:-100}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPELLAM_BENCH=ON >/dev/null
ninja -C "$BUILD" -j3 quillet_bench >/dev/null
FAILED=0

mkdir -p "$WORK"
ELF="$WORK/big_${FILES}x${FUNCS}.elf"
if [ ! -f "$ELF" ]; then
  # Call chains across units, frames of several sizes (push, sub sp, big arrays), recursion,
  # calls through pointers: the shapes the analysis walks.
  for f in $(seq 1 "$FILES"); do
    {
      echo "extern volatile int sink;"
      echo "int (*volatile hook$f)(int);"
      echo "int f$((f + 1))_1(int n);"
      for i in $(seq 1 "$FUNCS"); do
        echo "int f${f}_$i(int n);"
      done
      for i in $(seq 1 "$FUNCS"); do
        echo "__attribute__((noinline)) int f${f}_$i(int n) {"
        echo "  volatile int buf[$(( (i % 9) * 4 + 1 ))];"
        echo "  buf[0] = n;"
        if [ "$i" -lt "$FUNCS" ]; then echo "  if (n & 1) buf[0] += f${f}_$((i + 1))(n - 1);"; fi
        if [ "$i" -lt $((FUNCS - 1)) ]; then echo "  if (n & 2) buf[0] += f${f}_$((i + 2))(n - 2);"; fi
        if [ $((i % 25)) -eq 0 ]; then echo "  if (n > 100) buf[0] += f${f}_$((i - 3))(n - 3);"; fi
        if [ $((i % 10)) -eq 0 ] && [ "$f" -lt "$FILES" ]; then echo "  buf[0] += f$((f + 1))_1(n);"; fi
        if [ $((i % 33)) -eq 0 ]; then echo "  if (hook$f) buf[0] += hook$f(n);"; fi
        echo "  return buf[0];"
        echo "}"
      done
    } >"$WORK/u$f.c"
  done
  echo "volatile int sink; int f1_1(int); int main(void) { return f1_1(sink); }" >"$WORK/main.c"
  objs=()
  for c in "$WORK"/*.c; do
    arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2 -ffunction-sections -c "$c" -o "${c%.c}.o"
    objs+=("${c%.c}.o")
  done
  arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -nostdlib -Wl,-e,main "${objs[@]}" -o "$ELF"
fi

echo "== generated image ${FILES}x${FUNCS}, load $(load1)"
mkdir -p "$WORK/out"
"$BUILD/bin/quillet_bench" "$ELF" "$RUNS" "$WORK/out/report.json"
reference generated "$WORK/out"
echo "load $(load1)"
for prog in $REAL; do
  E=$(real_elf "$prog")
  echo "== $prog, load $(load1)"
  "$BUILD/bin/quillet_bench" "$E" "$RUNS" "$WORK/out/report.json"
  reference "$prog" "$WORK/out"
  echo "load $(load1)"
done
exit "$FAILED"
