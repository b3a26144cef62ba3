"""Shared reading for the CUDA tool stand-ins: ELF sections and symbols, and the entries of
the fat-binary container in a host ELF's .nv_fatbin section.

Everything read from a file is checked against the file's size; a malformed file raises
FormatError, never an IndexError or a struct error.
"""

import os
import re
import struct

EM_CUDA = 190
SHT_SYMTAB = 2

FATBIN_MAGIC = 0xBA55ED50
FATBIN_HEADER = struct.Struct("<IHHQ")       # magic, version, header size, payload size
ENTRY_HEADER = struct.Struct("<HHIQ")        # kind, version, header size, payload size
ENTRY_KIND_PTX = 1
ENTRY_KIND_ELF = 2
ENTRY_FLAG_COMPRESSED = 0x2000

STT_NAMES = {0: "STT_NOTYPE", 1: "STT_OBJECT", 2: "STT_FUNC", 3: "STT_SECTION", 4: "STT_FILE",
             5: "STT_COMMON", 6: "STT_TLS"}
STB_NAMES = {0: "STB_LOCAL", 1: "STB_GLOBAL", 2: "STB_WEAK"}
STO_ENTRY = 0x10


class FormatError(Exception):
    pass


def _unpack(fmt, data, offset):
    if offset < 0 or offset + fmt.size > len(data):
        raise FormatError("truncated structure at offset %#x" % offset)
    return fmt.unpack_from(data, offset)


class Elf:
    """Sections and symbol tables of a little- or big-endian ELF32/ELF64 file."""

    def __init__(self, data):
        if len(data) < 16 or data[:4] != b"\x7fELF":
            raise FormatError("not an ELF file")
        self.data = data
        self.is64 = data[4] == 2
        if data[5] not in (1, 2) or data[4] not in (1, 2):
            raise FormatError("unknown ELF class or byte order")
        e = "<" if data[5] == 1 else ">"
        self.e = e
        if self.is64:
            hdr = _unpack(struct.Struct(e + "HHIQQQIHHHHHH"), data, 16)
            (_, self.machine, _, _, _, shoff, _, _, _, _, shentsize, shnum, shstrndx) = hdr
        else:
            hdr = _unpack(struct.Struct(e + "HHIIIIIHHHHHH"), data, 16)
            (_, self.machine, _, _, _, shoff, _, _, _, _, shentsize, shnum, shstrndx) = hdr
        sh = struct.Struct(e + ("IIQQQQIIQQ" if self.is64 else "IIIIIIIIII"))
        if shnum and shentsize < sh.size:
            raise FormatError("section header entries too small")
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, info, align, entsize = _unpack(
                sh, data, shoff + i * shentsize)
            self.sections.append({"name_off": name, "type": typ, "offset": off, "size": size,
                                  "link": link, "entsize": entsize, "index": i})
        names = self.sections[shstrndx] if 0 < shstrndx < len(self.sections) else None
        for s in self.sections:
            s["name"] = self.string(names, s["name_off"]) if names else ""

    def section_bytes(self, section):
        off, size = section["offset"], section["size"]
        if off + size > len(self.data):
            raise FormatError("section %s lies outside the file" % section.get("name", "?"))
        return self.data[off:off + size]

    def string(self, strtab, offset):
        table = self.section_bytes(strtab)
        if offset >= len(table):
            raise FormatError("string offset %#x outside its table" % offset)
        end = table.find(b"\0", offset)
        return table[offset:end if end >= 0 else len(table)].decode("utf-8", "replace")

    def symbols(self):
        out = []
        st = struct.Struct(self.e + ("IBBHQQ" if self.is64 else "IIIBBH"))
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            if not 0 <= s["link"] < len(self.sections):
                raise FormatError("symbol table links to a missing string table")
            strtab = self.sections[s["link"]]
            table = self.section_bytes(s)
            for i in range(len(table) // st.size):
                if self.is64:
                    name, info, other, shndx, value, size = st.unpack_from(table, i * st.size)
                else:
                    name, value, size, info, other, shndx = st.unpack_from(table, i * st.size)
                out.append({"name": self.string(strtab, name), "type": info & 0xF,
                            "bind": info >> 4, "other": other, "shndx": shndx,
                            "value": value, "size": size, "index": i})
        return out


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def _safe_stem(entry_name):
    """File-name stem of an entry's name: its base name without extension, restricted to
    characters that cannot leave a directory or read as an option."""
    base = re.split(r"[\\/]", entry_name)[-1]
    stem = base.rsplit(".", 1)[0] if "." in base else base
    stem = re.sub(r"[^A-Za-z0-9_.+]", "_", stem).lstrip(".")
    return stem or "fatbin"


def fatbin_entries(elf):
    """Every entry of every fat binary in the .nv_fatbin sections, in file order, as dicts
    with kind, arch, name (the listing name) and payload (bytes, None when compressed)."""
    entries = []
    counts = {ENTRY_KIND_ELF: 0, ENTRY_KIND_PTX: 0}
    found = False
    for s in elf.sections:
        if not s["name"].startswith(".nv_fatbin"):
            continue
        found = True
        data = elf.section_bytes(s)
        pos = 0
        while pos + FATBIN_HEADER.size <= len(data):
            magic, _, hsize, fsize = _unpack(FATBIN_HEADER, data, pos)
            if magic != FATBIN_MAGIC:
                if any(data[pos:pos + 8]):
                    raise FormatError("bad fat binary magic at %#x" % pos)
                pos += 8  # padding between fat binaries
                continue
            if hsize < FATBIN_HEADER.size or pos + hsize + fsize > len(data):
                raise FormatError("fat binary at %#x overruns its section" % pos)
            epos, end = pos + hsize, pos + hsize + fsize
            while epos + ENTRY_HEADER.size <= end:
                kind, _, ehsize, psize = _unpack(ENTRY_HEADER, data, epos)
                if ehsize < 0x40 or epos + ehsize + psize > end:
                    raise FormatError("fat binary entry at %#x overruns its container" % epos)
                (arch,) = _unpack(struct.Struct("<I"), data, epos + 0x1C)
                name_off, name_size = _unpack(struct.Struct("<II"), data, epos + 0x20)
                (flags,) = _unpack(struct.Struct("<Q"), data, epos + 0x28)
                ident = ""
                if name_size and epos + name_off + name_size <= end:
                    raw = data[epos + name_off:epos + name_off + name_size]
                    ident = raw.split(b"\0")[0].decode("utf-8", "replace")
                payload = data[epos + ehsize:epos + ehsize + psize]
                if kind in counts:
                    counts[kind] += 1
                    suffix = "cubin" if kind == ENTRY_KIND_ELF else "ptx"
                    name = "%s.%d.sm_%d.%s" % (_safe_stem(ident), counts[kind], arch, suffix)
                    entries.append({"kind": kind, "arch": arch, "name": name,
                                    "payload": None if flags & ENTRY_FLAG_COMPRESSED else payload})
                epos += ehsize + psize
            pos = end
    if not found:
        raise FormatError("no .nv_fatbin section")
    return entries


def host_entries(path):
    return fatbin_entries(Elf(read_file(path)))


def program_name():
    return os.path.basename(__import__("sys").argv[0])
