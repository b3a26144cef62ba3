#!/usr/bin/env bash
# Trace validation with replay over a long table: the recorded AArch64 run of
# tests/fixtures/corlath repeated into one context of ROWS rows. Prints the traced
# instructions per second (goal: at least 1 million per core, the ratio to that goal) and
# the peak memory at a tenth of the rows and at all of them (goal: flat in the rows).
# Usage: bench/corlath.sh [BUILD_DIR] [ROWS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROWS="${2:-1000000}"
W="$(mktemp -d /tmp/corlath-bench-XXXXXX)"
trap 'rm -rf "$W"' EXIT
export PELLAM_VORREL_CACHE_DIR="$W/cache"

make_bundle() {  # DIR ROWS -> prints the number of traced instructions
  mkdir -p "$1/symbols"
  cp "$ROOT/tests/fixtures/corlath/a64.elf" "$1/symbols/"
  /usr/bin/python3 - "$ROOT/tests/fixtures/corlath/run1.csv" "$1/run1.csv" "$2" <<'PY'
import csv, sys
src, dst, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = list(csv.reader(open(src, newline="")))
header, body = rows[0], rows[1:]
c = {n: i for i, n in enumerate(header)}
body[-1][c["s2.name"]] = body[0][c["s1.name"]]  # copies chain into one another
instructions = 0
with open(dst, "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(header)
    for n in range(want):
        r = list(body[n % len(body)])
        if n >= len(body) and n % len(body) == 0:
            r[c["r.prev_name"]] = body[-1][c["s1.name"]]
        if n == want - 1:
            r[c["s2.name"]] = "->"
        r[c["r.link_idx"]] = str(n)
        for lo, hi in zip(r[c["r.from_addr"]].split("|"), r[c["r.to_addr"]].split("|")):
            instructions += (int(hi, 16) - int(lo, 16)) // 4 + 1
        w.writerow(r)
print(instructions)
PY
}

measure() {  # DIR -> "seconds max_rss_kb"
  /usr/bin/time -f "%e %M" -o "$W/time" "$BUILD/bin/TraceDataValidator" -b "$1" -e > /dev/null 2> "$W/log" ||
    { cat "$W/log" >&2; exit 1; }
  cat "$W/time"
}

small_rows=$((ROWS / 10))
make_bundle "$W/small" "$small_rows" > /dev/null
n=$(make_bundle "$W/big" "$ROWS")
"$BUILD/bin/TraceDataValidator" -b "$W/small" -e > /dev/null 2>&1  # builds the function model cache
read -r ts rss_small < <(measure "$W/small")
read -r tb rss_big < <(measure "$W/big")
rate=$(echo "$n / $tb" | bc -l)
echo "rows: $ROWS; traced instructions: $n; table: $(du -h "$W/big/run1.csv" | cut -f1)"
echo "validation with replay: ${tb} s; $(printf '%.0f' "$rate") instructions/s"
echo "ratio to the 1M instructions/s goal: $(echo "$rate / 1000000" | bc -l | cut -c1-5)"
echo "peak memory: ${rss_small} kB at $small_rows rows, ${rss_big} kB at $ROWS rows" \
     "(ratio $(echo "$rss_big / $rss_small" | bc -l | cut -c1-5))"
