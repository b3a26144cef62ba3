#!/usr/bin/env bash
# Time and peak memory of the programs on inputs shaped to be costly: an image of a million
# tiny functions (symbol loading), an image with one very long symbol name, and linker maps
# with hostile lines (an armlink line repeating "Execution Region" without "Max:", a TI map of
# many regions, a map line of a million tokens), many names at one address, functions without
# a size, and code that runs off the end of its section on the CFG path (each of its units
# opens a frame, so the scan for functions that nothing names tries every one). Each should
# take time and memory linear in its size; the figures of two sizes show it. Every case
# prints one line, and the machine's load is printed before and after:
#   case  size  seconds  peak-MB  [log bytes]
#
#   bench/hostile.sh [build dir]     (default: build-bench, configured Release when new)
#
# FUNCS (1000000) is the larger image's function count; NAME_MB (100) the long name's size;
# MAP_KB (1100) the armlink line's size; REGIONS (100000) the TI map's region count; ALIASES
# (40000) the larger count of names at one address; SCAN_UNITS (40000) the larger count of
# such units.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/hostile-bench"
FUNCS=${FUNCS:-1000000}
NAME_MB=${NAME_MB:-100}
MAP_KB=${MAP_KB:-1100}
REGIONS=${REGIONS:-100000}
ALIASES=${ALIASES:-40000}
SCAN_UNITS=${SCAN_UNITS:-40000}

command -v arm-none-eabi-as >/dev/null || { echo "arm-none-eabi-as is needed (gcc-arm-none-eabi)" >&2; exit 1; }
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" -j4 vorrel_program ulvane_program esgrin_program >/dev/null
BIN="$BUILD/bin"
mkdir -p "$WORK"

# Runs "$@" and prints: name, size, seconds, peak MB and the bytes it logged.
measure() {  # name size command...
  local name="$1" size="$2"
  shift 2
  local stats="$WORK/time.txt" log="$WORK/log.txt"
  /usr/bin/time -f "%e %M" -o "$stats" "$@" >/dev/null 2>"$log" || true
  read -r secs kb <"$stats"
  printf "%-26s %12s %9s s %8d MB   log %d bytes, longest line %d\n" "$name" "$size" "$secs" $((kb / 1024)) \
    "$(wc -c <"$log")" "$(awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$log")"
}

# Assembles and links the Thumb source the Python program on stdin writes (it gets the path of
# the source and the remaining arguments), unless the image exists already.
thumb_elf() {  # output generator-arguments...
  local out="$1"
  shift
  [ -f "$out" ] && return
  /usr/bin/python3 - "$WORK/gen.s" "$@"
  arm-none-eabi-as -mcpu=cortex-m4 "$WORK/gen.s" -o "$WORK/gen.o"
  arm-none-eabi-ld -e _start "$WORK/gen.o" -o "$out"
  rm -f "$WORK/gen.s" "$WORK/gen.o"
}

# $1 two-byte functions, each with its symbol; with "sizeless" as $3 the symbols have no size.
tiny_functions_elf() {  # count output [sizeless]
  thumb_elf "$2" "$1" "${3:-}" <<'PY'
import sys
path, n, sizeless = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "sizeless"
with open(path, "w") as f:
    f.write(".syntax unified\n.thumb\n.text\n")
    for i in range(n):
        f.write(f".global f{i}\n.type f{i}, %function\n.thumb_func\nf{i}:\n  bx lr\n")
        if not sizeless:
            f.write(f".size f{i}, .-f{i}\n")
    f.write(".global _start\n.type _start, %function\n.thumb_func\n_start:\n  b f0\n.size _start, .-_start\n")
PY
}

# One function with $1 global names.
shared_address_elf() {  # names output
  thumb_elf "$2" "$1" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write(".syntax unified\n.thumb\n.text\n")
    f.write(".global _start\n.type _start, %function\n.thumb_func\n_start:\n  bx lr\n.size _start, .-_start\n")
    for i in range(n):
        f.write(f".global n{i}\n.type n{i}, %function\n.thumb_set n{i}, _start\n.size n{i}, 2\n")
PY
}

# One function with a name of $1 MB.
long_name_elf() {  # megabytes output
  thumb_elf "$2" "$1" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
name = "n" * (mb << 20)
with open(path, "w") as f:
    f.write(".syntax unified\n.thumb\n.text\n")
    f.write(f".global {name}\n.type {name}, %function\n.thumb_func\n{name}:\n  bx lr\n.size {name}, .-{name}\n")
    f.write(".global _start\n.type _start, %function\n.thumb_func\n_start:\n  b _start\n.size _start, .-_start\n")
PY
}

# A return, then $1 pushes that open a frame up to the end of the section.
unplaced_code_elf() {  # units output
  thumb_elf "$2" "$1" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write(".syntax unified\n.thumb\n.text\n.global _start\n.type _start, %function\n.thumb_func\n_start:\n  bx lr\n")
    f.write(f".rept {n}\n  push {{r4, lr}}\n.endr\n")
PY
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "case                               size   time         peak"
for n in $((FUNCS / 2)) "$FUNCS"; do
  tiny_functions_elf "$n" "$WORK/tiny_$n.elf"
  measure "tiny functions (symbols)" "$n" "$BIN/vorrel" -e "$WORK/tiny_$n.elf" --dump-sym-map "$WORK/sym.csv"
done
n=$((FUNCS / 2))
tiny_functions_elf "$n" "$WORK/sizeless_$n.elf" sizeless
measure "functions without a size" "$n" "$BIN/vorrel" -e "$WORK/sizeless_$n.elf" --dump-sym-map "$WORK/sym.csv"

for n in $((ALIASES / 2)) "$ALIASES"; do
  shared_address_elf "$n" "$WORK/shared_$n.elf"
  measure "names at one address" "$n" "$BIN/vorrel" -e "$WORK/shared_$n.elf" --dump-sym-map "$WORK/sym.csv"
done

for n in $((SCAN_UNITS / 2)) "$SCAN_UNITS"; do
  unplaced_code_elf "$n" "$WORK/unplaced_$n.elf"
  measure "code off its section (CFG)" "$n" "$BIN/vorrel" -e "$WORK/unplaced_$n.elf" --use-angr \
    --blocks "$WORK/blocks.csv"
done

long_name_elf "$NAME_MB" "$WORK/long_name.elf"
measure "long symbol name" "${NAME_MB} MB" "$BIN/vorrel" -e "$WORK/long_name.elf" -l DEBUG \
  --dump-sym-map "$WORK/sym.csv"

ELF="$ROOT/tests/fixtures/cortexm/app.elf"
for kb in $((MAP_KB / 2)) "$MAP_KB"; do
  /usr/bin/python3 - "$kb" "$WORK/armlink.map" <<'PY'
import sys
kb, path = int(sys.argv[1]), sys.argv[2]
unit = "Execution Region R (Exec base: 0x1 "
with open(path, "w") as f:
    f.write("Load Region LR_IROM1\n" + unit * (kb * 1024 // len(unit)) + "\n")
PY
  measure "armlink line without Max:" "${kb} KB" "$BIN/ulvane" ostrell --elf-path "$ELF" --map-file "$WORK/armlink.map"
done

for n in $((REGIONS / 2)) "$REGIONS"; do
  /usr/bin/python3 - "$n" "$WORK/ti.map" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("TI ARM Linker\nMEMORY CONFIGURATION\n  name origin length used unused attr fill\n")
    for i in range(n):
        f.write(f"  R{i} {i * 16:08x} 00000010 00000000 00000010 RWIX\n")
PY
  measure "TI map regions" "$n" "$BIN/ulvane" ostrell --elf-path "$ELF" --map-file "$WORK/ti.map"
done

for n in 500000 1000000; do
  /usr/bin/python3 - "$n" "$WORK/tokens.map" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n.text 100 20 32 40\n")
    f.write("Module Summary\nOrigin+Size Section Module\n100+20 .text a.o\n")
    f.write("Global Symbols (sorted numerically)\n.text 100+8 main\n" + "a " * n + "\n")
PY
  measure "map line of tokens" "$n" "$BIN/esgrin" "$WORK/tokens.map"
done
rm -f "$WORK/time.txt" "$WORK/log.txt" "$WORK/sym.csv" "$WORK/blocks.csv" "$WORK/armlink.map" "$WORK/ti.map" "$WORK/tokens.map"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
