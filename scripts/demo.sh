#!/usr/bin/env bash
# Sets up the machine, builds, and runs vorrel on the bundled Cortex-M sample ELF, writing
# every single-ELF output into ./out, then lists the files written.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT="$(pwd)/out"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

ELF="$ROOT/tests/fixtures/cortexm/app.elf"
NAME=$(basename "$ELF")
mkdir -p "$OUT"
build/bin/vorrel -e "$ELF" \
  --slice "$OUT/$NAME.segments.csv" \
  --blocks "$OUT/$NAME.blocks.csv" \
  --dump-sym-map "$OUT/$NAME.symmap.csv" \
  --plot "$OUT/$NAME.callgraph.dot" \
  --elfinfo "$OUT/$NAME.elfinfo.csv" \
  --dump-asm "$OUT/$NAME.asm"

echo "files written:"
for f in segments.csv blocks.csv symmap.csv callgraph.dot elfinfo.csv asm; do
  ls -l "$OUT/$NAME.$f"
done
