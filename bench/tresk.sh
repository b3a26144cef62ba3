#!/usr/bin/env bash
# Trace tables against gzip -1 over the same decoder CSV, and a second run over the same
# ELFs (per-ELF results from the cache). Usage: bench/tresk.sh [BUILD_DIR] [REPEAT]
# REPEAT copies of the Cortex-M recording make the trace (10000 gives ~10 million rows).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
REPEAT="${2:-1000}"
W="$(mktemp -d /tmp/tresk-bench-XXXXXX)"
trap 'rm -rf "$W"' EXIT
export PELLAM_VORREL_CACHE_DIR="$W/cache"
mkdir -p "$W/elfs"
cp "$ROOT/tests/fixtures/tresk/cm.elf" "$W/elfs/"
{ head -4 "$ROOT/tests/fixtures/tresk/cm.ptrace"
  body="$(grep '^range' "$ROOT/tests/fixtures/tresk/cm.ptrace")"
  for _ in $(seq "$REPEAT"); do echo "$body"; done; } > "$W/run1.ptrace"
printf 'root_dir: %s\ntornel: %s\nbaremetal_trace: true\nproc_map:\n  elf_dirs: [elfs]\n' \
  "$W" "$ROOT/tools/tornel-standin" > "$W/t.yaml"
now() { date +%s.%N; }
t0=$(now)
"$BUILD/bin/tresk" -f "$W/t.yaml" -x run1.ptrace --out-lite "$W/l1" --out-full "$W/f1" -l info -m --temp-dir "$W/work" 2> "$W/log1"
t1=$(now)
"$BUILD/bin/tresk" -f "$W/t.yaml" -x run1.ptrace --out-lite "$W/l2" --out-full "$W/f2" -l info -m --temp-dir "$W/work" 2> "$W/log2"
t2=$(now)
csv="$W/work/trace32_run1.csv"
rows=$(wc -l < "$csv")
# Table writing: from "Generate output data" to "csv_full" in the second run (decoder reused).
tables=$(awk -F' [|] ' '/Generate output data/{s=$1} /csv_full/{e=$1} END{
  split(s,a,":"); split(e,b,":"); print (b[1]*3600+b[2]*60+b[3])-(a[1]*3600+a[2]*60+a[3])}' "$W/log2")
g0=$(now); gzip -1 -c "$csv" > /dev/null; g1=$(now)
gz=$(echo "$g1 - $g0" | bc -l)
echo "decoder rows: $rows"
echo "first run: $(echo "$t1 - $t0" | bc -l) s; second run: $(echo "$t2 - $t1" | bc -l) s"
echo "second run cache copies: $(grep -c 'Copy. From: .*/cache/vorrel/' "$W/log2" || true)"
grep -q "types: " "$W/log2" && echo "second run ran the core analysis" || echo "second run: no core analysis (cache hit)"
echo "lite+full tables: $tables s; gzip -1: $gz s; ratio tables/gzip: $(echo "$tables / $gz" | bc -l | cut -c1-5)"
