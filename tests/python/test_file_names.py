"""File names are bytes, CSV files UTF-8: a name that is not UTF-8 enters a CSV with each byte
that is not part of a character written as \\xNN, as Python's backslashreplace writes it; a
UTF-8 name enters unchanged."""
import csv
import io
import os
import shutil
import subprocess

import pytest

from conftest import BUILD_PATH, SOURCE_PATH

ELF = SOURCE_PATH / "tests" / "fixtures" / "cortexm" / "app.elf"
LIB = SOURCE_PATH / "tests" / "fixtures" / "kelbrin" / "aarch64" / "libbase.so"
NAMES = [b"app\xff\xe2\x82.elf", b"app-\xc3\xa9\xed\xa0\x80.elf", "app-é.elf".encode()]


def csv_rows(path):
    with open(path, "rb") as f:
        return list(csv.DictReader(io.StringIO(f.read().decode("utf-8"), newline="")))


@pytest.mark.parametrize("name", NAMES)
def test_vorrel_symbol_map_container(tmp_path, name):
    elf = os.path.join(os.fsencode(tmp_path), name)
    shutil.copyfile(ELF, elf)
    out = tmp_path / "sym.csv"
    subprocess.run([os.fsencode(BUILD_PATH / "bin" / "vorrel"), b"-e", elf, b"--dump-sym-map", os.fsencode(out)],
                   check=True, capture_output=True)
    assert {r["container"] for r in csv_rows(out)} == {name.decode("utf-8", "backslashreplace")}


@pytest.mark.parametrize("name", NAMES)
def test_frostel_stub_symbol_map_container(tmp_path, name):
    libs = tmp_path / "in"
    libs.mkdir()
    shutil.copyfile(LIB, os.path.join(os.fsencode(libs), name))
    subprocess.run([str(BUILD_PATH / "bin" / "frostel"), "--input-dir", str(libs), "--output-dir",
                    str(tmp_path / "out")], check=True, capture_output=True)
    maps = [os.path.join(root, f) for root, _, files in os.walk(os.fsencode(tmp_path / "out")) for f in files
            if f.endswith(b".symmap.csv")]
    assert len(maps) == 1
    assert {r["container"] for r in csv_rows(maps[0])} == {name.decode("utf-8", "backslashreplace")}
