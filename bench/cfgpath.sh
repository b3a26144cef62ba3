#!/usr/bin/env bash
# Times the vorrel program writing every single-ELF output on the CFG path (--use-angr)
# against the capstone path (--no-use-angr) on the same unstripped ELFs (the generated
# AArch64 and Cortex-M programs of tests/fixtures/cfg), and prints the ratio per ELF.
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

best_of() {  # best wall time of RUNS runs of the command, in seconds
  local best=""
  for _ in $(seq 1 "$RUNS"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

for elf in gen_a64.elf gen_cm.elf; do
  E="$ROOT/tests/fixtures/cfg/$elf"
  outs=(--slice "$WORK/s.csv" --blocks "$WORK/b.csv" --dump-sym-map "$WORK/m.csv" --dump-vars "$WORK/v.csv"
        --plot "$WORK/c.dot" --elfinfo "$WORK/i.csv" --dump-asm "$WORK/a.asm" -l ERROR)
  cfg=$(best_of "$BUILD/bin/vorrel" -e "$E" --use-angr "${outs[@]}")
  cap=$(best_of "$BUILD/bin/vorrel" -e "$E" --no-use-angr "${outs[@]}")
  printf '%-12s cfg path %.3fs  capstone path %.3fs  ratio %.2f (goal <= 1.2)\n' "$elf" "$cfg" "$cap" \
    "$(echo "$cfg / $cap" | bc -l)"
done
