#!/usr/bin/env bash
# Times the stack depth as a user runs it, `ulvane stack-depth ELF --architecture cortexm`
# with its report written to a file, against the core run it builds on, `vorrel -e ELF
# --dump-asm --plot` writing the same listing and call graph: each command a process of its
# own, taking turns round by round (the order alternating), each started with no dirty pages
# left to write back. Per ELF it prints the medians of wall and processor (user+sys) time and
# their ratios (the goal: at most 1.5), with the 1-minute load at the start and the end; on a
# generated Cortex-M image of FILES x FUNCS functions and on the real Cortex-M programs of
# bench/realprogs.sh.
#   bench/quillet.sh [build dir]      (default: build-bench, configured Release when new;
#                                     RUNS (11), FILES, FUNCS tune the run; REAL picks real
#                                     programs, REAL="" skips them; ULVANE=program times that
#                                     program (another commit's build) instead of this one's;
#                                     SAVE_REF and REF keep and compare the reports,
#                                     bench/common.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2}
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/quillet-bench"
RUNS=${RUNS:-11}
FILES=${FILES:-80}
FUNCS=${FUNCS:-100}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAM_BENCH=ON >/dev/null
fi
ninja -C "$BUILD" -j3 vorrel_program ulvane_program >/dev/null
VORREL="$BUILD/bin/vorrel"
ULVANE="${ULVANE:-$BUILD/bin/ulvane}"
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

# timed KEY CMD...: runs CMD in a fresh scratch directory ($dir/run) and appends its wall and
# processor (user+sys) time, in microseconds' precision (bench/timed.py), to $dir/KEY.times
# (its log lines to $dir/stderr.txt); a failing command fails the benchmark.
timed() {
  local key=$1
  shift
  rm -rf "$dir/run" && mkdir -p "$dir/run"
  sync
  if ! /usr/bin/python3 "$ROOT/bench/timed.py" "$dir/time.txt" "$@" 2>>"$dir/stderr.txt"; then
    echo "  FAILED: $*"
    FAILED=1
  fi
  cat "$dir/time.txt" >>"$dir/$key.times"
}
core() { timed core "$VORREL" -e "$1" --dump-asm "$dir/run/x.asm" --plot "$dir/run/x.callgraph.dot" -l warning; }
depth() {
  timed depth --stdout "$dir/run/report.json" "$ULVANE" stack-depth "$1" --architecture cortexm
  cp "$dir/run/report.json" "$dir/out/report.json"
}
med() { awk -v c="$2" '{ print $c }' "$dir/$1.times" | median; }

# bench NAME ELF: the rounds on one ELF and its figures.
bench() {
  local name=$1 elf=$2 i
  dir="$WORK/$name"
  rm -rf "$dir" && mkdir -p "$dir/out"
  echo "== $name ($(basename "$elf")), load $(load1)"
  for i in $(seq 1 "$RUNS"); do
    if (( i % 2 )); then core "$elf"; depth "$elf"; else depth "$elf"; core "$elf"; fi
  done
  local cw cc dw dc
  cw=$(med core 1) cc=$(med core 2) dw=$(med depth 1) dc=$(med depth 2)
  printf '  core run  (vorrel --dump-asm --plot):  wall %7.3f s  cpu %7.3f s\n' "$cw" "$cc"
  printf '  stack-depth (ulvane, own process):     wall %7.3f s  cpu %7.3f s\n' "$dw" "$dc"
  echo "  ratio stack-depth / core run: wall $(ratio "$dw" "$cw")  cpu $(ratio "$dc" "$cc")  (goal: <= 1.5)"
  reference "$name" "$dir/out"
  rm -rf "$dir/run"
  echo "  load $(load1)"
}

bench generated "$ELF"
for prog in $REAL; do
  bench "$prog" "$(real_elf "$prog")"
done
exit "$FAILED"
