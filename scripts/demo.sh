#!/usr/bin/env bash
# Sets up the machine, builds the vorrel program (and only what it needs), runs it on the
# bundled Cortex-M sample ELF writing every single-ELF output into ./out, and says what
# each file holds. JOBS=N sets the build's parallel jobs (default: every CPU).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT="$(pwd)/out"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target vorrel_program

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

# Data rows of a CSV file (records, not lines: cells may hold line breaks).
rows() { /usr/bin/python3 -c 'import csv,sys; print(sum(1 for _ in csv.reader(open(sys.argv[1], newline=""))) - 1)' "$1"; }

echo
echo "Outputs in $OUT (columns and cell forms: docs/outputs.md):"
printf '  %-28s %s\n' \
  "$NAME.segments.csv" "$(rows "$OUT/$NAME.segments.csv") execution paths (segments), one row each, with their instructions and source lines" \
  "$NAME.blocks.csv" "$(rows "$OUT/$NAME.blocks.csv") basic blocks with their instructions, successor blocks and source lines" \
  "$NAME.symmap.csv" "$(rows "$OUT/$NAME.symmap.csv") function symbols: short and unique names, address, size, namespace, container" \
  "$NAME.callgraph.dot" "$(grep -c -- ' -> ' "$OUT/$NAME.callgraph.dot") call edges as a Graphviz digraph (dot -Tsvg renders it)" \
  "$NAME.elfinfo.csv" "$(rows "$OUT/$NAME.elfinfo.csv") ELF facts: architecture, addresses, counts of sections, functions and variables" \
  "$NAME.asm" "$(grep -c '>:$' "$OUT/$NAME.asm") functions disassembled, one header line and then one line per instruction"
