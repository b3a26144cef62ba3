"""Sizes a section header claims: app.elf followed by a 128 MB hole that its .debug_line or its
.symtab header claims as its own, run with the address space limited to 512 MB, as a machine
without the memory meets a file of gigabytes. What the programs take follows what they decode:
the line table's rows come through; a symbol table of millions of entries does not fit, and the
run says so, naming the file."""
import os
import resource
import struct
import subprocess

import pytest

from conftest import BUILD_PATH, SOURCE_PATH

BIN = BUILD_PATH / "bin"
ELF = SOURCE_PATH / "tests" / "fixtures" / "cortexm" / "app.elf"
HOLE = 128 << 20
LIMIT = 512 << 20


def claiming(section, path):
    """app.elf and the hole after it, which the 32-bit section header of `section` claims."""
    data = bytearray(ELF.read_bytes())
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
    names = struct.unpack_from("<I", data, shoff + shstrndx * shentsize + 16)[0]
    for i in range(shnum):
        header = shoff + i * shentsize
        name = struct.unpack_from("<I", data, header)[0]
        if data[names + name:data.index(0, names + name)] == section.encode():
            offset = struct.unpack_from("<I", data, header + 16)[0]
            struct.pack_into("<I", data, header + 20, len(data) + HOLE - offset)
    with open(path, "wb") as f:
        f.write(data)
        f.truncate(len(data) + HOLE)  # a hole: nothing is written
    return str(path)


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run(argv, tmp_path):
    return subprocess.run([str(BIN / argv[0]), *argv[1:]], capture_output=True, text=True, timeout=300,
                          preexec_fn=limited, env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "cache")))


def test_a_line_table_claiming_a_hole_gives_its_rows(tmp_path):
    elf = claiming(".debug_line", tmp_path / "lines.elf")
    blocks = tmp_path / "b.csv"
    proc = run(["vorrel", "-e", elf, "-l", "WARNING", "--blocks", str(blocks)], tmp_path)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "| E |" not in proc.stderr, proc.stderr[-2000:]
    assert blocks.read_text().count(".c:") > 10
    proc = run(["moskin", elf], tmp_path)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "found: 14. not found: 0" in proc.stderr, proc.stderr[-2000:]


@pytest.mark.parametrize("argv", [["vorrel", "-e", "{elf}"], ["garvul", "{elf}", "--silent"], ["moskin", "{elf}"]])
def test_a_symbol_table_too_large_for_memory_is_said_so(tmp_path, argv):
    elf = claiming(".symtab", tmp_path / "symbols.elf")
    proc = run([a.format(elf=elf) for a in argv], tmp_path)
    assert proc.returncode == 1, proc.stderr[-2000:]
    # The run ends with it (moskin's resolver has said it first, as its build's failure).
    errors = [l for l in proc.stderr.splitlines() if "| E |" in l]
    assert errors and errors[-1].endswith(f"| {elf}: out of memory"), proc.stderr[-2000:]
    assert "bad_alloc" not in proc.stderr
