"""Inputs that must be files, given a FIFO nobody writes (which would keep a reader waiting for
ever) or a device: each program refuses it before opening it, naming the path, with its
status for an input it cannot read; an ELF as well as a configuration or a map."""
import os
import subprocess

import pytest

from conftest import BUILD_PATH, SOURCE_PATH

ELF = str(SOURCE_PATH / "tests" / "fixtures" / "cortexm" / "app.elf")
STRIPPED = str(SOURCE_PATH / "tests" / "fixtures" / "symtools" / "cm_app.stripped.elf")

# program and arguments ({fifo}: the FIFO, {dir}: its directory, {out}: a fresh directory), status
CASES = {
    "vorrel --deps-info": (["vorrel", "-e", ELF, "--deps-info", "{fifo}", "--dump-sym-map", "{out}/sym.csv"], 1),
    "vorrel -mtts": (["vorrel", "-e", ELF, "-mtts", "{fifo}"], 3),
    "ulvane slice --deps-path": (["ulvane", "slice", ELF, "{out}", "--deps-info", "--deps-path", "{dir}", "--symmap"],
                                 2),
    "ulvane stack-depth --asm-path": (["ulvane", "stack-depth", "--asm-path", "{fifo}", "--architecture", "cortexm"],
                                      3),
    # an ELF too, where it must be read from a file
    "ulvane stack-depth": (["ulvane", "stack-depth", "{fifo}"], 3),
    "ulvane ostrell --elf-path": (["ulvane", "ostrell", "--elf-path", "{fifo}"], 3),
    "zelvic -e": (["zelvic", "-e", "{fifo}", "-d", ELF, "-o", "{out}/out.elf"], 1),
    "esgrin": (["esgrin", "{fifo}"], 1),
    "tresk -f": (["tresk", "-f", "{fifo}", "-x", "{out}/trace.csv"], 1),
    # zelvic logs a symbol file it cannot read; with nothing to write it fails
    "zelvic -c": (["zelvic", "-e", STRIPPED, "-c", "{fifo}", "-o", "{out}/out.elf"], 1),
}


@pytest.mark.parametrize("args, status", CASES.values(), ids=CASES.keys())
def test_a_fifo_where_a_file_is_due_is_refused(tmp_path, args, status):
    fifo_dir = tmp_path / "in"
    fifo_dir.mkdir()
    fifo = fifo_dir / "deps-info.json"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    out.mkdir()
    argv = [a.format(fifo=fifo, out=out, dir=fifo_dir) for a in args]
    done = subprocess.run([str(BUILD_PATH / "bin" / argv[0]), *argv[1:]], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.returncode == status, done.stderr
    assert f"{fifo}: not a regular file" in done.stderr
    assert list(out.iterdir()) == []


def test_a_device_where_a_file_is_due_is_refused(tmp_path):
    done = subprocess.run([str(BUILD_PATH / "bin" / "esgrin"), "/dev/zero"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1 and "/dev/zero: not a regular file" in done.stderr, done.stderr
