"""Programs started through the dynamic loader ("ld.so PROGRAM ARGS", as on a noexec mount or from
a launcher that does so), with the loader's options or without: each runs as started directly, with
its own arguments, also those that start themselves again with their allocator's settings (once the
loader was started again with the program's arguments: "-e: cannot open shared object file", 127,
and `--help` printed the loader's usage)."""
import os
import struct
import subprocess

import pytest

from conftest import BUILD_PATH, SOURCE_PATH

BIN = BUILD_PATH / "bin"
ELF = str(SOURCE_PATH / "tests" / "fixtures" / "cortexm" / "app.elf")


def interpreter(program):
    """The loader a 64-bit little-endian program names (its PT_INTERP)."""
    data = program.read_bytes()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        kind, = struct.unpack_from("<I", data, phoff + i * phentsize)
        if kind == 3:
            offset, = struct.unpack_from("<Q", data, phoff + i * phentsize + 8)
            size, = struct.unpack_from("<Q", data, phoff + i * phentsize + 32)
            return data[offset:offset + size].rstrip(b"\0").decode()
    pytest.skip(f"{program} names no loader")


# program and arguments ({out}: a fresh directory, whose files are compared too)
CASES = {
    "vorrel --help": ["vorrel", "--help"],
    "vorrel -e": ["vorrel", "-e", ELF, "-l", "WARNING", "--blocks", "{out}/b.csv", "--dump-sym-map", "{out}/s.csv"],
    "ulvane stack-depth": ["ulvane", "stack-depth", ELF],
    "ulvane --help": ["ulvane", "--help"],
    "garvul": ["garvul", ELF],
}


def run(command, out, tmp_path):
    out.mkdir()
    done = subprocess.run([a.format(out=out) for a in command], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "cache")))
    return done.returncode, done.stdout, {p.name: p.read_bytes() for p in sorted(out.iterdir())}


@pytest.mark.parametrize("loader_options", [[], ["--library-path", str(BUILD_PATH / "lib")]], ids=["plain", "options"])
@pytest.mark.parametrize("args", CASES.values(), ids=CASES.keys())
def test_a_program_started_through_the_loader_runs_as_started_directly(tmp_path, args, loader_options):
    program = BIN / args[0]
    direct = run([str(program), *args[1:]], tmp_path / "direct", tmp_path)
    loaded = run([interpreter(program), *loader_options, str(program), *args[1:]], tmp_path / "loaded", tmp_path)
    assert direct[0] == 0
    assert loaded == direct
