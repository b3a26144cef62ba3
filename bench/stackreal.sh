#!/usr/bin/env bash
# Checks the stack depth and the memory report of ulvane on every build of the real programs
# (bench/realprogs.sh) against the compilers' own frames (-fstack-usage, rustc's
# .stack_sizes) along objdump's calls and the linker maps' regions; bench/stackreal.py says
# what each column is. Takes minutes; not run by CI.
#
#   bench/stackreal.sh [build dir]   (default: build-bench, configured Release when new)
#
# REALPROGS_DIR (/work/realprogs) holds the set. ONLY=regex picks ELFs by name; DETAILS=file
# lists what each figure misses; ULVANE=program VORREL=program check another build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
SET="${REALPROGS_DIR:-/work/realprogs}"
[ -f "$SET/INDEX.txt" ] || { echo "stackreal: no $SET/INDEX.txt (run bench/realprogs.sh)" >&2; exit 2; }
if [ -z "${ULVANE:-}" ] || [ -z "${VORREL:-}" ]; then
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$BUILD" -j3 vorrel_program ulvane_program >/dev/null
  VORREL="${VORREL:-$BUILD/bin/vorrel}"
  ULVANE="${ULVANE:-$BUILD/bin/ulvane}"
fi
extra=()
[ -n "${DETAILS:-}" ] && extra+=(--details "$DETAILS")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$ROOT/bench/stackreal.py" --ulvane "$ULVANE" --vorrel "$VORREL" --only "${ONLY:-}" "${extra[@]}" "$SET"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
