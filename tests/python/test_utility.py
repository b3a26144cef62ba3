"""The package utility module as Python callers use it."""
import os
import subprocess
import sys
import pathlib

import pytest

from pellam.service.vorrel import utility
from conftest import SOURCE_PATH

SOURCE = SOURCE_PATH
FIXTURES = SOURCE / "tests" / "fixtures"
APP = str(FIXTURES / "aarch64" / "app.elf")
STRIPPED = str(FIXTURES / "aarch64" / "app.stripped")


def test_cache_names_are_stable_across_processes(tmp_path):
    code = (
        "import sys\nfrom pellam.service.vorrel import utility as u\n"
        "print(u.gen_vorrel_file(sys.argv[1], architecture='aarch64', filter_functions=False))\n"
        "print(u.gen_cfg_file(sys.argv[1]))\n"
        "print(u.gen_dwarf_map_file(u.hash_file_xxh128(sys.argv[1]), '1:'))\n"
    )
    copy = tmp_path / "other-name.elf"
    copy.write_bytes(pathlib.Path(APP).read_bytes())
    runs = [
        subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True,
                       env=dict(os.environ)).stdout
        for path in (APP, str(copy))
    ]
    assert runs[0] == runs[1]
    digest = utility.hash_file_xxh128(APP)
    assert runs[0].splitlines() == [
        utility.gen_vorrel_file(APP, "", False),
        utility.gen_cfg_file_slim(digest, False, False, ""),
        utility.gen_dwarf_map_file(digest, "1:"),
    ]


def test_hash_is_32_lower_hex_digits_and_raises_for_missing_file():
    digest = utility.hash_file_xxh128(APP)
    assert len(digest) == 32 and digest == digest.lower()
    int(digest, 16)
    with pytest.raises(OSError):
        utility.hash_file_xxh128("/nonexistent/app.elf")


def test_elf_facts(tmp_path):
    assert utility.get_elf_info(APP) == (True, False)
    assert utility.get_elf_info(STRIPPED) == (True, True)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert utility.get_elf_info(str(empty)) == (False, False)
    assert utility.is_elf_file(APP)
    assert not utility.is_elf_file(str(tmp_path))
    data = pathlib.Path(APP).read_bytes()
    assert utility.is_elf_data(data)
    assert not utility.is_elf_data(data[:50])
    elf = utility.ElfFile(APP)
    assert utility.is_pic(elf)
    assert not utility.is_rust_elf(elf)
    arch, mode, skip, error = utility.get_arch_and_mode(elf=elf)
    assert error == "" and arch is not None and mode is not None
    arch, mode, skip, error = utility.get_arch_and_mode(elf=elf, architecture="tricore")
    assert (arch, mode) == (None, None)
    assert error == "architecture mismatch. elf architecture: aarch64. provided architecture: tricore."


def test_stored_cache_round_trip_and_bad_files_are_absent(tmp_path):
    path = str(tmp_path / "x.cache")
    utility.pickle_and_dump(path, b"\x00\x01payload")
    assert utility.load_from_pickle(path) == b"\x00\x01payload"
    assert utility.load_from_pickle(path, version=2) is None
    (tmp_path / "bad.cache").write_bytes(b"garbage")
    assert utility.load_from_pickle(str(tmp_path / "bad.cache")) is None
    with pytest.raises(TypeError):
        utility.pickle_and_dump(path, {"not": "bytes"})


def test_names_and_small_helpers(tmp_path):
    assert utility.extract_symbol_simple_name("ns::Cls::fn(int)") == ("ns::Cls::fn", "ns::Cls", "fn")
    assert utility.extract_symbol_simple_name("a::b::h0123456789abcdef", True)[2] == "b"
    assert utility.normalize_addr(0x8000039) == 0x8000038
    assert utility.is_absolute("/x") and not utility.is_absolute("x")
    assert utility.use_gen_symbols(True, None) is False
    assert utility.use_gen_symbols(True, object()) is True
    assert isinstance(utility.git_commit_id(repository_path="/"), str)
    lines = tmp_path / "lines.txt"
    lines.write_bytes(b"a\r\nb\n")
    assert utility.get_file_lines(str(lines)) == ["a", "b"]
    assert utility.get_cache_dir() and os.path.isdir(utility.get_cache_dir())
