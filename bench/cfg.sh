#!/usr/bin/env bash
# Times the CFG-recovery engine on stripped programs against the capstone path's analyser on
# the unstripped ones: a ~1.3 MB AArch64 program (tests/fixtures/cfg/gen.py), the Cortex-M
# image of bench/core.sh (80 x 100 functions with DWARF), the same program at two sizes for
# the cost per code size, and the peak memory on a ~300 MB image made of copies of the
# Cortex-M code (generated here, never committed).
#   bench/cfg.sh [build dir]      (default: build-bench; RUNS, BIG_MB tune the run)
# REAL picks programs of bench/realprogs.sh (REAL="" skips them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build-bench}"
WORK="$BUILD/cfg-bench"
RUNS=${RUNS:-3}
BIG_MB=${BIG_MB:-300}
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2 sqlite-a64-o2}
mkdir -p "$WORK"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAM_BENCH=ON >/dev/null
ninja -C "$BUILD" -j3 cfg_bench >/dev/null
BENCH="$BUILD/bin/cfg_bench"

# --- AArch64, about 1.3 MB ---------------------------------------------------------------------
A64="$WORK/a64.elf"
if [ ! -f "$A64" ]; then
  python3 "$ROOT/tests/fixtures/cfg/gen.py" "$WORK/a64.c" 7000
  aarch64-linux-gnu-gcc -O2 -g -fPIE -pie -mbranch-protection=pac-ret -fno-asynchronous-unwind-tables \
    -Wl,-z,max-page-size=4096 "$WORK/a64.c" -o "$A64"
  aarch64-linux-gnu-objcopy --strip-all "$A64" "$A64.stripped"
fi
echo "== AArch64 $(stat -c %s "$A64") bytes (stripped $(stat -c %s "$A64.stripped")), load $(load1)"
"$BENCH" "$A64" "$A64.stripped" "$RUNS"
echo "load $(load1)"

# --- Cortex-M image of the core benchmark ------------------------------------------------------
CM="$BUILD/core-bench/big.elf"
if [ ! -f "$CM" ]; then
  CM="$WORK/cm.elf"
  if [ ! -f "$CM" ]; then
    mkdir -p "$WORK/cm"
    for f in $(seq 1 80); do
      gen_unit "$f" 100 >"$WORK/cm/u$f.c"
    done
    echo "int main(void) { return 0; }" >"$WORK/cm/main.c"
    objs=()
    for c in "$WORK"/cm/*.c; do
      arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2 -g -ffunction-sections -c "$c" -o "${c%.c}.o"
      objs+=("${c%.c}.o")
    done
    arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -nostdlib -Wl,-e,main "${objs[@]}" -o "$CM"
  fi
fi
[ -f "$CM.stripped" ] || arm-none-eabi-objcopy --strip-all "$CM" "$CM.stripped"
echo "== Cortex-M $(stat -c %s "$CM") bytes (stripped $(stat -c %s "$CM.stripped")), load $(load1)"
"$BENCH" "$CM" "$CM.stripped" "$RUNS"
echo "load $(load1)"

# --- Real programs: the stripped copy against the unstripped ELF -------------------------------
for prog in $REAL; do
  E=$(real_elf "$prog")
  echo "== $prog $(stat -c %s "$E") bytes (stripped $(stat -c %s "${E%.elf}.stripped")), load $(load1)"
  "$BENCH" "$E" "${E%.elf}.stripped" "$RUNS"
  echo "load $(load1)"
done

# --- Cost per code size: the generated program at N and 2N functions ---------------------------
for n in 6000 12000; do
  if [ ! -f "$WORK/lin$n.stripped" ]; then
    python3 "$ROOT/tests/fixtures/cfg/gen.py" "$WORK/lin$n.c" "$n"
    aarch64-linux-gnu-gcc -O2 -fPIE -pie -fno-asynchronous-unwind-tables -Wl,-z,max-page-size=4096 \
      "$WORK/lin$n.c" -o "$WORK/lin$n.elf"
    aarch64-linux-gnu-objcopy --strip-all "$WORK/lin$n.elf" "$WORK/lin$n.stripped"
  fi
done
# Processor time, the least of RUNS runs: the machine may be busy.
best() { for _ in $(seq 1 "$RUNS"); do "$BENCH" --recover "$1" | sed 's/.*processor \([0-9.]*\) s.*/\1/'; done | sort -g | head -1; }
t1=$(best "$WORK/lin6000.stripped")
t2=$(best "$WORK/lin12000.stripped")
echo "== cost per code size: 6000 functions ${t1} s, 12000 functions ${t2} s"
printf "ratio 2x code: %.2f (goal: at most 2.2)\n" "$(echo "$t2 / $t1" | bc -l)"

# --- Decoding on one thread and on every core (the result is the same) -------------------------
wall() { for _ in $(seq 1 "$RUNS"); do "$BENCH" --recover "$1" "$2" | sed 's/recovery \([0-9.]*\) s.*/\1/'; done | sort -g | head -1; }
w1=$(wall "$CM.stripped" 1)
wn=$(wall "$CM.stripped" 0)
echo "== Cortex-M recovery, best wall time: 1 decoding thread ${w1} s, every core ${wn} s"

# --- Peak memory on a big image ----------------------------------------------------------------
BIG="$WORK/big${BIG_MB}.elf"
if [ ! -f "$BIG" ]; then
  python3 - "$CM.stripped" "$BIG" "$BIG_MB" <<'PY'
import struct, sys
src, out, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, "rb").read()
# The executable sections of the source, copied again and again into one code segment: the
# branches are PC-relative, so every copy is code of the same shape.
shoff, = struct.unpack_from("<I", data, 0x20)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
code = b""
for i in range(shnum):
    name, typ, flags, addr, off, size = struct.unpack_from("<IIIIII", data, shoff + i * shentsize)
    if typ == 1 and flags & 4:
        code += data[off:off + size]
code += b"\0" * (-len(code) % 4)
copies = max(1, (mb << 20) // len(code))
body = code * copies
base = 0x08000000
ehsize, phsize, shsize = 52, 32, 40
text_off = 0x1000
shstr = b"\0.text\0.shstrtab\0"
shstr_off = text_off + len(body)
sh_off = (shstr_off + len(shstr) + 3) & ~3
eh = b"\x7fELF" + bytes([1, 1, 1, 0]) + b"\0" * 8
eh += struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, base | 1, ehsize, sh_off, 0x05000200, ehsize, phsize, 1, shsize, 3, 2)
ph = struct.pack("<IIIIIIII", 1, text_off, base, base, len(body), len(body), 5, 0x1000)
sh = b"\0" * shsize
sh += struct.pack("<IIIIIIIIII", 1, 1, 6, base, text_off, len(body), 0, 0, 4, 0)
sh += struct.pack("<IIIIIIIIII", 7, 3, 0, 0, shstr_off, len(shstr), 0, 0, 1, 0)
with open(out, "wb") as f:
    f.write(eh + ph)
    f.write(b"\0" * (text_off - len(eh) - len(ph)))
    f.write(body)
    f.write(shstr)
    f.write(b"\0" * (sh_off - shstr_off - len(shstr)))
    f.write(sh)
PY
fi
echo "== big image $(stat -c %s "$BIG") bytes"
# The peak as the operating system saw it (maximum resident set size), next to the program's own.
/usr/bin/time -v "$BENCH" --recover "$BIG" 2>"$WORK/big-time.txt" | sed 's/$/ (goal: peak under 2048 MiB)/'
awk -F': ' '/Maximum resident set size/ { printf "maximum resident set size %.1f MiB (goal: under 2048 MiB)\n", $2 / 1024 }' \
  "$WORK/big-time.txt"
