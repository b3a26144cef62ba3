"""The writer methods of ElfAnalyser and the writer helpers, from Python."""
import csv
import gzip
import os

import pytest

from pellam.service.vorrel import vorrel
from conftest import SOURCE_PATH

SOURCE = str(SOURCE_PATH)
CORTEXM = os.path.join(SOURCE, "tests", "fixtures", "cortexm", "app.elf")


@pytest.fixture
def analyser():
    a = vorrel.ElfAnalyser(elf_file_path=CORTEXM)
    yield a
    a.cleanup()


def test_blocks_and_segments_files(analyser, tmp_path):
    analyser.generate_blocks_file(blocks_file_path=str(tmp_path / "b.csv"))
    analyser.generate_segments_file(output_file_path=str(tmp_path / "s.csv"))
    with open(tmp_path / "b.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                       "r.src_location"]
    assert all(r[4].endswith("\n") for r in rows[1:])
    with open(tmp_path / "s.csv", newline="") as f:
        seg = list(csv.reader(f))
    assert seg[0][0] == "r.from_addr" and len(seg) > 1


def test_compressed_symbol_map(tmp_path):
    a = vorrel.ElfAnalyser(elf_file_path=CORTEXM, compress_out_csv=True)
    try:
        a.generate_symmap_file(out_sym_map_file=str(tmp_path / "m.csv"))
    finally:
        a.cleanup()
    assert not (tmp_path / "m.csv").exists()
    with gzip.open(tmp_path / "m.csv.gz", "rt", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["name", "long_name", "start_address", "size", "namespace", "container"]
    assert ["main", "main", str(0x080000CC), "108", "", "app.elf"] in rows


def test_unopenable_output_is_an_output_error(analyser):
    with pytest.raises(vorrel.VorrelException) as e:
        analyser.generate_blocks_file(blocks_file_path="/nonexistent-dir/b.csv")
    assert str(e.value) == "failed to open: /nonexistent-dir/b.csv for writing: No such file or directory"


def test_bad_slice_path(analyser, tmp_path):
    with pytest.raises(vorrel.VorrelException) as e:
        analyser.slice_to_callgraph(str(tmp_path / "missing.csv"), "")
    assert str(e.value) == "invalid slice data filepath"


def test_helpers():
    v = vorrel.VarAccess(0x400)
    v.add_read_access(0x100, 0x2000)
    v.add_read_access(0x100, 0x2000)
    assert v.read_accesses == {0x100: [0x2000, 0x2000]}
    assert v.write_accesses == {}
    assert vorrel.get_all_callees("a", {"a": ["b"], "b": ["a"]}) == {"a", "b"}
