#!/usr/bin/env bash
# Scan of a local project tree with 2,000 trace directories against `find` over the same tree.
# Usage: bench/wendrel.sh [BUILD_DIR] [TRACES]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
TRACES="${2:-2000}"
W="$(mktemp -d /tmp/wendrel-bench-XXXXXX)"
trap 'rm -rf "$W"' EXIT
# 4 projects x 2 versions x 1 architecture x 5 bundles, TRACES traces spread over the bundles.
per_bundle=$(( TRACES / 40 ))
for p in 1 2 3 4; do for v in 1 2; do
  a="$W/root/p$p/v$v/arm"
  mkdir -p "$a/Bins"
  cp "$ROOT/tests/fixtures/tresk/cm.elf" "$a/Bins/"
  printf '[trace]\nArchitecture = armcortexm\nBaremetal = yes\n' > "$a/config.ini"
  for b in 1 2 3 4 5; do
    for t in $(seq "$per_bundle"); do
      mkdir -p "$a/Data/b$b/traces/t$t"
      : > "$a/Data/b$b/traces/t$t/run.ad"
    done
  done
done; done
now() { date +%s.%N; }
sync
find "$W/root" > /dev/null; "$BUILD/bin/wendrel" "$W/root" > /dev/null   # warm the caches
mkdir -p "$W/empty"
t0=$(now); find "$W/root" > /dev/null; t1=$(now)
"$BUILD/bin/wendrel" "$W/root" > "$W/table"; t2=$(now)
"$BUILD/bin/wendrel" "$W/empty" > /dev/null; t3=$(now)   # program start alone (libraries loaded)
rows=$(( $(wc -l < "$W/table") - 2 ))
f=$(echo "$t1 - $t0" | bc -l); s=$(echo "$t2 - $t1" | bc -l); e=$(echo "$t3 - $t2" | bc -l)
echo "trace directories: $rows rows"
echo "find: $f s; wendrel scan + table: $s s (program start alone: $e s)"
echo "ratio wendrel/find: $(echo "$s / $f" | bc -l | cut -c1-5); without the program start: $(echo "($s - $e) / $f" | bc -l | cut -c1-5)"
