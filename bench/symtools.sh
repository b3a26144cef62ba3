#!/usr/bin/env bash
# Times the symbol tools against their peers in one run:
#   garvul over a Cortex-M ELF with DWARF (about 6 MB) against nm -S on the same file;
#   zelvic injecting 10,000 symbols from a map against objcopy --add-symbol with the same symbols.
#   bench/symtools.sh [build dir]        (default: build; the programs must be built there)
# REAL picks programs of bench/realprogs.sh for garvul against nm -S too (REAL="" skips).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
REAL=${REAL-lua-cm-o2 sqlite-cm-o2 jsoncpp-cm-o2 sqlite-a64-o2}
BUILD="${1:-$ROOT/build}"
WORK="$BUILD/symtools-bench"
FILES=${FILES:-60}
FUNCS=${FUNCS:-170}
SYMS=${SYMS:-10000}
mkdir -p "$WORK"
cd "$WORK"

ELF=big.elf
if [ ! -f "$ELF" ]; then
  for f in $(seq 1 "$FILES"); do
    {
      echo "int g$f[16];"
      for i in $(seq 1 "$FUNCS"); do
        echo "int f${f}_$i(int *p, int n) { int s = $i; for (int k = 0; k < n; ++k) s = (s * 31) ^ (p[k] + g$f[k & 15]); return s; }"
      done
    } > "u$f.c"
  done
  printf 'void _start(void) { for (;;) {} }\n' > start.c
  arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -g3 -nostdlib -Wl,-e,_start -Wl,-Ttext=0x08000000 \
    u*.c start.c -o "$ELF"
fi
echo "ELF: $(stat -c %s "$ELF") bytes"

# Best of three wall-clock runs, in seconds.
best() {
  local b=""
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    e=$(date +%s.%N)
    b=$(echo "$e - $s" | bc -l | awk -v b="$b" '{ if (b == "" || $1 < b) print $1; else print b }')
  done
  echo "$b"
}

load0=$(load1)
g=$(best "$BUILD/bin/garvul" "$ELF")
n=$(best arm-none-eabi-nm -S "$ELF")
printf 'garvul %.3f s, nm -S %.3f s, ratio garvul/nm %.2f  [load %s -> %s]\n' "$g" "$n" "$(echo "$g / $n" | bc -l)" \
  "$load0" "$(load1)"
for prog in $REAL; do
  E=$(real_elf "$prog")
  load0=$(load1)
  g=$(best "$BUILD/bin/garvul" "$E")
  n=$(best "$(objdump_for "$E" | sed 's/objdump$/nm/')" -S "$E")
  printf '%s: garvul %.3f s, nm -S %.3f s, ratio garvul/nm %.2f  [load %s -> %s]\n' "$prog" "$g" "$n" \
    "$(echo "$g / $n" | bc -l)" "$load0" "$(load1)"
done

# SYMS symbols: a map for zelvic and the same symbols as objcopy options.
arm-none-eabi-strip -o stripped.elf "$ELF"
/usr/bin/python3 - "$SYMS" <<'PY'
import sys
n = int(sys.argv[1])
with open("syms.map", "w") as m, open("syms.opts", "w") as o:
    m.write("Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n.text 8000000 100000 1048576 0\n")
    m.write("Module Summary\nOrigin+Size Section Module\n8000000+100000 .text a.o\n")
    m.write("Global Symbols (sorted numerically)\n")
    for i in range(n):
        addr = 0x08000000 + 4 * i
        m.write(".text %x+4 sym_%d\n" % (addr, i))
        o.write("--add-symbol sym_%d=.text:0x%x,global,function\n" % (i, 4 * i))
PY
z=$(best "$BUILD/bin/zelvic" -e stripped.elf -m syms.map -o z.elf -l error)
o=$(best arm-none-eabi-objcopy @syms.opts stripped.elf o.elf)
printf 'zelvic %.3f s, objcopy --add-symbol %.3f s, ratio zelvic/objcopy %.2f (%s symbols)  [load %s]\n' "$z" "$o" \
  "$(echo "$z / $o" | bc -l)" "$SYMS" "$(load1)"
