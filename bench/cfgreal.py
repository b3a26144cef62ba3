#!/usr/bin/python3
"""Checks vorrel's model paths on real programs against independent tools.

For each ELF of the set that bench/realprogs.sh makes, and for each model path (the CFG
path and the capstone path), it runs vorrel on the unstripped ELF and on its stripped copy
with the debug file (-d), and the CFG path on the stripped copy alone (Python,
allow_stripped=True). The truth comes from objdump's listing, readelf and the unstripped
symbols; jump tables are decoded here from the ELF's bytes. A second table gives, per ELF and
path, the listing's mnemonics against objdump's and the instructions it leaves out, the
overlapping blocks, the linker's veneers (each one's jump to the address it loads, each call
through one reaching the callee in the call graph), the unresolved tables the log counts and
the processor time of each path's run; the goal summary lists the ELFs that miss each goal.

    cfgreal.py --vorrel BIN --pythonpath DIR [--only REGEX] [--no-slice] REALPROGS_DIR
"""
import argparse
import bisect
import csv
import hashlib
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict

csv.field_size_limit(1 << 30)

HEX = r"[0-9a-f]+"
# objdump pads addresses to eight digits: from 0x10000000 on (picolibc's flash) no space leads.
INSN_RE = re.compile(r"^\s*(" + HEX + r"):\t(\S+)(?:\t(.*))?$")
LABEL_RE = re.compile(r"^(" + HEX + r") <(.+)>:$")
RUST_HASH = re.compile(r"\$?17h[0-9a-f]{16}E$")
DATA_MNEMONICS = (".word", ".short", ".byte", ".inst", ".2byte", ".4byte", "udf")


# A linker's long-branch stub: GNU ld's __X_veneer (also __X_from_thumb, __X_change_to_arm),
# ld.lld's __ThumbV7ABSLongThunk_X, __AArch64ADRPThunk_X and the like.
VENEER_NAME = re.compile(r"^__(.+)_(?:veneer|from_thumb|change_to_arm)$|^__\w*Thunk_(.+)$")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


class Elf:
    """What the independent tools say about one unstripped ELF."""

    def __init__(self, path, arch):
        self.path = path
        self.arch = arch
        prefix = "arm-none-eabi-" if arch == "armcortexm" else "aarch64-linux-gnu-"
        self.objdump = prefix + "objdump"
        self.sections = []  # (addr, size, offset, flags, name)
        for line in run(["readelf", "-SW", path]).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+(" + HEX + r")\s+(" + HEX + r")\s+(" + HEX + r")\s+"
                         r"\S+\s+(\S*)", line)
            if m and m.group(1) != "NULL":
                name, _typ, addr, off, size, flags = m.groups()
                if m.group(2) == "NOBITS":
                    continue
                self.sections.append((int(addr, 16), int(size, 16), int(off, 16), flags, name))
        with open(path, "rb") as f:
            self.data = f.read()
        self.funcs = {}  # start -> (size, name)
        self.names = defaultdict(set)  # start -> every FUNC symbol's name there (aliases too)
        self.starts = set()  # every FUNC symbol's address
        self.mapping = defaultdict(list)  # '$t'/'$d' -> sorted addresses
        self.objects = []  # (addr, size) of sized OBJECT symbols
        table = "--dyn-syms" if self.stripped() else "-s"
        untyped = defaultdict(set)  # NOTYPE symbols outside the mapping symbols, by address
        veneer_names = {}  # a linker's veneer or thunk -> the name of the symbol it jumps to
        by_name = {}
        for line in run(["readelf", "-W", table, path]).splitlines():
            p = line.split()
            if len(p) < 8 or not p[0][:-1].isdigit() or not p[0].endswith(":"):
                continue
            value, size, typ, ndx, name = int(p[1], 16), int(p[2], 16) if p[2].startswith("0x") else int(p[2]), p[3], p[6], p[7]
            if ndx == "UND":
                continue
            m = VENEER_NAME.match(name)
            if m and typ in ("FUNC", "NOTYPE"):
                veneer_names[value & ~1] = next(g for g in m.groups() if g)
            elif typ in ("FUNC", "NOTYPE") and not name.startswith("$"):
                by_name.setdefault(name, value & ~1)
            if typ == "FUNC" and size > 0:
                self.funcs.setdefault(value & ~1, (size, name))
            if typ == "FUNC":
                # A function start even without a size (the C runtime's assembly).
                self.starts.add(value & ~1)
                self.names[value & ~1].add(name)
            elif typ == "NOTYPE" and name[:2] in ("$t", "$d", "$a", "$x"):
                self.mapping[name[:2]].append(value & ~1)
            elif typ == "NOTYPE" and ndx.isdigit() and name and not name.startswith(".L"):
                untyped[value & ~1].add(name)
            elif typ == "OBJECT" and size > 0:
                self.objects.append((value, size))
        for k in self.mapping:
            self.mapping[k].sort()
        # Veneer -> the address it jumps to: the symbol its name names (GNU ld's __X_veneer,
        # ld.lld's __...Thunk_X).
        self.veneers = {a: by_name[n] for a, n in veneer_names.items() if n in by_name}
        # Armv8.1-M's loops, selects, long shifts and vector instructions: objdump decodes them
        # only when told the architecture.
        attrs = run(["readelf", "-A", path]) if arch == "armcortexm" else ""
        self.objdump_arch = ["-m", "armv8.1-m.main"] if re.search(r"Tag_CPU_arch: v8\.1-M", attrs) else []
        self.plt = {}
        self.line_starts = set()  # every address objdump's listing starts a line at, data too
        self.mnemonics = {}  # address -> objdump's mnemonic, instructions only
        self.insns = []  # (addr, mnemonic, operands, function start or None)
        self._listing()
        self._plt_of_marked_entries()
        self._called_untyped(untyped)
        self.copies = self._unnamed_copies()
        self.starts |= set(self.copies)

    def _called_untyped(self, untyped):
        """Code that only a symbol without a type names (an assembly routine without .type, a
        start routine in top-level assembly) is a function entry where the entry point or a bl
        reaches it."""
        if not untyped:
            return
        reached = set()
        for line in run(["readelf", "-h", self.path]).splitlines():
            if "Entry point address:" in line:
                reached.add(int(line.split()[-1], 16) & ~1)
        for _a, mnem, ops, _f in self.insns:
            m = re.match(r"(" + HEX + r")\b", ops)
            if mnem in ("bl", "bl.w") and m:
                reached.add(int(m.group(1), 16))
        code = [(a, a + n) for a, n, _o, flags, _name in self.sections if "X" in flags]
        for a, names in untyped.items():
            if a in reached and any(lo <= a < hi for lo, hi in code):
                self.starts.add(a)
                self.names[a] |= names

    def _unnamed_copies(self, n=16):
        """Code that no FUNC symbol covers, starting at a mapping symbol with the same first n
        bytes as a FUNC symbol: a linked copy of that function whose own symbol another
        definition overrode (libgcc's weak soft-float multiply beside the global one). It is
        a function entry the symbol table does not name; start -> the function it copies."""
        heads = {}
        for a, (size, name) in sorted(self.funcs.items()):
            b = self.read(a, n) if size >= n else None
            if b:
                heads.setdefault(b, name)
        ranges = sorted((a, a + size) for a, (size, _) in self.funcs.items())
        out = {}
        for kind in ("$t", "$a", "$x"):
            for m in self.mapping.get(kind, []):
                i = bisect.bisect_right(ranges, (m, float("inf"))) - 1
                if m in self.starts or (i >= 0 and m < ranges[i][1]):
                    continue
                name = heads.get(self.read(m, n))
                if name:
                    out[m] = name
        return out

    def stripped(self):
        return not any(s[4] == ".symtab" for s in self.sections)

    def owner(self, addr):
        """The start of the sized FUNC symbol that holds addr, or None."""
        i = bisect.bisect_right(self._starts, addr) - 1
        if i >= 0 and addr < self._starts[i] + self.funcs[self._starts[i]][0]:
            return self._starts[i]
        return None

    def _listing(self):
        self._starts = sorted(self.funcs)
        text = run([self.objdump, "-d", *self.objdump_arch, "--no-show-raw-insn", self.path])
        for line in text.splitlines():
            m = LABEL_RE.match(line)
            if m and m.group(2).endswith("@plt"):
                self.plt[int(m.group(1), 16)] = m.group(2)
                continue
            m = INSN_RE.match(line)
            if not m:
                continue
            self.line_starts.add(int(m.group(1), 16))
            mnem = m.group(2)
            if mnem.startswith(DATA_MNEMONICS) or mnem.startswith("(bad)"):
                continue
            a = int(m.group(1), 16)
            self.mnemonics[a] = mnem
            self.insns.append((a, mnem, m.group(3) or "", self.owner(a)))

    def _plt_of_marked_entries(self):
        """binutils 2.40 labels AArch64 PLT stubs at 16-byte steps; a PLT the linker marked for
        BTI or PAC (DT_AARCH64_BTI_PLT, DT_AARCH64_PAC_PLT) has 24-byte entries, so its labels
        fall mid-stub: take the stubs from LLVM's objdump there."""
        if self.arch != "aarch64" or not self.plt:
            return
        if not re.search(r"\(AARCH64_(BTI|PAC)_PLT\)", run(["readelf", "-dW", self.path])):
            return
        tool = next((t for t in ("llvm-objdump-16", "llvm-objdump-19", "llvm-objdump") if shutil.which(t)), None)
        if tool is None:
            sys.exit(f"cfgreal: {self.path}: a BTI/PAC PLT needs llvm-objdump for its stubs")
        self.plt = {}
        for line in run([tool, "-d", "-j", ".plt", self.path]).splitlines():
            m = LABEL_RE.match(line)
            if m and m.group(2).endswith("@plt"):
                self.plt[int(m.group(1), 16)] = m.group(2)

    def read(self, addr, size):
        for s_addr, s_size, off, flags, _ in self.sections:
            if s_addr <= addr and addr + size <= s_addr + s_size:
                return self.data[off + addr - s_addr: off + addr - s_addr + size]
        return None

    def text_range(self):
        for s_addr, s_size, _, _, name in self.sections:
            if name == ".text":
                return s_addr, s_addr + s_size
        return 0, 0

    def label_tables(self):
        """Function start -> the code addresses of an OBJECT that holds only addresses inside
        that function: the label table of a computed goto (GCC's `&&label`), whose targets
        the dispatch sites of that function must all reach. In a PIE the words come from
        the relative relocations."""
        ptr = 4 if self.arch == "armcortexm" else 8
        relative = {}
        if ptr == 8:
            for line in run(["readelf", "-rW", self.path]).splitlines():
                p = line.split()
                if len(p) >= 4 and p[2] == "R_AARCH64_RELATIVE":
                    relative[int(p[0], 16)] = int(p[-1], 16)
        out = {}
        for addr, size in self.objects:
            if size % ptr or size < 2 * ptr:
                continue
            raw = self.read(addr, size)
            if raw is None:
                continue
            words = [relative.get(addr + k, int.from_bytes(raw[k:k + ptr], "little")) & ~1
                     for k in range(0, size, ptr)]
            owners = {self.owner(w) for w in words}
            if len(owners) == 1 and None not in owners and len(set(words)) > 1:
                out.setdefault(owners.pop(), set()).update(words)
        return out

    def eh_frame_starts(self):
        out = set()
        for line in run(["readelf", "--debug-dump=frames", self.path]).splitlines():
            m = re.search(r"FDE .* pc=(" + HEX + r")\.\.", line)
            if m:
                out.add(int(m.group(1), 16))
        return out


# --- Direct branches and calls of objdump's listing ------------------------------------------------

ARM_BRANCH = re.compile(r"^(b|bl|cbz|cbnz|b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al))(\.n|\.w)?$"
                        r"|^(le|letp|wls|wlstp\.\d+)$")
A64_BRANCH = re.compile(r"^(b|bl|b\.\w+|cbz|cbnz|tbz|tbnz)$")
TARGET_RE = re.compile(r"(?:^|,\s*|\s)(" + HEX + r") <")


def direct_branches(elf):
    """(site, target, is a call) of every direct branch and call inside a function."""
    pat = ARM_BRANCH if elf.arch == "armcortexm" else A64_BRANCH
    out = []
    for a, mnem, ops, owner in elf.insns:
        if owner is None or not pat.match(mnem):
            continue
        m = TARGET_RE.search(ops)
        if m:
            out.append((a, int(m.group(1), 16), mnem == "bl"))
    return out


# --- Jump tables, read from the ELF's bytes --------------------------------------------------------

REG_ALIAS = {"ip": "r12", "sl": "r10", "fp": "r11", "sb": "r9", "lr": "r14"}


def reg(r):
    r = r.strip()
    return REG_ALIAS.get(r, r)


def by_function(elf):
    funcs = defaultdict(list)
    for ins in elf.insns:
        if ins[3] is not None:
            funcs[ins[3]].append(ins)
    return funcs


def next_mapping(elf, addr, kinds):
    best = None
    for k in kinds:
        lst = elf.mapping.get(k, [])
        i = bisect.bisect_right(lst, addr)
        if i < len(lst) and (best is None or lst[i] < best):
            best = lst[i]
    return best


# Mnemonics whose first operand the instruction reads, never sets: branches, compares, stores.
READS_FIRST = re.compile(r"(b|bl|blx|bx|b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le))(\.[wn])?$"
                         r"|cbn?z$|cm[pn]|it|push|st|teq|tst|tb[bh]")


COND_BRANCH = re.compile(r"b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(\.[wn])?$")


def thumb_bound(body, i, index):
    """Entries of a table indexed by `index`: the compare guarding it, looked for backwards
    through copies of the index. None where the index is set otherwise before any compare
    (rustc keeps a state in a register and dispatches on it unchecked: the table's own
    extent bounds it); a compare of the register's older value bounds nothing. Where code
    that no fall-through reaches leads to the table, the one conditional branch to it is
    followed back."""
    j, steps = i - 1, 16
    while j >= 0 and steps > 0:
        steps -= 1
        a, mnem, ops, _ = body[j]
        p = [x.strip() for x in ops.split(",")]
        if re.match(r"cmp(\.w)?$", mnem):
            if len(p) == 2 and reg(p[0]) == index and p[1].startswith("#"):
                return int(p[1][1:].split()[0], 0) + 1
        if mnem.startswith(("b.w", "b.n")) or mnem == "b":
            # Thumb-1's guard when the default lies past a conditional branch's reach: "bls L;
            # b default; L:", the compare before both.
            c = TARGET_RE.search(body[j - 1][2]) if j > 0 and j + 1 < len(body) else None
            if c and COND_BRANCH.match(body[j - 1][1]) and int(c.group(1), 16) == body[j + 1][0]:
                j -= 1
                continue
            if j + 1 < len(body):
                here = body[j + 1][0]
                to = [k for k, x in enumerate(body) if COND_BRANCH.match(x[1]) and
                      (TARGET_RE.search(x[2]) or [0, "0"])[1] == f"{here:x}"]
                if len(to) == 1 and to[0] < j:
                    j = to[0] - 1
                    continue
            break
        if mnem.startswith(("pop", "bx")):
            break
        if reg(p[0].rstrip("!")) == index and not READS_FIRST.match(mnem):
            if re.match(r"movs?(\.[wn])?$", mnem) and len(p) == 2 and re.match(r"(r\d+|ip|sl|fp|sb|lr)$", p[1]):
                index = reg(p[1])
                j -= 1
                continue
            return None
        j -= 1
    return None


def table_entries(elf, base, n, size, signed=False):
    """The n little-endian entries of size bytes at base, or None where the ELF holds no such
    bytes."""
    raw = elf.read(base, n * size)
    if raw is None:
        return None
    return [int.from_bytes(raw[k * size:(k + 1) * size], "little", signed=signed) for k in range(n)]


def in_function(start, end, targets):
    """The targets inside the table's function, sorted: a table with no bound check sends
    the values the switch never takes just past the function's end (clang)."""
    return sorted(t for t in targets if start <= t < end)


def thumb_tables(elf):
    """(site, targets) of every tbb/tbh and ldr pc table; None targets when not decoded."""
    sites = {}
    for start, body in by_function(elf).items():
        fend = start + elf.funcs[start][0]
        for i, (a, mnem, ops, _) in enumerate(body):
            if mnem in ("tbb", "tbh"):
                m = re.match(r"\[(\w+), (\w+)", ops)
                index = reg(m.group(2))
                size = 1 if mnem == "tbb" else 2
                # The entries count from the branch; clang -Oz may place the table past a nop
                # that aligns it, its address set by the instruction before (addw rB, pc, #n).
                base, step = a + 4, 2
                if m.group(1) != "pc":
                    p = re.match(r"(\w+), pc, #(\d+)$", body[i - 1][2]) if i else None
                    if not p or body[i - 1][1] not in ("add", "addw") or reg(p.group(1)) != reg(m.group(1)):
                        sites[a] = None
                        continue
                    base = ((body[i - 1][0] + 4) & ~3) + int(p.group(2))
                n = thumb_bound(body, i, index)
                targets = inline_targets(elf, base, n, size, fend, lambda e: a + 4 + step * e)
                # An entry of 0 leads to the table itself: a value the switch never takes. Where
                # a compare bounds the table, an entry that leads to a function's start is one of
                # its cases too (clang sends the values it never takes where the guard's default
                # goes: past the code, the next function's start).
                if targets is not None:
                    targets = targets - {a + 4}
                    kept = set(in_function(start, fend, targets))
                    if n is not None:
                        kept |= {t for t in targets if t in elf.funcs}
                    targets = sorted(kept)
                sites[a] = targets
            elif re.match(r"ldr(\.w)?$", mnem) and ops.startswith("pc, [") and "lsl #2" in ops:
                m = re.match(r"pc, \[(\w+), (\w+), lsl #2\]", ops)
                if not m:
                    continue
                rb, index = reg(m.group(1)), reg(m.group(2))
                base = (a + 4) & ~3 if rb == "pc" else adr_base(body, i, rb)
                if base is None:
                    sites[a] = None
                    continue
                n = thumb_bound(body, i, index)
                end = next_mapping(elf, base, ("$t",)) or fend
                if n is None:
                    n = (end - base) // 4
                entries = table_entries(elf, base, n, 4)
                if entries is None:
                    sites[a] = None
                    continue
                sites[a] = in_function(start, fend, {e & ~1 for e in entries})
            elif mnem == "bx" and i >= 2 and body[i - 1][1] == "add" and body[i - 2][1] in ("ldr", "ldr.w"):
                # Position-independent code: adr rB, T; ldr rX, [rB, rI, lsl #2]; add rB, rX;
                # bx rB, each entry the offset of its case from the table.
                rb = reg(ops)
                p = re.match(r"(\w+), (\w+)$", body[i - 1][2])
                q = re.match(r"(\w+), \[(\w+), (\w+), lsl #2\]", body[i - 2][2])
                if not (p and q and reg(p.group(1)) == rb and reg(q.group(1)) == reg(p.group(2))
                        and reg(q.group(2)) == rb):
                    continue
                base = adr_base(body, i - 2, rb)
                n = thumb_bound(body, i - 2, reg(q.group(3)))
                entries = table_entries(elf, base, n, 4, signed=True) if base is not None and n else None
                if entries is None:
                    sites[a] = None
                    continue
                sites[a] = in_function(start, fend, {(base + e) & 0xfffffffe for e in entries})
            elif mnem == "bl" and "<__gnu_thumb1_case_" in ops:
                sites[a] = thumb1_case(elf, body, i, a, start, fend, ops)
            elif mnem == "mov" and ops.startswith("pc, "):
                t = thumb1_rodata_table(elf, body, i, reg(ops[4:]), start, fend)
                if t is not False:
                    sites[a] = t
            elif mnem == "add" and ops.startswith("pc, "):
                t = thumb1_inline_table(elf, body, i, reg(ops[4:]), start, fend)
                if t is not False:
                    sites[a] = t
    return sites


def thumb1_inline_table(elf, body, i, rx, start, fend):
    """Targets of LLVM's Armv6-M switch with its table inline: add rX, pc; ldrb|ldrh rX,
    [rX, #k] (or adr rB, T; ldrb rX, [rB, rI]); lsls rX, rX, #1; add pc, rX, each entry the
    halfwords from the add pc's pc to its case. None: not decoded; False: no such form."""
    if i < 3 or body[i - 1][1] != "lsls" or not re.match(r"(\w+), (\w+), #1$", body[i - 1][2]):
        return False
    load = body[i - 2]
    size = {"ldrb": 1, "ldrh": 2}.get(load[1])
    m = re.match(r"(\w+), \[(\w+), (#\d+|\w+)\]$", load[2])
    if not size or not m or reg(m.group(1)) != rx:
        return False
    if m.group(3).startswith("#"):
        add = body[i - 3]
        if add[1] != "add" or not re.match(r"(\w+), pc$", add[2]) or reg(add[2].split(",")[0]) != rx:
            return False
        base = add[0] + 4 + int(m.group(3)[1:])
        # The index: rX before the add, for halfword entries doubled by an lsls before it.
        j, index = i - 3, rx
        while j > 0 and body[j - 1][1] == "nop":
            j -= 1
        if size == 2 and j > 0 and body[j - 1][1] == "lsls" and re.match(r"(\w+), (\w+), #1$", body[j - 1][2]):
            j, index = j - 1, reg(body[j - 1][2].split(",")[1])
        n = thumb_bound(body, j, index)
    else:
        base = adr_base(body, i - 2, reg(m.group(2)))
        if base is None:
            return None
        # The index: rI, for halfword entries doubled by an lsls before the load.
        j, index = i - 2, reg(m.group(3))
        for k in range(i - 3, max(-1, i - 7), -1):
            q = re.match(r"(\w+), (\w+), #1$", body[k][2])
            if size == 2 and body[k][1] == "lsls" and q and reg(q.group(1)) == index:
                j, index = k, reg(q.group(2))
                break
            if reg(body[k][2].split(",")[0]) == index and not READS_FIRST.match(body[k][1]):
                break
        n = thumb_bound(body, j, index)
    pc = body[i][0] + 4
    targets = inline_targets(elf, base, n, size, fend, lambda e: pc + 2 * e)
    return None if targets is None else in_function(start, fend, targets)


def inline_targets(elf, base, n, size, fend, target):
    """The targets of an inline table of n entries (None: no compare bounds it, the table's
    own extent does: up to the code its mapping symbols mark, and before the fill that aligns
    that code, an entry that would lead back into the table itself)."""
    end = next_mapping(elf, base, ("$t",)) or fend
    bounded = n is not None and base + n * size <= end
    if not bounded:
        n = (end - base) // size
    entries = table_entries(elf, base, n, size)
    if entries is None:
        return None
    out = set()
    for k, e in enumerate(entries):
        t = target(e)
        if not bounded and t < base + (k + 1) * size:
            break
        # Unbounded, the values the switch never takes lead to the end of its code: its
        # literal pool, or the next function (in_function drops those).
        if bounded or t in elf.mnemonics:
            out.add(t)
    return out


def adr_base(body, i, rb):
    """The address that the last adr rB before body[i] (within 16) sets, or None."""
    for j in range(i - 1, max(-1, i - 16), -1):
        c = re.search(r"\(adr (\w+), (" + HEX + r") ", body[j][2]) or \
            (re.match(r"(\w+), (" + HEX + r") <", body[j][2]) if body[j][1].startswith("adr") else None)
        if c and reg(c.group(1)) == rb:
            return int(c.group(2), 16)
    return None


# libgcc's Thumb-1 switch helpers: entry size, signed, entries in halfwords (else bytes).
THUMB1_CASE = {"uqi": (1, False), "sqi": (1, True), "uhi": (2, False), "shi": (2, True), "si": (4, True)}


def thumb1_case(elf, body, i, a, start, fend, ops):
    """Targets of GCC's Armv6-M switch: bl __gnu_thumb1_case_KIND, index in r0, the table
    right behind the call, each entry counted from the table's start."""
    kind = re.search(r"<__gnu_thumb1_case_(\w+)>", ops).group(1)
    size, signed = THUMB1_CASE[kind]
    nxt = a + 4
    base = (nxt + 3) & ~3 if size == 4 else nxt
    n = thumb_bound(body, i, "r0")
    if n is None:
        return None
    entries = table_entries(elf, base, n, size, signed)
    if entries is None:
        return None
    return in_function(start, fend, {(base + e) & ~1 if size == 4 else base + 2 * e for e in entries})


def thumb1_rodata_table(elf, body, i, target_reg, start, fend):
    """Targets of GCC's Armv6-M switch through .rodata: lsls rI, rX, #2; ldr rT, [rB, rI];
    mov pc, rT with rB from a literal and rX bounded by a compare. None: a table not decoded;
    False: no such form (a computed goto's has no compare)."""
    load = shift = None
    for j in range(i - 1, max(-1, i - 8), -1):
        aj, mnem, ops, _ = body[j]
        p = [x.strip() for x in ops.split(",")]
        if load is None and mnem == "ldr" and reg(p[0]) == target_reg:
            m = re.match(r"\w+, \[(\w+), (\w+)\]$", ops)
            if not m:
                return False
            load = (reg(m.group(1)), reg(m.group(2)), j)
            break
    if load is None:
        return False
    rb, ri, j = load
    base_reg = index = None
    for k in range(j - 1, max(-1, j - 12), -1):
        mnem, ops = body[k][1], body[k][2]
        m = re.match(r"(\w+), (\w+), #2$", ops)
        if mnem == "lsls" and m and reg(m.group(1)) in (rb, ri):
            index = reg(m.group(2))
            base_reg = ri if reg(m.group(1)) == rb else rb
            shift = k
            break
    if index is None:
        return False
    n = thumb_bound(body, shift, index)
    if n is None:
        return False
    base = None
    for k in range(j - 1, max(-1, j - 12), -1):
        mnem, ops = body[k][1], body[k][2]
        m = re.match(r"(\w+), \[pc, #\d+\]\s*@ \((" + HEX + r")", ops)
        if mnem == "ldr" and m and reg(m.group(1)) == base_reg:
            word = elf.read(int(m.group(2), 16), 4)
            base = int.from_bytes(word, "little") if word else None
            break
    if base is None:
        # LLVM's: the table inline behind the branch, its address set by adr.
        base = adr_base(body, j, base_reg)
    if base is None:
        base = spilled_literal(elf, body, j, base_reg)
    if base is None:
        return None
    entries = table_entries(elf, base, n, 4)
    if entries is None:
        return None
    return in_function(start, fend, {e & ~1 for e in entries})


def spilled_literal(elf, body, j, rb):
    """The literal that rB holds when the function reloads it from the one stack slot that a
    single store of a literal fills (a table's base kept across a loop), or None."""
    for k in range(j - 1, max(-1, j - 12), -1):
        m = re.match(r"(\w+), \[sp, #(\d+)\]", body[k][2])
        if body[k][1] == "ldr" and m and reg(m.group(1)) == rb:
            slot = m.group(2)
            break
        if reg(body[k][2].split(",")[0]) == rb:
            return None
    else:
        return None
    stores = [i for i, x in enumerate(body) if x[1] == "str" and re.match(r"\w+, \[sp, #" + slot + r"\]", x[2])]
    if len(stores) != 1 or any(x[1].startswith(("sub", "add")) and x[2].startswith("sp,") for x in body[stores[0]:j]):
        return None
    rx = reg(body[stores[0]][2].split(",")[0])
    for k in range(stores[0] - 1, max(-1, stores[0] - 6), -1):
        m = re.match(r"(\w+), \[pc, #\d+\]\s*@ \((" + HEX + r")", body[k][2])
        if body[k][1] == "ldr" and m and reg(m.group(1)) == rx:
            word = elf.read(int(m.group(2), 16), 4)
            return int.from_bytes(word, "little") if word else None
        if reg(body[k][2].split(",")[0]) == rx:
            return None
    return None


INDIRECT_THUMB = re.compile(r"^(mov(\.w)?|ldr(\.w)?|bx)$")


def computed_gotos(elf, tables):
    """(site, labels) of every indirect jump that is no decoded switch table inside a
    function with a label table."""
    out = {}
    labels = elf.label_tables()
    for start, body in by_function(elf).items():
        if start not in labels:
            continue
        for a, mnem, ops, _ in body:
            if tables.get(a) is not None:
                continue
            if elf.arch == "armcortexm":
                jump = INDIRECT_THUMB.match(mnem) and "[sp" not in ops and \
                    (ops.startswith("pc,") or (mnem == "bx" and reg(ops) != "r14"))
            else:
                jump = mnem == "br"
            if jump:
                out[a] = labels[start]
    return out


def a64_tables(elf):
    sites = {}
    for start, body in by_function(elf).items():
        for i, (a, mnem, ops, _) in enumerate(body):
            if mnem != "br":
                continue
            target = ops.strip()
            found = a64_decode(elf, body, i, target)
            if found:
                found = in_function(start, start + elf.funcs[start][0], found)
            if found is not False:
                sites[a] = found
    return sites


def xw(r):
    return r.strip()[1:]


def a64_base(body, lj, base_reg):
    """The table's address: the last adrp/add pair writing the base register before the load;
    when the register was copied from another, loaded from a stack slot, or written otherwise
    in between, the one address every adrp/add pair of the function gives the register that
    holds it (a base hoisted out of a loop, or spilled)."""
    def pairs(reg):
        """The address the register holds when only adrp/add pairs set it in the function (the
        epilogue's restores aside)."""
        found, used = set(), set()
        for j, (_, mnem, ops, _) in enumerate(body):
            p = [x.strip() for x in ops.split(",")]
            if mnem != "adrp" or xw(p[0]) != xw(reg):
                continue
            for k in range(j + 1, min(len(body), j + 9)):
                q = [x.strip() for x in body[k][2].split(",")]
                if not q or xw(q[0]) != xw(reg):
                    continue
                if body[k][1] == "add" and len(q) == 3 and xw(q[1]) == xw(reg) and q[2].startswith("#"):
                    found.add(int(p[1].split()[0], 16) + int(q[2][1:], 0))
                    used.update((j, k))
                break
        for j, (_, mnem, ops, _) in enumerate(body):
            p = [x.strip() for x in ops.split(",")]
            if j in used or not p or xw(p[0]) != xw(reg) or "[sp" in ops:
                continue
            reads = mnem.startswith(("st", "b.")) or mnem in ("cmp", "cmn", "tst", "cbz", "cbnz", "tbz", "tbnz",
                                                               "b", "bl", "br", "blr", "ret", "prfm")
            if not reads:
                return None
        return found.pop() if len(found) == 1 else None

    def slot(disp):
        """The register stored to [sp, #disp] somewhere in the function."""
        regs = set()
        for _, mnem, ops, _ in body:
            m = re.match(r"(\w+), (?:(\w+), )?\[sp, #(-?\w+)\]$", ops)
            if not m or mnem not in ("str", "stp"):
                continue
            at = int(m.group(3), 0)
            if at == disp:
                regs.add(m.group(1))
            elif mnem == "stp" and at + 8 == disp:
                regs.add(m.group(2))
        return regs.pop() if len(regs) == 1 else None

    page = off = None
    for j in range(lj - 1, -1, -1):
        _, mnem, ops, _ = body[j]
        p = [x.strip() for x in ops.split(",")]
        if not p or xw(p[0]) != xw(base_reg):
            continue
        if mnem == "add" and off is None and len(p) == 3 and p[2].startswith("#") and xw(p[1]) == xw(base_reg):
            off = int(p[2][1:], 0)
        elif mnem == "adrp":
            page = int(p[1].split()[0], 16)
            break
        elif mnem == "mov" and off is None and len(p) == 2 and re.match(r"x\d+$", p[1]):
            return pairs(p[1])
        elif mnem == "ldr" and off is None:
            m = re.match(r"\w+, \[sp, #(\w+)\]$", ops)
            reg = slot(int(m.group(1), 0)) if m else None
            return pairs(reg) if reg else None
        else:
            break
    if page is not None:
        return page + (off or 0)
    return pairs(base_reg)


def a64_bound(body, lj, index_reg):
    """Entries of the table: the compare of the index register that guards the load, walking
    back along the straight line and, where a block starts behind a jump or return, on from
    each branch that jumps to that block."""
    idx = xw(index_reg)
    into = defaultdict(list)
    for k, (_, mnem, ops, _) in enumerate(body):
        m = TARGET_RE.search(ops)
        if m and (mnem.startswith("b") or mnem in ("cbz", "cbnz", "tbz", "tbnz")) and mnem not in ("bl", "blr"):
            into[int(m.group(1), 16)].append(k)

    def back(j, depth, idx=idx):
        for k in range(j, max(-1, j - 40), -1):
            _, mnem, ops, _ = body[k]
            p = [x.strip() for x in ops.split(",")]
            if mnem == "cmp" and len(p) == 2 and xw(p[0]) == idx and p[1].startswith("#"):
                return int(p[1][1:].split()[0], 0) + 1
            if mnem in ("b", "ret", "br"):
                break
            if mnem == "mov" and len(p) == 2 and xw(p[0]) == idx and re.match(r"[wx]\d+$", p[1]):
                # clang compares the index and then copies it into the load's register.
                idx = xw(p[1])
                continue
            if p and xw(p[0]) == idx and mnem not in ("cmp", "tst"):
                return None
        else:
            return None
        # The block after the jump is entered only by branches: go on from each of them.
        if depth == 0 or k + 1 >= len(body):
            return None
        for b in into.get(body[k + 1][0], []):
            n = back(b - 1, depth - 1, idx) if b != k else None
            if n is not None:
                return n
        return None
    n = back(lj - 1, 3)
    if n is not None:
        return n
    # Entered from elsewhere into the few instructions before the load.
    for a in [body[k][0] for k in range(max(0, lj - 3), lj + 1)]:
        for b in into.get(a, []):
            if b != lj:
                n = back(b - 1, 3)
                if n is not None:
                    return n
    return None


def a64_decode(elf, body, i, target):
    """Targets of the table dispatch ending at body[i] (br), None when it looks like a table
    the benchmark cannot bound, False when it is no table of the compiler's usual form."""
    j = i - 1
    add = None
    while j >= max(0, i - 6):
        a, mnem, ops, _ = body[j]
        # GCC extends a w register (sxtb #2); clang adds the loaded x register (lsl #2).
        m = re.match(r"(x\d+), (x\d+), ([wx]\d+)(?:, ([su]xt[bhwx]|lsl)(?: #(\d))?)?$", ops)
        if mnem == "add" and m and xw(m.group(1)) == xw(target):
            add = (j, m.group(2), m.group(3), m.group(4) or "lsl", int(m.group(5) or 0))
            break
        j -= 1
    if add is None:
        return False
    j0, anchor_reg, entry_reg, ext, shift = add
    anchor = load = None
    for j in range(j0 - 1, max(-1, j0 - 12), -1):
        a, mnem, ops, _ = body[j]
        if anchor is None and mnem == "adr" and xw(ops.split(",")[0]) == xw(anchor_reg):
            anchor = int(re.search(r", (" + HEX + r")", ops).group(1), 16)
        m = re.match(r"(w\d+|x\d+), \[(x\d+), (w\d+|x\d+)(?:, ([su]xtw|lsl))?(?: #(\d))?\]$", ops)
        if load is None and m and mnem in ("ldrb", "ldrh", "ldr", "ldrsw", "ldrsb", "ldrsh") \
                and xw(m.group(1)) == xw(entry_reg):
            load = (j, mnem, m.group(2), m.group(3))
    if anchor is None or load is None:
        return None
    lj, lmnem, base_reg, index_reg = load
    size = {"ldrb": 1, "ldrsb": 1, "ldrh": 2, "ldrsh": 2, "ldr": 4, "ldrsw": 4}[lmnem]
    width = {"b": 1, "h": 2, "w": 4}.get(ext[-1], 8)
    table = a64_base(body, lj, base_reg)
    if table is None:
        return None
    n = a64_bound(body, lj, index_reg)
    if n is None:
        return None
    entries = table_entries(elf, table, n, size)
    if entries is None:
        return None
    out = set()
    for e in entries:
        # A signed load extends from its size; then the add's extend decides the sign.
        if lmnem.startswith("ldrs") and e >= 1 << (8 * size - 1):
            e -= 1 << (8 * size)
        e &= (1 << (8 * width)) - 1
        if ext.startswith("s") and e >= 1 << (8 * width - 1):
            e -= 1 << (8 * width)
        out.add(anchor + (e << shift))
    return sorted(out)


# --- vorrel's outputs --------------------------------------------------------------------------------

class Blocks:
    def __init__(self, path):
        self.ranges = []  # (from, to)
        self.succ = defaultdict(set)  # (from, to) -> successor addresses
        self.funcs = set()
        self.owners = []  # (from, to, the owning function's name)
        with open(path, newline="") as f:
            r = csv.reader(f)
            next(r, None)
            for row in r:
                a, b = int(row[2], 16), int(row[3], 16)
                self.ranges.append((a, b))
                self.owners.append((a, b, row[0]))  # the symbol's name, behind its file's
                for line in row[5].split("\n"):
                    if "\t" in line:
                        self.succ[(a, b)].add(int(line.split("\t")[1], 16))
        self.uniq = sorted(set(self.ranges))
        # Merged cover, for "is this address in a block".
        self.cover = []
        for a, b in self.uniq:
            if self.cover and a <= self.cover[-1][1]:
                self.cover[-1][1] = max(self.cover[-1][1], b)
            else:
                self.cover.append([a, b])
        self.cover_starts = [c[0] for c in self.cover]
        self.starts = [u[0] for u in self.uniq]

    def covered(self, addr):
        i = bisect.bisect_right(self.cover_starts, addr) - 1
        return i >= 0 and addr < self.cover[i][1]

    def containing(self, addr):
        """Blocks that hold addr (usually one)."""
        out = []
        i = bisect.bisect_right(self.starts, addr) - 1
        while i >= 0 and i >= bisect.bisect_right(self.starts, addr) - 64:
            a, b = self.uniq[i]
            if a <= addr < b:
                out.append((a, b))
            i -= 1
        return out

    def overlaps(self):
        n, reach = 0, -1
        for a, b in self.uniq:
            if a < reach:
                n += 1
            reach = max(reach, b)
        return n

    def bytes_in(self, lo, hi):
        total = 0
        for a, b in self.cover:
            total += max(0, min(b, hi) - max(a, lo))
        return total

    def padding_outside(self, elf, lo, hi):
        """Bytes of [lo, hi) in no block that are alignment padding between functions: no-ops
        and zero words (AArch64), no-op and zero halfwords and ld.lld's trap fill (Thumb)."""
        raw = elf.read(lo, hi - lo) or b""
        unit, pads = (2, {0, 0xbf00, 0x46c0, 0xd4d4}) if elf.arch == "armcortexm" else (4, {0, 0xd503201f})
        total, pos = 0, lo
        for a, b in self.cover + [(hi, hi)]:
            for x in range(pos, min(max(a, lo), hi), unit):
                if int.from_bytes(raw[x - lo:x - lo + unit], "little") in pads:
                    total += unit
            pos = max(pos, min(b, hi))
        return total


    def fill_blocks(self, elf):
        """Blocks made of nothing but linker fill (see linker_fill)."""
        unit, fill = fill_units(elf)
        out = []
        for a, b in self.uniq:
            raw = elf.read(a, b - a)
            if raw and all(int.from_bytes(raw[x:x + unit], "little") in fill for x in range(0, b - a, unit)):
                out.append(a)
        return out

    def given_away(self, elf):
        """Blocks inside a function's symbol that the blocks file gives to another function
        and not to the symbol's own (code that two functions share is held by both):
        (block, symbol's name, owner's name)."""
        held = defaultdict(set)
        for a, _, owner in self.owners:
            held[a].add(owner)

        def named(owner, names):
            owner = re.sub(r"#\d+$", "", owner)  # the second of two local symbols of one name
            # A Rust function's unique name leaves out the hash of its mangled name.
            names = {m for n in names for m in (n, RUST_HASH.sub("", n))}
            return any(owner == n or owner.endswith("_" + n) for n in names)
        out = []
        for a, _, owner in self.owners:
            sym = elf.owner(a)
            if sym is not None and not any(named(o, elf.names[sym]) for o in held[a]):
                out.append((a, elf.funcs[sym][1], owner))
        return out


def fill_units(elf):
    """The fill that linkers put between input sections and that never runs: ld.lld's trap
    halfwords (0xd4d4) and zero halfwords on Thumb, zero words on AArch64 (GNU ld's and
    ld.lld's); as (code unit, values)."""
    return (2, {0, 0xd4d4}) if elf.arch == "armcortexm" else (4, {0})


def linker_fill(elf, addr):
    """objdump lists the first unit of such fill as an instruction, inside a symbol whose size
    takes it in (newlib's strcmp counts the code in front of its entry): no code."""
    unit, fill = fill_units(elf)
    raw = elf.read(addr, unit)
    return raw is not None and len(raw) == unit and int.from_bytes(raw, "little") in fill


def read_symmap_starts(path):
    with open(path, newline="") as f:
        r = csv.reader(f)
        next(r, None)
        return {int(row[2]) for row in r if row}


# --- Measures --------------------------------------------------------------------------------------

def ranges_of(addrs):
    """Runs of addresses, for a short description of what is missing."""
    out = []
    for a in sorted(addrs):
        if out and a - out[-1][1] <= 4:
            out[-1][1] = a
        else:
            out.append([a, a])
    return out


WIDTH = re.compile(r"\.[nw]$")
# Addresses from 0x10000000 on fill the eight digits: no space leads the line.
ASM_LINE_RE = re.compile(r"^\s*(" + HEX + r"):  (\S+)")


def listing_bad_starts(elf, path):
    """Addresses inside function symbols where the listing (--dump-asm) starts an instruction
    (not a data word) and objdump's listing starts no line; (address, ours, objdump's) where
    both start an instruction and name it differently; and objdump's instructions inside
    function symbols that the listing leaves out (no line of its own starts there)."""
    starts = elf.line_starts
    bad, names, listed = [], [], set()
    with open(path, errors="replace") as f:
        for line in f:
            m = ASM_LINE_RE.match(line)
            if not m:
                continue
            a = int(m.group(1), 16)
            listed.add(a)
            if m.group(2) == ".byte":
                continue
            if a not in starts and elf.owner(a) is not None:
                bad.append(a)
            theirs = elf.mnemonics.get(a)
            # The width qualifier (.n, .w) that objdump writes where another width exists names
            # the same instruction.
            if theirs is not None and elf.owner(a) is not None and \
                    WIDTH.sub("", theirs) != WIDTH.sub("", m.group(2)):
                names.append((a, m.group(2), theirs))
    left_out = [x[0] for x in elf.insns if x[3] is not None and x[0] not in listed and not linker_fill(elf, x[0])]
    return bad, names, left_out


class CallGraph:
    """The call graph of --plot, its nodes by the names the symbol map gives addresses (the long
    name, which the graph's nodes carry: "file.c_static", "name#2" for a second of one name)."""

    def __init__(self, dot_path, symmap_path):
        self.edges = defaultdict(set)
        with open(dot_path, errors="replace") as f:
            for m in re.finditer(r'^"(.+?)" -> "(.+?)";$', f.read(), re.M):
                self.edges[m.group(1)].add(m.group(2))
        self.names = {}
        with open(symmap_path, newline="") as f:
            r = csv.reader(f)
            next(r, None)
            for row in r:
                if row:
                    self.names.setdefault(int(row[2]) & ~1, row[1] or row[0])

    def name(self, addr):
        return self.names.get(addr) if addr is not None else None


def model_row(elf, blocks, log_text, tables, cgotos, branches, detail, label, asm_path=None, graph=None):
    ins = [x for x in elf.insns if x[3] is not None and not linker_fill(elf, x[0])]
    listing = asm_path and os.path.exists(asm_path)
    bad_starts, bad_names, left_out = listing_bad_starts(elf, asm_path) if listing else ([], [], [])
    for lo, hi in ranges_of(bad_starts)[:20]:
        detail.append(f"{label}: listed {lo:#x}-{hi:#x}, no instruction start of objdump's")
    for (ours, theirs), n in Counter((o, t) for _, o, t in bad_names).most_common(12):
        first = next(a for a, o, t in bad_names if (o, t) == (ours, theirs))
        detail.append(f"{label}: listed {ours!r} where objdump names {theirs!r}: {n}x (first at {first:#x})")
    for lo, hi in ranges_of(left_out)[:20]:
        detail.append(f"{label}: objdump's instructions {lo:#x}-{hi:#x} left out of the listing")
    missing = [x[0] for x in ins if not blocks.covered(x[0])]
    nops = sum(1 for x in ins if x[1] == "nop" and not blocks.covered(x[0]))
    e_missing = []
    for a, t, _ in branches:
        if not any(t in blocks.succ[b] for b in blocks.containing(a)):
            e_missing.append((a, t))
    calls = sum(1 for x in branches if x[2])
    calls_missed = len({(a, t) for a, t, c in branches if c} & set(e_missing))
    right = wrong = unres = fall = short = 0
    for a, targets in sorted(tables.items()):
        if targets is None:
            continue
        # The dispatch's own block: the one that ends with it (tbb, tbh, ldr.w pc and br are
        # all four bytes long, position-independent code's bx two). A successor at the next
        # instruction that the table does not name is a fall-through the dispatch does not have.
        got = set()
        after = a + 4
        for b in blocks.containing(a):
            if b[1] in (a + 2, a + 4):
                got |= blocks.succ[b]
                after = b[1]
        # The helper that a Thumb-1 switch calls is its callee, no case.
        got = {x for x in got if not elf.funcs.get(x, (0, ""))[1].startswith("__gnu_thumb1_case_")}
        want = set(targets)
        extra_fall = after in got and after not in want
        if extra_fall:
            got.discard(after)
        if not got:
            unres += 1
            detail.append(f"{label}: table at {a:#x} unresolved ({len(targets)} targets)")
        elif got == want:
            if extra_fall:
                fall += 1
                detail.append(f"{label}: table at {a:#x} right, with a fall-through edge to {after:#x}")
            else:
                right += 1
        else:
            wrong += 1
            # Every target the model gives is right but some are missing: a table read short.
            short += got < want
            detail.append(f"{label}: table at {a:#x} wrong: missing {[hex(x) for x in sorted(want - got)][:6]}"
                          f" extra {[hex(x) for x in sorted(got - want)][:6]}")
    # Computed gotos: a site is right when its successors are exactly the function's labels.
    cg_right, reached = 0, set()
    for a, labels in sorted(cgotos.items()):
        got = set()
        for b in blocks.containing(a):
            if b[1] in (a + 2, a + 4):
                got |= blocks.succ[b]
        reached |= got & labels
        if got == labels:
            cg_right += 1
        else:
            detail.append(f"{label}: computed goto at {a:#x}: {len(got & labels)}/{len(labels)} labels,"
                          f" {len(got - labels)} other successors")
    all_labels = set().union(*cgotos.values()) if cgotos else set()
    for lo, hi in ranges_of(missing)[:20]:
        owner = elf.funcs.get(next(x[3] for x in ins if x[0] == lo), ("", "?"))[1]
        detail.append(f"{label}: instructions {lo:#x}-{hi:#x} ({owner}) in no block")
    for a, t in e_missing[:20]:
        # A target in no function symbol (a PLT stub of a symbol without a type, a label before
        # a function's symbol) gets no block of a function: the model records the branch as
        # one to code outside the program's functions.
        where = "" if elf.owner(t) is not None else " (target in no function symbol)"
        detail.append(f"{label}: edge {a:#x} -> {t:#x} missing{where}")
    for line in log_text.splitlines():
        if re.search(r"\| [WEC] \|", line):
            detail.append(f"{label}: log: {line.split('|', 4)[-1].strip()[:160]}")
    # Alone, every function has a generated name: no block is held by its symbol's function.
    fill, given = blocks.fill_blocks(elf), [] if label.endswith(" alone") else blocks.given_away(elf)
    for a in fill[:20]:
        detail.append(f"{label}: block at {a:#x} made of linker fill")
    for a, sym, owner in given[:20]:
        detail.append(f"{label}: block at {a:#x} of {sym} given to {owner}")
    warn = sum(1 for line in log_text.splitlines() if re.search(r"\| [WEC] \|", line))
    decoded = sum(1 for t in tables.values() if t is not None)
    # Veneers: each one's block jumps to the address it loads; a call through one reaches the
    # callee in the call graph (veneer -> callee there too).
    v_ok = 0
    for v, t in sorted(elf.veneers.items()):
        if any(t in blocks.succ[b] for b in blocks.containing(v)):
            v_ok += 1
        else:
            detail.append(f"{label}: veneer at {v:#x} does not reach {t:#x}")
    vcalls = [(a, t) for a, t, c in branches if c and t in elf.veneers]
    vc_ok = None
    if graph is not None:
        vc_ok = 0
        for a, v in vcalls:
            caller, ven, callee = graph.name(elf.owner(a)), graph.name(v), graph.name(elf.veneers[v])
            if caller and ven and callee and ven in graph.edges.get(caller, ()) and callee in graph.edges.get(ven, ()):
                vc_ok += 1
            elif len(detail) < 100000:
                detail.append(f"{label}: call at {a:#x} through veneer {v:#x} does not reach its callee in the call graph")
    # Indirect jumps the model leaves without a successor must be counted unresolved: the table
    # and computed-goto sites the benchmark knows that got none, against the log's count.
    m = re.search(r"jump tables: (\d+) resolved, (\d+) unresolved", log_text)
    counted = int(m.group(2)) if m else None
    open_sites = unres + sum(1 for a in cgotos if not any(
        blocks.succ[b] for b in blocks.containing(a) if b[1] in (a + 2, a + 4)))
    return {
        "cov": 100.0 * (len(ins) - len(missing)) / max(1, len(ins)), "cov_miss": f"{len(missing)}/{nops}",
        "edges": 100.0 * (len(branches) - len(e_missing)) / max(1, len(branches)), "edge_miss": len(e_missing),
        "overlap": blocks.overlaps(), "bad_starts": len(bad_starts), "warn": warn, "fill": len(fill), "given": len(given),
        "names": len(bad_names), "left_out": len(left_out),
        "veneers": f"{v_ok}/{len(elf.veneers)}" + (f" c{vc_ok}/{len(vcalls)}" if vc_ok is not None else ""),
        "uncounted": f"{counted if counted is not None else '-'}/{open_sites}",
        "calls": f"{calls - calls_missed}/{calls}",
        "cgoto": f"{cg_right}/{len(cgotos)} L{len(reached)}/{len(all_labels)}" if cgotos else "-",
        "tables": f"{right}/{decoded} f{fall} w{wrong}" + (f"(s{short})" if short else "") + f" u{unres}"
                  + (f" ?{len(tables) - decoded}" if len(tables) > decoded else ""),
        "goal": {"in_blocks": len(ins) - len(missing), "insns": len(ins), "calls_missed": calls_missed,
                 "tables_bad": wrong + unres + fall + len(cgotos) - cg_right, "fill": len(fill),
                 "given": len(given), "bad_starts": len(bad_starts), "names": len(bad_names),
                 "left_out": len(left_out), "overlap": blocks.overlaps(),
                 "veneers_missed": len(elf.veneers) - v_ok + (len(vcalls) - vc_ok if vc_ok is not None else 0),
                 "uncounted": max(0, open_sites - counted) if counted is not None else open_sites},
    }


def describe_starts(elf, found, truth, detail, label, limit=40):
    """Where the false starts lie (inside which function, at what offset) and which starts
    were missed, for the details file."""
    starts = sorted(elf.funcs)
    for a in sorted(found - truth)[:limit]:
        i = bisect.bisect_right(starts, a) - 1
        where = "outside every function"
        if i >= 0 and a < starts[i] + elf.funcs[starts[i]][0]:
            where = f"{elf.funcs[starts[i]][1]}+{a - starts[i]:#x}"
        detail.append(f"{label}: false start {a:#x} ({where})")
    for a in sorted(truth - found)[:limit]:
        name = elf.funcs.get(a, (0, elf.plt.get(a, "?")))[1]
        if a in elf.copies:
            name = "unnamed copy of " + elf.copies[a]
        detail.append(f"{label}: missed start {a:#x} ({name})")


OUTPUTS = [("slice", "--slice", "s.csv"), ("blocks", "--blocks", "b.csv"), ("symmap", "--dump-sym-map", "m.csv"),
           ("vars", "--dump-vars", "v.csv"), ("plot", "--plot", "c.dot"), ("elfinfo", "--elfinfo", "i.csv"),
           ("asm", "--dump-asm", "a.asm")]


def vorrel_run(args, elf_path, out_dir, path_flag, debug=None, slice_=True):
    os.makedirs(out_dir, exist_ok=True)
    cmd = [args.vorrel, "-e", elf_path, path_flag]
    if debug:
        cmd += ["-d", debug]
    for key, opt, name in OUTPUTS:
        if key == "slice" and not slice_:
            continue
        cmd += [opt, os.path.join(out_dir, name)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    vorrel_run.cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    # The bytes written: a path that finds more (a table's cases, and with them a function's
    # paths) writes more, and its processor time is then not that of the same work.
    vorrel_run.out_bytes = sum(os.path.getsize(cmd[i + 1]) for i in range(len(cmd) - 1)
                               if cmd[i].startswith("--") and os.path.isfile(cmd[i + 1]))
    return p.returncode, p.stderr


def line_diff(a, b, limit=64 << 20):
    """Lines in one file and not the other (as multisets), or None when too big to count."""
    if os.path.getsize(a) > limit or os.path.getsize(b) > limit:
        return None
    with open(a, "rb") as f:
        ca = Counter(f.read().split(b"\n"))
    with open(b, "rb") as f:
        cb = Counter(f.read().split(b"\n"))
    return sum(((ca - cb) + (cb - ca)).values())


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# Outputs that a run with the debug file may write differently: the variables' records and
# the ELF's own description come from the file named by -e.
DEBUG_MAY_DIFFER = ("vars", "elfinfo")


def compare_dirs(a, b, slice_):
    """The outputs that differ, with the number of differing lines, and whether the two
    runs agree on every output but those of DEBUG_MAY_DIFFER."""
    diffs, same = [], True
    for key, _, name in OUTPUTS:
        if key == "slice" and not slice_:
            continue
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if not os.path.exists(pa) or not os.path.exists(pb):
            diffs.append(key + ":missing")
            continue
        if os.path.getsize(pa) == os.path.getsize(pb) and digest(pa) == digest(pb):
            continue
        n = line_diff(pa, pb)
        diffs.append(f"{key}:{n if n is not None else 'differs'}")
        same = same and key in DEBUG_MAY_DIFFER
    return ("= " if same else "DIFF ") + (" ".join(diffs) if diffs else "all equal"), same


def stripped_alone(args, stripped, out_dir, use_angr):
    """The CFG path on the stripped ELF alone, through Python, in a child process."""
    os.makedirs(out_dir, exist_ok=True)
    code = ("import sys, logging\n"
            "from pathlib import Path\n"
            "from pellam.service.vorrel import vorrel\n"
            "logging.basicConfig(level=logging.INFO, stream=sys.stderr)\n"
            "vorrel.process(Path(sys.argv[1]), blocks_file_path=Path(sys.argv[2]), out_sym_map_file=sys.argv[3],"
            " use_angr=%s, allow_stripped=True)\n" % ("True" if use_angr else "None"))
    env = dict(os.environ, PYTHONPATH=args.pythonpath)
    p = subprocess.run([sys.executable, "-c", code, stripped, os.path.join(out_dir, "b.csv"),
                        os.path.join(out_dir, "m.csv")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=env)
    return p.returncode, p.stderr


def index_entries(root):
    out = []
    with open(os.path.join(root, "INDEX.txt")) as f:
        for line in f:
            if line.startswith("#") or line.startswith("NAME"):
                continue
            p = line.split()
            if len(p) >= 2:
                out.append((p[0], p[1]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vorrel", required=True)
    ap.add_argument("--pythonpath", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--no-slice", action="store_true")
    ap.add_argument("--alone", action="store_true", help="only the stripped ELFs alone")
    ap.add_argument("--keep", default="")
    ap.add_argument("--details", default="", help="file for what each figure misses, per ELF and path")
    ap.add_argument("root")
    args = ap.parse_args()
    slice_ = not args.no_slice
    work = args.keep or tempfile.mkdtemp(prefix="cfgreal.")
    srows, detail = [], []
    print("Unstripped ELF on each path (cov: objdump's instructions inside FUNC symbols that are in a block;")
    print("edges: objdump's direct branches and calls found as block successors; tables: right/decoded,")
    print("f right but with a fall-through edge, w wrong, u unresolved, ? dispatch sites the benchmark could")
    print("not decode; miss/nop: instructions in no block / of them nops; -d: outputs of the stripped copy")
    print("with its debug file that differ from the unstripped ELF's, with the number of differing lines,")
    print("'=' when only vars/elfinfo differ; calls: direct calls found as successors; cgoto: computed-goto")
    print("sites with exactly their function's labels as successors, L: labels reached by any site;")
    print("tables (sN): of the wrong, N read short, every successor right but some missing; fill: blocks made")
    print("of linker fill; gvn: blocks inside a function's symbol given to another function; bad: addresses")
    print("where the listing starts an instruction inside a function symbol and objdump's starts none)")
    print(f"{'ELF':26} {'path':8} {'cov %':>7} {'miss/nop':>9} {'edges %':>7} {'miss':>6} {'calls':>11} {'ovl':>4} {'bad':>4} "
          f"{'fill':>4} {'gvn':>4} {'warn':>5} {'tables':22} {'cgoto':14} -d")
    goals = defaultdict(dict)  # ELF -> what the goal summary needs
    xrows = []  # (ELF, path, row, CPU seconds, bytes written) for the second table

    def show(name, path, r):
        if isinstance(r, str):
            print(f"{name:26} {path:8} {r}", flush=True)
            return
        print(f"{name:26} {path:8} {r['cov']:7.2f} {r['cov_miss']:>9} {r['edges']:7.2f} {r['edge_miss']:6d} "
              f"{r['calls']:>11} {r['overlap']:4d} {r['bad_starts']:4d} {r['fill']:4d} {r['given']:4d} {r['warn']:5d} {r['tables']:22} {r['cgoto']:14} {r['debug']}",
              flush=True)
    try:
        for name, arch in index_entries(args.root):
            if args.only and not re.search(args.only, name):
                continue
            base = os.path.join(args.root, "elf", name)
            print(f"cfgreal: {name}", file=sys.stderr, flush=True)
            shared = name.endswith(".so")
            elf_path = base if shared else base + ".elf"
            elf = Elf(elf_path, arch)
            tables = thumb_tables(elf) if arch == "armcortexm" else a64_tables(elf)
            cgotos = computed_gotos(elf, tables)
            for a in cgotos:
                tables.pop(a, None)
            branches = direct_branches(elf)
            truth = elf.starts | set(elf.plt)
            if not shared and not args.alone:
                # The stripped copy under the unstripped ELF's name: outputs that name the file
                # then compare equal.
                sdir = os.path.join(work, name, "stripped")
                os.makedirs(sdir, exist_ok=True)
                slink = os.path.join(sdir, name + ".elf")
                if not os.path.exists(slink):
                    os.symlink(base + ".stripped", slink)
                for path, flag in (("cfg", "--use-angr"), ("capstone", "--no-use-angr")):
                    d_full = os.path.join(work, name, path, "full")
                    d_dbg = os.path.join(work, name, path, "debug")
                    rc, log = vorrel_run(args, elf_path, d_full, flag, slice_=slice_)
                    if rc != 0:
                        show(name, path, f"vorrel failed ({rc}): {log.strip().splitlines()[-1:]}")
                        continue
                    cpu, out_bytes = vorrel_run.cpu, vorrel_run.out_bytes
                    graph = CallGraph(os.path.join(d_full, "c.dot"), os.path.join(d_full, "m.csv"))
                    r = model_row(elf, Blocks(os.path.join(d_full, "b.csv")), log, tables, cgotos, branches, detail,
                                  f"{name} {path}", os.path.join(d_full, "a.asm"), graph)
                    goals[name][path] = r["goal"]
                    goals[name][path + "_cpu"] = cpu
                    goals[name][path + "_out"] = out_bytes
                    xrows.append((name, path, r, cpu, out_bytes))
                    if path == "capstone":
                        r["debug"] = "n/a (a stripped ELF takes the CFG path)"
                        show(name, path, r)
                        continue
                    rc2, log2 = vorrel_run(args, slink, d_dbg, flag, debug=base + ".debug", slice_=slice_)
                    if rc2 == 0:
                        r["debug"], goals[name]["debug"] = compare_dirs(d_full, d_dbg, slice_)
                    else:
                        r["debug"] = f"-d run failed ({rc2})"
                        detail.append(f"{name} {path} -d: {log2.strip().splitlines()[-1:]}")
                    show(name, path, r)
                    if not args.keep:
                        shutil.rmtree(os.path.join(work, name, path))
            d_alone = os.path.join(work, name, "alone")
            stripped = base if shared else base + ".stripped"
            rc, log = stripped_alone(args, stripped, d_alone, arch == "armcortexm")
            if rc != 0:
                srows.append((name, f"failed ({rc}): {log.strip().splitlines()[-1:]}"))
                goals[name]["alone"] = "failed"
            else:
                blocks = Blocks(os.path.join(d_alone, "b.csv"))
                found = read_symmap_starts(os.path.join(d_alone, "m.csv"))
                hits = len(found & truth)
                describe_starts(elf, found, truth, detail, f"{name} alone")
                lo, hi = elf.text_range()
                s = {"recall": 100.0 * hits / max(1, len(truth)), "precision": 100.0 * hits / max(1, len(found)),
                     "found": len(found), "truth": len(truth),
                     "text": 100.0 * blocks.bytes_in(lo, hi) / max(1, hi - lo - blocks.padding_outside(elf, lo, hi))}
                if shared:
                    eh = elf.eh_frame_starts()
                    s["eh"] = f"{len(eh & found)}/{len(eh)} ({100.0 * len(eh & found) / max(1, len(eh)):.1f}%)"
                    s["eh_all"] = eh <= found
                m = model_row(elf, blocks, log, tables, cgotos, branches, detail, f"{name} alone")
                s.update({"cov": m["cov"], "tables": m["tables"], "warn": m["warn"], "fill": m["fill"]})
                srows.append((name, s))
                goals[name]["alone"] = s
            if not args.keep:
                shutil.rmtree(os.path.join(work, name), ignore_errors=True)
            print(f"cfgreal: {name} alone: {srows[-1][1]}", file=sys.stderr, flush=True)
            if args.details:
                with open(args.details, "w") as f:
                    f.write("\n".join(detail) + "\n")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    if args.details:
        with open(args.details, "w") as f:
            f.write("\n".join(detail) + "\n")
    print()
    print("Stripped ELF alone, CFG path (Python, allow_stripped=True): function starts against the FUNC")
    print("symbols and PLT stubs of the unstripped ELF (for the C library: its dynamic symbols), .text in")
    print("blocks (the padding between functions left out), instruction coverage as above, jump tables,")
    print("warnings, blocks made of linker fill; eh: .eh_frame starts found")
    print(f"{'ELF':26} {'recall %':>8} {'prec %':>7} {'found':>6} {'truth':>6} {'.text %':>7} {'cov %':>7} "
          f"{'warn':>5} {'fill':>4} {'tables':22} eh")
    for name, s in srows:
        if isinstance(s, str):
            print(f"{name:26} {s}")
            continue
        print(f"{name:26} {s['recall']:8.2f} {s['precision']:7.2f} {s['found']:6d} {s['truth']:6d} {s['text']:7.2f} "
              f"{s['cov']:7.2f} {s['warn']:5d} {s['fill']:4d} {s['tables']:22} {s.get('eh', '')}")
    print()
    print("Unstripped ELF on each path, the listing and the linker's stubs (names: instructions the listing")
    print("names otherwise than objdump (-m armv8.1-m.main for Armv8.1-M; the width qualifiers .n/.w aside);")
    print("lout: objdump's instructions inside")
    print("function symbols that the listing leaves out; ovl: overlapping block pairs; veneers: veneers whose")
    print("block jumps to the address they load / c: calls through a veneer that reach the callee in the call")
    print("graph; unres: the log's unresolved jump tables / the decoded table and computed-goto sites left")
    print("without a successor (the first must not be below the second); cpu: the run's processor seconds")
    print("(user+sys), cfg/cap: the CFG path's over the capstone path's; out MB: the bytes the run wrote, and")
    print("cfg/cap of those: where they differ much, the two paths did not do the same work)")
    print(f"{'ELF':26} {'path':8} {'names':>6} {'lout':>6} {'ovl':>4} {'veneers':>18} {'unres':>9} {'cpu s':>7} cfg/cap"
          f" {'out MB':>8} cfg/cap")
    for name, path, r, cpu, out_bytes in xrows:
        ratio = out_ratio = ""
        if path == "cfg" and goals[name].get("capstone_cpu"):
            ratio = f"{cpu / goals[name]['capstone_cpu']:.2f}"
        if path == "cfg" and goals[name].get("capstone_out"):
            out_ratio = f"{out_bytes / goals[name]['capstone_out']:.2f}"
        print(f"{name:26} {path:8} {r['names']:6d} {r['left_out']:6d} {r['overlap']:4d} {r['veneers']:>18} "
              f"{r['uncounted']:>9} {cpu:7.2f} {ratio:>7} {out_bytes / 1e6:8.1f} {out_ratio}")
    print_goals(goals)


def print_goals(goals):
    """Per goal, the ELFs that miss it, with the figure that misses."""
    checks = {
        "CFG path instructions in blocks = the capstone path's and >= 99.99 %": [],
        "every direct call edge on the CFG path": [],
        "stripped alone: recall >= 99.5 %, precision >= 99 % (the C library: every .eh_frame start)": [],
        "every decoded table and computed goto right (CFG path, unstripped)": [],
        "-d equal to the unstripped run but vars/elfinfo": [],
        "no block made of linker fill (CFG path unstripped, stripped alone)": [],
        "no block inside a function's symbol given to another function (CFG path unstripped)": [],
        "listing instruction starts = objdump's (both paths, unstripped)": [],
        "listing mnemonics as objdump names them, no instruction left out (both paths, unstripped)": [],
        "no overlapping block pair (both paths, unstripped)": [],
        "every veneer reaches its target, every call through one its callee (both paths, unstripped)": [],
        "every unresolved table or computed goto counted (CFG path, unstripped)": [],
    }
    miss = list(checks.values())
    for name, g in goals.items():
        cfg, cap, alone = g.get("cfg"), g.get("capstone"), g.get("alone")
        if cfg and cap:
            if cfg["in_blocks"] < cap["in_blocks"] or cfg["in_blocks"] < 0.9999 * cfg["insns"]:
                miss[0].append(f"{name} {cfg['in_blocks']}/{cfg['insns']} (capstone {cap['in_blocks']})")
        if cfg:
            if cfg["calls_missed"]:
                miss[1].append(f"{name} {cfg['calls_missed']} missed")
            if cfg["tables_bad"]:
                miss[3].append(f"{name} {cfg['tables_bad']} not right")
            if not g.get("debug", False):
                miss[4].append(name)
            if cfg["fill"]:
                miss[5].append(f"{name} {cfg['fill']}")
            if cfg["given"]:
                miss[6].append(f"{name} {cfg['given']}")
        for path in ("cfg", "capstone"):
            if g.get(path, {}).get("bad_starts"):
                miss[7].append(f"{name} {path} {g[path]['bad_starts']}")
            p = g.get(path, {})
            if p.get("names") or p.get("left_out"):
                miss[8].append(f"{name} {path} {p['names']} named otherwise, {p['left_out']} left out")
            if p.get("overlap"):
                miss[9].append(f"{name} {path} {p['overlap']}")
            if p.get("veneers_missed"):
                miss[10].append(f"{name} {path} {p['veneers_missed']}")
        if cfg and cfg.get("uncounted"):
            miss[11].append(f"{name} {cfg['uncounted']}")
        if isinstance(alone, dict) and alone.get("fill"):
            miss[5].append(f"{name} alone {alone['fill']}")
        if isinstance(alone, dict) and "eh" in alone:
            # Only the dynamic symbols name the C library's functions: its starts are judged
            # by the unwind table.
            if not alone["eh_all"]:
                miss[2].append(f"{name} eh {alone['eh']}")
        elif alone == "failed":
            miss[2].append(f"{name} failed")
        elif isinstance(alone, dict) and (alone["recall"] < 99.5 or alone["precision"] < 99):
            miss[2].append(f"{name} {alone['recall']:.2f}/{alone['precision']:.2f}")
    print()
    print(f"Goals on {len(goals)} ELFs: each goal with the ELFs that miss it")
    for goal, bad in checks.items():
        print(f"  {goal}: " + ("all met" if not bad else f"{len(bad)} miss: " + ", ".join(bad)))


if __name__ == "__main__":
    main()
