"""A relocatable object with more sections than a 16-bit section index can name: symbols of the
sections past 0xfeff carry SHN_XINDEX, their index standing in SHT_SYMTAB_SHNDX. Every program
lists every function, those whose index equals a reserved value (SHN_ABS, SHN_COMMON) too."""
import csv
import os
import struct
import subprocess

import pytest

from conftest import BUILD_PATH

FUNCTIONS = 70000
SHN_LORESERVE, SHN_ABS, SHN_COMMON, SHN_XINDEX = 0xff00, 0xfff1, 0xfff2, 0xffff


def many_sections_object(count):
    """An ARM (Thumb) relocatable object: function f<k> alone in section .text.f<k>, index k + 1;
    the section header table goes past 0xff00 entries, so its count and the index of its name
    table stand in section 0."""
    names = bytearray(b"\0")

    def name(text):
        at = len(names)
        names.extend(text.encode() + b"\0")
        return at

    shstr = bytearray(b"\0")

    def section_name(text):
        at = len(shstr)
        shstr.extend(text.encode() + b"\0")
        return at

    code = b"\x70\x47"  # bx lr
    body = bytearray()
    headers = [struct.pack("<10I", *[0] * 10)]  # filled in below: the extended counts
    for k in range(count):
        offset = 52 + len(body)
        body += code
        headers.append(struct.pack("<10I", section_name(f".text.f{k}"), 1, 6, 0, offset, len(code), 0, 0, 2, 0))
    symtab_index, strtab_index, shndx_index, shstrtab_index = count + 1, count + 2, count + 3, count + 4
    symbols = bytearray(struct.pack("<IIIBBH", 0, 0, 0, 0, 0, 0))
    extended = bytearray(struct.pack("<I", 0))
    for k in range(count):
        index = k + 1
        stored = index if index < SHN_LORESERVE else SHN_XINDEX
        symbols += struct.pack("<IIIBBH", name(f"f{k}"), 1, len(code), 0x12, 0, stored)  # GLOBAL FUNC, Thumb
        extended += struct.pack("<I", index if stored == SHN_XINDEX else 0)
    tables = [(".symtab", 2, symbols, strtab_index, 1, 4, 16), (".strtab", 3, names, 0, 0, 1, 0),
              (".symtab_shndx", 18, extended, symtab_index, 0, 4, 4)]
    for title, kind, data, link, info, align, entsize in tables:
        while (52 + len(body)) % 4:
            body += b"\0"
        headers.append(struct.pack("<10I", section_name(title), kind, 0, 0, 52 + len(body), len(data), link, info,
                                   align, entsize))
        body += data
    shstr_name = section_name(".shstrtab")  # the last name: the table is whole from here on
    headers.append(struct.pack("<10I", shstr_name, 3, 0, 0, 52 + len(body), len(shstr), 0, 0, 1, 0))
    body += shstr
    total = len(headers)
    assert total == shstrtab_index + 1 and shndx_index == count + 3
    headers[0] = struct.pack("<10I", 0, 0, 0, 0, 0, total, shstrtab_index, 0, 0, 0)
    while (52 + len(body)) % 4:
        body += b"\0"
    shoff = 52 + len(body)
    ident = b"\x7fELF\x01\x01\x01" + b"\0" * 9
    header = ident + struct.pack("<HHIIIIIHHHHHH", 1, 40, 1, 0, 0, shoff, 0x05000000, 52, 0, 0, 40, 0, SHN_XINDEX)
    return header + bytes(body) + b"".join(headers)


@pytest.fixture(scope="module")
def many_sections(tmp_path_factory):
    path = tmp_path_factory.mktemp("many") / "many.o"
    path.write_bytes(many_sections_object(FUNCTIONS))
    return path


def program(*args):
    return subprocess.run([str(BUILD_PATH / "bin" / args[0]), *map(str, args[1:])], capture_output=True, text=True,
                          timeout=600)


def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


EXPECTED = {f"f{k}" for k in range(FUNCTIONS)}
# The functions whose section index is a reserved value when read as 16 bits.
AT_RESERVED = {f"f{index - 1}" for index in (SHN_LORESERVE, SHN_ABS, SHN_COMMON)}


def test_vorrel_symbol_map_lists_every_function(many_sections, tmp_path):
    out = tmp_path / "sym.csv"
    done = program("vorrel", "-e", many_sections, "--dump-sym-map", out, "-l", "WARNING")
    assert done.returncode == 0, done.stderr
    names = {r["name"] for r in rows(out)}
    assert names == EXPECTED and AT_RESERVED <= names
    # Every function at a start of its own: the section bases of all 70,000 sections were added.
    assert len({r["start_address"] for r in rows(out)}) == FUNCTIONS


def test_ulvane_slice_lists_every_function(many_sections, tmp_path):
    done = program("ulvane", "-l", "warning", "slice", many_sections, tmp_path, "--symmap")
    assert done.returncode == 0, done.stderr
    assert {r["name"] for r in rows(tmp_path / "many.o.symmap.csv")} == EXPECTED


def test_garvul_symbol_map_lists_every_function(many_sections, tmp_path):
    done = program("garvul", many_sections, "--symmap", tmp_path, "--silent")
    assert done.returncode == 0, done.stderr
    written = [p for p in os.listdir(tmp_path)]
    assert len(written) == 1
    assert {r["name"] for r in rows(tmp_path / written[0])} == EXPECTED
