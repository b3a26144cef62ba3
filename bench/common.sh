# Sourced by the benchmark scripts: the machine's load, medians, ratios, the generated units
# of the large images and the real programs of bench/realprogs.sh.
REALPROGS_DIR=${REALPROGS_DIR:-/work/realprogs}

# gen_unit F FUNCS [CASES] [CALLS]: one translation unit of FUNCS functions with branches, a
# loop, a switch of CASES cases (7) and CALLS (2, or 1) calls, so that an image holds thousands
# of functions and megabytes of code.
gen_unit() {
  local f=$1 funcs=$2 cases=${3:-7} calls=${4:-2} i c prev
  echo "extern volatile int sink$f;"
  echo "static inline int mix$f(int a, int b) { return (a * 31) ^ (b + $f); }"
  for i in $(seq 1 "$funcs"); do
    prev=$(( i > 1 ? i - 1 : 1 ))
    echo "int f${f}_$i(int *p, int n) {"
    echo "  int s = $i;"
    echo "  for (int k = 0; k < n; ++k) { s = mix$f(s, p[k]); if (s > $((i * 7))) s -= p[k & 3]; }"
    echo "  switch (s & 7) {"
    for c in $(seq 0 $((cases - 1))); do
      echo "  case $c: s = s * $((c + 3)) + p[$c] - (s >> $((c + 1))); sink$f = s; break;"
    done
    echo "  default: s ^= 0x$((i * 13 + f))5a; }"
    echo "  if (s & 1) s += f${f}_${prev}(p + 1, n - 1);"
    [ "$calls" -lt 2 ] || echo "  if (s & 2) s -= f${f}_${prev}(p + 2, n - 2);"
    echo "  return s;"
    echo "}"
  done
  echo "volatile int sink$f;"
}

# The 1-minute load average now.
load1() { cut -d' ' -f1 /proc/loadavg; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }

# real_elf NAME: the unstripped ELF of a real program (its stripped copy and debug file sit
# beside it as NAME.stripped and NAME.debug); makes the set when it is missing.
real_elf() {
  if [ ! -f "$REALPROGS_DIR/INDEX.txt" ]; then
    bash "$(dirname "${BASH_SOURCE[0]}")/realprogs.sh" "$REALPROGS_DIR" >&2
  fi
  local elf="$REALPROGS_DIR/elf/$1.elf"
  [ -f "$elf" ] || { echo "no $elf (see $REALPROGS_DIR/INDEX.txt)" >&2; return 2; }
  echo "$elf"
}

# objdump_for ELF: the objdump of the ELF's toolchain.
objdump_for() {
  case $(readelf -h "$1" | awk -F': *' '/Machine/ { print $2 }') in
    ARM) echo arm-none-eabi-objdump ;;
    AArch64) echo aarch64-linux-gnu-objdump ;;
    *) echo "$1: not an ARM or AArch64 ELF" >&2; return 2 ;;
  esac
}

# reference NAME OUT: keeps the files of OUT under $SAVE_REF/NAME, and compares them byte for
# byte with those under $REF/NAME (speed work must not change one byte); a difference is
# printed and sets FAILED=1.
reference() {
  local name=$1 out=$2 f bad=0
  if [ -n "${SAVE_REF:-}" ]; then
    rm -rf "${SAVE_REF:?}/$name" && mkdir -p "$SAVE_REF/$name" && cp "$out"/* "$SAVE_REF/$name/"
    echo "  outputs kept in $SAVE_REF/$name"
  fi
  if [ -n "${REF:-}" ]; then
    if [ ! -d "$REF/$name" ]; then
      echo "  no reference kept under $REF/$name: outputs not compared"
      return 0
    fi
    for f in "$REF/$name"/*; do
      if ! cmp -s "$f" "$out/$(basename "$f")"; then
        echo "  OUTPUT CHANGED: $name/$(basename "$f")"
        bad=1
      fi
    done
    if [ "$bad" -eq 0 ]; then echo "  outputs byte-identical to $REF/$name"; else FAILED=1; fi
  fi
  return 0
}
