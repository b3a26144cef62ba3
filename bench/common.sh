# Sourced by the benchmark scripts: the machine's load, medians, ratios and the real programs
# of bench/realprogs.sh.
REALPROGS_DIR=${REALPROGS_DIR:-/work/realprogs}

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
