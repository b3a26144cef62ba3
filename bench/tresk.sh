#!/usr/bin/env bash
# Trace tables against gzip -1 over the same decoder CSV, and a second run over the same
# ELFs (per-ELF results from the cache). Usage: bench/tresk.sh [BUILD_DIR] [REPEAT]
# REPEAT copies of the Cortex-M recording make the trace; each copy decodes to 20 rows, so
# the default 50000 gives a decoder CSV of 1,000,002 rows (header and first row included).
# Prints the machine's load (1-minute average) at start and end, and the wall and the CPU
# (user+sys) ratios; the second run's CPU holds its start-up and cache copies beside the
# tables, so its ratio is an upper bound for the tables alone. SAVE_REF=DIR keeps the two
# tables and REF=DIR compares them byte for byte with those kept (bench/common.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
FAILED=0
BUILD="${1:-$ROOT/build}"
REPEAT="${2:-50000}"
W="$(mktemp -d /tmp/tresk-bench-XXXXXX)"
trap 'rm -rf "$W"' EXIT
export PELLAM_VORREL_CACHE_DIR="$W/cache"
echo "load at start: $(load1)"
mkdir -p "$W/elfs"
cp "$ROOT/tests/fixtures/tresk/cm.elf" "$W/elfs/"
{ head -4 "$ROOT/tests/fixtures/tresk/cm.ptrace"
  body="$(grep '^range' "$ROOT/tests/fixtures/tresk/cm.ptrace")"
  for _ in $(seq "$REPEAT"); do echo "$body"; done; } > "$W/run1.ptrace"
printf 'root_dir: %s\ntornel: %s\nbaremetal_trace: true\nproc_map:\n  elf_dirs: [elfs]\n' \
  "$W" "$ROOT/tools/tornel-standin" > "$W/t.yaml"
# Wall, user and sys seconds of a command, on one line in $W/times.
timed() { local TIMEFORMAT='%R %U %S'; { time "$@" ; } 2> "$W/times.err"; tail -1 "$W/times.err" > "$W/times"; }
run() {  # OUT_SUFFIX
  "$BUILD/bin/tresk" -f "$W/t.yaml" -x run1.ptrace --out-lite "$W/l$1" --out-full "$W/f$1" -l info -m \
    --temp-dir "$W/work" 2> "$W/log$1"
}
timed run 1
read -r wall1 _ _ < "$W/times"
timed run 2
read -r wall2 user2 sys2 < "$W/times"
csv="$W/work/trace32_run1.csv"
rows=$(wc -l < "$csv")
# Table writing: from "Generate output data" to "csv_full" in the second run (decoder reused).
tables=$(awk -F' [|] ' '/Generate output data/{s=$1} /csv_full/{e=$1} END{
  split(s,a,":"); split(e,b,":"); print (b[1]*3600+b[2]*60+b[3])-(a[1]*3600+a[2]*60+a[3])}' "$W/log2")
timed sh -c "gzip -1 -c '$csv' > /dev/null"
read -r gz guser gsys < "$W/times"
echo "decoder rows: $rows"
echo "first run: $wall1 s; second run: $wall2 s wall, $(echo "$user2 + $sys2" | bc -l) s CPU"
echo "second run cache copies: $(grep -c 'Copy. From: .*/cache/vorrel/' "$W/log2" || true)"
grep -q "types: " "$W/log2" && echo "second run ran the core analysis" || echo "second run: no core analysis (cache hit)"
echo "lite+full tables: $tables s wall; gzip -1: $gz s wall, $(echo "$guser + $gsys" | bc -l) s CPU"
echo "ratio tables/gzip: wall $(ratio "$tables" "$gz"); CPU (whole second run) $(ratio "$user2 + $sys2" "$guser + $gsys")"
mkdir -p "$W/tables"
cp "$W/l2/trace32_lite_run1.csv" "$W/f2/trace32_full_run1.csv" "$W/tables/"
reference tresk "$W/tables"
echo "load at end: $(load1)"
exit "$FAILED"
