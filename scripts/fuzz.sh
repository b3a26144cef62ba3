#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang, libFuzzer, ASan and UBSan) and runs each
# for SECONDS seconds (default 10) on its seed corpus plus what earlier runs found, on one core
# each, one after another. Prints each target's executions per second (a target under 100 a
# second tests little in CI's seconds). Exits non-zero after any finding (crash, sanitizer
# report, uncaught failure, hang, memory blow-up); the input that caused it is left in
# build-fuzz/fuzz/findings/.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. bash scripts/fuzz.sh 3600 dot_reader
#   bash scripts/fuzz.sh --list                     the targets
# Expects scripts/setup.sh to have run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
ALL=(elf_reader analysis dwarf_resolver line_program blocks_csv dot_reader sorvil options cache_reader
     map_file listing trace_table project_tree cfg_engine cache_payload)
# The largest input of each target: whole ELF files for the ELF readers, small texts and
# payloads elsewhere (a bigger input finds no more and costs every run its size).
declare -A MAX_LEN=([elf_reader]=262144 [analysis]=262144 [dwarf_resolver]=262144 [line_program]=40000)
# --list: the targets, for CI's time budget.
if [ "${1:-}" = "--list" ]; then echo "${ALL[@]}"; exit 0; fi
SECONDS_PER_TARGET=${1:-10}
shift || true
if [ $# -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL[@]}"); fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}"

OUT="$ROOT/build-fuzz/fuzz"
mkdir -p "$OUT/findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
summary=()
status=0
for t in "${TARGETS[@]}"; do
  corpus="$OUT/corpus/$t"
  mkdir -p "$corpus"
  log="$OUT/$t.log"
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s"
  # -entropic=0: the entropic schedule costs every run a pass over its features' counts, with
  # the library's coverage half of a run's time; plain scheduling runs twice as many inputs.
  if "$OUT/${t}_fuzz" "$corpus" "$OUT/seeds/$t" -max_total_time="$SECONDS_PER_TARGET" -entropic=0 \
      -timeout=20 -rss_limit_mb=2560 -max_len="${MAX_LEN[$t]:-4096}" -print_final_stats=1 \
      -artifact_prefix="$OUT/findings/$t-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    # The rate of the whole run, the corpus loading included.
    rate=$(( ${runs:-0} / (${secs:-0} > 0 ? ${secs:-1} : 1) ))
    summary+=("$t: ${runs:-?} executions in ${secs:-?} s, ${rate} executions per second")
  else
    status=1
    summary+=("$t: FINDING (see $log and $OUT/findings/)")
    tail -40 "$log" >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
