#!/usr/bin/env bash
# Prints how many instruction addresses of vorrel's segment rows carry the source location
# addr2line gives them, over the line fixtures, the other compiled fixtures and one generated
# Cortex-M image. A row agrees when its "file:first:last;" text equals the one built from
# addr2line's answers for the row's addresses; addresses addr2line cannot place are left out.
#   bench/addr2line_agreement.sh [build dir] [ELF ...]   (default: build; FILES, FUNCS tune the
#   image, WORK names the scratch directory)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/bench/common.sh"
BUILD="${1:-$ROOT/build}"
shift || true
WORK="${WORK:-$BUILD/agreement-bench}"
FILES=${FILES:-20}
FUNCS=${FUNCS:-40}
mkdir -p "$WORK"
[ -x "$BUILD/bin/vorrel" ] || cmake --build "$BUILD" -j4 --target vorrel_program >/dev/null

ELF="$WORK/image.elf"
if [ ! -f "$ELF" ] && command -v arm-none-eabi-gcc >/dev/null 2>&1; then
  # Units of small functions with inlined helpers, loops and switches: plenty of location views.
  for f in $(seq 1 "$FILES"); do
    gen_unit "$f" "$FUNCS" 4 1 >"$WORK/u$f.c"
  done
  echo "int main(void) { return 0; }" >"$WORK/main.c"
  objs=()
  for c in "$WORK"/*.c; do
    arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O2 -g -ffunction-sections -c "$c" -o "${c%.c}.o"
    objs+=("${c%.c}.o")
  done
  arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -nostdlib -Wl,-e,main "${objs[@]}" -o "$ELF"
fi

if [ "$#" -gt 0 ]; then
  inputs=("$@")
else
  F="$ROOT/tests/fixtures"
  inputs=("$F"/lines/*.elf "$F"/lines/*.o "$F"/cortexm/app.elf "$F"/cortexm/*.o "$F"/aarch64/app.elf
          "$F"/aarch64/compute.o "$F"/aarch64/main.o)
  [ -f "$ELF" ] && inputs+=("$ELF" "$WORK/u1.o")
fi

exec /usr/bin/python3 - "$BUILD/bin/vorrel" "$WORK" "${inputs[@]}" <<'PY'
import csv, os, subprocess, sys

vorrel, work, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]
csv.field_size_limit(1 << 30)

def tool(elf, name):
    machine = subprocess.run(["readelf", "-h", elf], capture_output=True, text=True).stdout
    prefix = "aarch64-linux-gnu-" if "AArch64" in machine else "arm-none-eabi-"
    return prefix + name

def sections(elf):
    """Relocatable objects: (file offset, size, name) of each code section; vorrel places a
    section's bytes at its file offset."""
    out = []
    text = subprocess.run(["readelf", "-SW", elf], capture_output=True, text=True).stdout
    for line in text.splitlines():
        if "]" not in line or "PROGBITS" not in line:
            continue
        f = line.split("]", 1)[1].split()
        if "X" in f[6]:
            out.append((int(f[3], 16), int(f[4], 16), f[0]))
    return out

def same_file(a, b):
    """The resolver keeps a file's directory as recorded (relative, without the compilation
    directory); addr2line joins the compilation directory: one must end with the other."""
    def norm(p):
        p = os.path.normpath(p)
        while p.startswith("../"):
            p = p[3:]
        return p
    a, b = norm(a), norm(b)
    return a == b or a.endswith("/" + b) or b.endswith("/" + a)

def parse(text):
    out = []
    for part in filter(None, text.split(";")):
        f, lo, hi = part.rsplit(":", 2)
        out.append((f, int(lo), int(hi)))
    return out

def locate(elf, addrs, rel):
    """address -> (file, line) from addr2line, None where it has no answer."""
    groups = {}
    if rel:
        secs = sections(elf)
        for a in addrs:
            for off, size, name in secs:
                if off <= a < off + size:
                    groups.setdefault(name, []).append((a, a - off))
    else:
        groups[None] = [(a, a) for a in addrs]
    def parse_line(line):
        line = line.split(" (discriminator")[0]
        f, _, ln = line.rpartition(":")
        return None if f == "??" or ln in ("?", "0") else (f, int(ln))

    out = {}
    for name, pairs in groups.items():
        argv = [tool(elf, "addr2line"), "-e", elf] + (["-j", name] if name else [])
        res = subprocess.run(argv + ["%#x" % q for _, q in pairs], capture_output=True, text=True).stdout
        unknown = []
        for (a, q), line in zip(pairs, res.splitlines()):
            out[a] = parse_line(line)
            if out[a] is None:
                unknown.append((a, q))
        # Asked many addresses at once, addr2line misses the first address of a unit that
        # starts where the previous unit's sequence ended; asked alone it answers.
        for a, q in unknown[:2000]:
            res = subprocess.run(argv + ["%#x" % q], capture_output=True, text=True).stdout
            out[a] = parse_line(res.strip())
    return out

total_agree = total = 0
for elf in inputs:
    rel = "REL (" in subprocess.run(["readelf", "-h", elf], capture_output=True, text=True).stdout
    out = os.path.join(work, os.path.basename(elf) + ".segments.csv")
    r = subprocess.run([vorrel, "-e", elf, "-l", "warning", "--slice", out], capture_output=True, text=True)
    if r.returncode != 0:
        print("%s: vorrel failed: %s" % (elf, r.stderr.strip()[-300:]))
        continue
    rows = []
    with open(out, newline="") as fh:
        for row in csv.DictReader(fh):
            addrs = []
            for entry in filter(None, row["r.addrs"].split("\n")):
                # Cortex-M rows list every address; the others "block start;more" (4-byte steps).
                start, _, more = entry.partition(";")
                addrs += [int(start, 16) + 4 * i for i in range(1 + int(more or 0))]
            rows.append((addrs, row["r.src_location"]))
    where = locate(elf, sorted({a for addrs, _ in rows for a in addrs}), rel)
    good, bad = {}, set()
    for addrs, src in rows:
        want = {}
        order = []
        for a in addrs:
            loc = where.get(a)
            if not loc:
                continue
            if loc[0] not in want:
                order.append(loc[0])
                want[loc[0]] = [loc[1], loc[1]]
            want[loc[0]][0] = min(want[loc[0]][0], loc[1])
            want[loc[0]][1] = max(want[loc[0]][1], loc[1])
        got = parse(src)
        ok = len(got) == len(order) and all(
            same_file(g[0], f) and (g[1], g[2]) == tuple(want[f]) for g, f in zip(got, order))
        for a in addrs:
            if where.get(a):
                (good.setdefault(a, True) if ok else bad.add(a))
    n = len(set(good) | bad)
    agree = len(set(good) - bad)
    total += n
    total_agree += agree
    print("%-40s %6d of %6d addresses agree (%.2f%%)" % (os.path.relpath(elf), agree, n, 100.0 * agree / max(n, 1)))
print("agreement with addr2line: %d of %d instruction addresses (%.2f%%)" %
      (total_agree, total, 100.0 * total_agree / max(total, 1)))
PY
