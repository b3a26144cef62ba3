#!/usr/bin/env bash
# Times the vorrel program writing every single-ELF output on the CFG path (--use-angr)
# against the capstone path (--no-use-angr) on the same unstripped ELFs (the generated
# AArch64 and Cortex-M programs of tests/fixtures/cfg), and prints the ratio per ELF with the
# machine's load average.
#   bench/cfgpath.sh [build dir]      (default: build-bench; RUNS tunes the run)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
RUNS=${RUNS:-3}
if [ ! -x "$BUILD/bin/vorrel" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" -j4 vorrel_program >/dev/null
fi
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Wall time of one run of the command, in seconds.
timed() {
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (best of $RUNS, the two paths taking turns)"
for elf in gen_a64.elf gen_cm.elf; do
  E="$ROOT/tests/fixtures/cfg/$elf"
  outs=(--slice "$WORK/s.csv" --blocks "$WORK/b.csv" --dump-sym-map "$WORK/m.csv" --dump-vars "$WORK/v.csv"
        --plot "$WORK/c.dot" --elfinfo "$WORK/i.csv" --dump-asm "$WORK/a.asm" -l ERROR)
  cfg="" cap=""
  # Turns rather than one path's runs after the other's: both see the same machine load.
  for _ in $(seq 1 "$RUNS"); do
    cfg=$(min "$cfg" "$(timed "$BUILD/bin/vorrel" -e "$E" --use-angr "${outs[@]}")")
    cap=$(min "$cap" "$(timed "$BUILD/bin/vorrel" -e "$E" --no-use-angr "${outs[@]}")")
  done
  printf '%-12s cfg path %.3fs  capstone path %.3fs  ratio %.2f (goal <= 1.2)\n' "$elf" "$cfg" "$cap" \
    "$(echo "$cfg / $cap" | bc -l)"
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
