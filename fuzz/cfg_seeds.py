#!/usr/bin/python3
"""Seeds of the cfg_engine fuzz target, cut from real programs (bench/realprogs.sh makes them)
and the fixtures: one function's code with the mapping symbols inside it and, on AArch64, the
read-only data its first adrp/add pair points at (where its jump table lies), in the input
layout that cfg_engine_fuzz.cpp reads. A Thumb image's build attributes (Tag_CPU_arch) go into
the profile byte, and so does its .got, whose contents are then the data segment.
FUNCTION may name several functions, comma-separated: the code from the first's start to the
last's end (a caller and libgcc's switch helper it calls, say). cpu=NAME (v6m, v6sm, v7em,
v8m.base, v8m.main, v8.1m.main) gives the profile another architecture's rules.

  fuzz/cfg_seeds.py ELF FUNCTION OUT [cpu=NAME]
  e.g. fuzz/cfg_seeds.py lua-cm-os.elf llex fuzz/seeds/cfg_engine/llex
"""
import struct
import sys

MAX_DATA = 512


def read_elf(path):
    data = open(path, "rb").read()
    wide = data[4] == 2
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        machine, = struct.unpack_from("<H", data, 0x12)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
        machine, = struct.unpack_from("<H", data, 0x12)
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if wide:
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from("<IIQQQQIIQQ", data, at)
        else:
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from("<IIIIIIIIII", data, at)
        sections.append(dict(name=name, type=typ, flags=flags, addr=addr, off=off, size=size, link=link,
                             entsize=entsize))
    names = sections[struct.unpack_from("<H", data, 0x3E if wide else 0x32)[0]]
    for s in sections:
        end = data.index(b"\0", names["off"] + s["name"])
        s["name"] = data[names["off"] + s["name"]:end].decode()
    symbols = []
    for s in sections:
        if s["type"] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s["link"]]
        for at in range(s["off"] + s["entsize"], s["off"] + s["size"], s["entsize"]):
            if wide:
                name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", data, at)
            else:
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", data, at)
            end = data.index(b"\0", strtab["off"] + name)
            symbols.append((data[strtab["off"] + name:end].decode(), value, size, info & 15))
    return data, machine == 183, sections, symbols


def loaded(data, sections, addr, size):
    for s in sections:
        if s["type"] == 1 and s["flags"] & 2 and s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
            return data[s["off"] + addr - s["addr"]:s["off"] + addr - s["addr"] + size]
    return None


def first_table(code, base, data, sections):
    """The address the first adrp/add pair of the code names, when it lies in loaded data."""
    words = struct.unpack_from(f"<{len(code) // 4}I", code)
    for i, w in enumerate(words):
        if w & 0x9F000000 != 0x90000000:  # adrp
            continue
        rd = w & 31
        imm = ((w >> 29) & 3) | (((w >> 5) & 0x7FFFF) << 2)
        if imm & (1 << 20):
            imm -= 1 << 21
        page = ((base + 4 * i) & ~0xFFF) + (imm << 12)
        for v in words[i + 1:i + 4]:
            if v & 0xFFC00000 == 0x91000000 and (v >> 5) & 31 == rd:  # add xd, xn, #imm12
                target = page + ((v >> 10) & 0xFFF)
                for s in sections:
                    if s["type"] == 1 and s["flags"] & 2 and not s["flags"] & 4 and s["addr"] <= target < s["addr"] + s["size"]:
                        n = min(MAX_DATA, s["addr"] + s["size"] - target)
                        return target, loaded(data, sections, target, n)
    return 0, b""


# Tag_CPU_arch -> the profile byte's bits 0-2 (cfg_engine_fuzz.cpp's kCpuArch).
PROFILES = {11: 1, 12: 2, 13: 3, 16: 4, 17: 5, 21: 6}
CPU_NAMES = {"v6m": 11, "v6sm": 12, "v7em": 13, "v8m.base": 16, "v8m.main": 17, "v8.1m.main": 21}


def uleb(data, at):
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def cpu_arch(data, sections):
    """Tag_CPU_arch of the aeabi part's file subsection, or None."""
    for s in sections:
        if s["type"] != 0x70000003:  # SHT_ARM_ATTRIBUTES
            continue
        attrs = data[s["off"]:s["off"] + s["size"]]
        at = attrs.index(b"\0", 5) + 1  # past 'A', the part's length and "aeabi"
        if attrs[at] != 1:  # Tag_File
            return None
        at += 5
        while at < len(attrs):
            tag, at = uleb(attrs, at)
            if tag == 6:
                return uleb(attrs, at)[0]
            if tag in (4, 5, 67):  # NUL-terminated strings
                at = attrs.index(b"\0", at) + 1
            elif tag == 32:  # Tag_compatibility: a number and a string
                at = attrs.index(b"\0", uleb(attrs, at)[1]) + 1
            else:
                at = uleb(attrs, at)[1]
    return None


def main(path, functions, out, *options):
    data, a64, sections, symbols = read_elf(path)
    funcs = []
    for function in functions.split(","):
        func = [s for s in symbols if s[0] == function and s[3] == 2]
        if not func:
            sys.exit(f"{path}: no function {function}")
        funcs.append(func[0])
    start = min(v & ~1 for _, v, _, _ in funcs)
    size = max((v & ~1) + n for _, v, n, _ in funcs) - start
    code = loaded(data, sections, start, size)
    maps = []
    for name, v, _, typ in symbols:
        if typ == 0 and name[:2] in ("$t", "$d", "$a", "$x") and start <= (v & ~1) < start + size:
            maps.append(((v & ~1) - start, {"$t": 0, "$x": 0, "$d": 1, "$a": 2}[name[:2]], 0))
    syms = [((v & ~1) - start, 3 if a64 else 4, min(255, n // 4)) for _, v, n, _ in funcs]
    syms += sorted(set(maps))[:32 - len(syms)]
    table, rodata = first_table(code, start, data, sections) if a64 else (0, b"")
    profile = 0
    if not a64:
        arch = cpu_arch(data, sections)
        for option in options:
            if option.startswith("cpu="):
                arch = CPU_NAMES[option[4:]]
        profile = PROFILES.get(arch, 0)
    got = [s for s in sections if s["name"] == ".got" and s["type"] == 1]
    if got:
        table, rodata = got[0]["addr"], data[got[0]["off"]:got[0]["off"] + got[0]["size"]]
        profile |= 8
    flags = (1 if a64 else 0) | 2 | 8 | (0x80 if profile else 0)
    head = struct.pack("<BBIIH", flags, len(syms), start, table, len(code))
    if profile:
        head += bytes([profile])
    body = b"".join(struct.pack("<HBB", *s) for s in syms)
    with open(out, "wb") as f:
        f.write(head + body + code + rodata)


if __name__ == "__main__":
    main(*sys.argv[1:])
