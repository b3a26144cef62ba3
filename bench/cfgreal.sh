#!/usr/bin/env bash
# Checks both model paths of vorrel on the real programs of bench/realprogs.sh against
# objdump, readelf and the unstripped symbols (bench/cfgreal.py says what each column is):
# instruction coverage, direct edges and calls, overlapping blocks, warnings, jump tables
# decoded from the ELF's bytes, computed gotos against their label tables, the stripped copy
# with its debug file against the unstripped ELF, and function starts recovered from the
# stripped copy alone; the listing's mnemonics, the linker's veneers, the unresolved tables
# counted and each path's processor time; last, per goal, the ELFs that miss it. Takes
# minutes; not run by CI.
#
#   bench/cfgreal.sh [build dir]   (default: build-bench, configured Release when new)
#
# REALPROGS_DIR (/work/realprogs) holds the set; it is made first when missing. ONLY=regex
# picks ELFs by name; NO_SLICE=1 leaves the segments file out of the runs; ALONE=1 runs only
# the stripped copies alone; DETAILS=file lists what each figure misses (false and missed
# function starts among them); VORREL=program with PYTHONPATH_VORREL=dir checks another build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
SET="${REALPROGS_DIR:-/work/realprogs}"
[ -f "$SET/INDEX.txt" ] || bash "$ROOT/bench/realprogs.sh" "$SET"
if [ -z "${VORREL:-}" ]; then
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$BUILD" -j3 >/dev/null
  VORREL="$BUILD/bin/vorrel"
  PYTHONPATH_VORREL="$BUILD/python"
fi
extra=()
[ "${NO_SLICE:-0}" = 1 ] && extra+=(--no-slice)
[ "${ALONE:-0}" = 1 ] && extra+=(--alone)
[ -n "${DETAILS:-}" ] && extra+=(--details "$DETAILS")
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$ROOT/bench/cfgreal.py" --vorrel "$VORREL" --pythonpath "$PYTHONPATH_VORREL" \
  --only "${ONLY:-}" "${extra[@]}" "$SET"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
