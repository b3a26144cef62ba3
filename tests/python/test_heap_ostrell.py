import json
import os

import pytest

from pellam.service.vorrel import heap, ostrell
from conftest import SOURCE_PATH

SRC = str(SOURCE_PATH)
FIX = os.path.join(SRC, "tests/fixtures/ostrell")


def test_reports_are_the_golden_json_of_the_cpp_calls(monkeypatch):
    # tests/ostrell checks that the C++ calls write exactly these files.
    monkeypatch.chdir(FIX)
    single = ostrell.ostrell("cm_app.elf", map_file="cm_app.map", top_n=5, with_heap=True)
    delta = ostrell.ostrell("cm_app.elf", comparing_elf_path="cm_app_v2.elf", map_file="cm_app.map",
                            top_n=5.9, with_heap=True)
    for report, golden in ((single, "cm_app.report.json"), (delta, "cm_app.delta.json")):
        with open(golden) as f:
            assert json.dumps(report, indent=2) + "\n" == f.read()


def test_scan_records_and_diff():
    report = heap.scan_heap(os.path.join(FIX, "a64_dyn.elf"))
    assert isinstance(report, heap.HeapReport)
    assert report.per_function["buffer"] == [heap.AllocSite("buffer", "malloc", 100, 3)]
    assert report.totals == {"alloc_sites": 3, "static_bytes": 116, "dynamic_sites": 0,
                             "by_callee": {"malloc": 1, "free": 1, "_Znwm": 1}}
    empty = heap._build_report({})
    d = heap.diff_heap(empty, report)
    assert list(d) == ["alloc_sites_before", "alloc_sites_after", "static_bytes_before", "static_bytes_after",
                       "dynamic_count_before", "dynamic_count_after", "added", "removed"]
    assert {"caller": "buffer", "callee": "malloc", "size": 100} in d["added"]
    assert d["removed"] == []
    per_function = {"f": [heap.AllocSite("f", "malloc", 64, 1), heap.AllocSite("f", "free", None, 2)]}
    built = heap._build_report(per_function)
    assert built.per_function is per_function
    assert built.totals["static_bytes"] == 64 and built.totals["dynamic_sites"] == 0


def test_helpers_match_the_cpp_tables():
    assert heap._match_size_insn("movz x0, #0x1, lsl #16", "aarch64") == 65536
    assert heap._parse_imm("-0x10") == -16
    assert heap._resolve_call_symbol("bl 0x4000 <malloc@plt>", "aarch64") == "malloc"
    assert heap._extract_static_size(["mov x0, #32", "mov x0, x19", "bl malloc"], 2.7, "aarch64") is None
    assert "_Znwj" in heap.DEFAULT_ALLOCATORS and isinstance(heap.DEFAULT_ALLOCATORS, frozenset)
    assert ostrell._flags_to_string(7) == "WAX"
    assert ostrell._empty_heap_report("x")["error"] == "x"
    regions, warning = ostrell._parse_map_memory_config(os.path.join(FIX, "maps/ti.map"))
    assert warning is None and regions["RAM"] == {"origin": 0x20, "length": 0xFFFFFFE0, "attrs": "xrw"}


@pytest.mark.parametrize("call, name", [
    (lambda: heap.scan_heap(os.path.join(FIX, "cm_app.elf"), allocators={"malloc"}), "allocators"),
    (lambda: heap.scan_heap(1), "path"),
    (lambda: heap.scan_heap(os.path.join(FIX, "cm_app.elf"), arch=3), "arch"),
    (lambda: heap._build_report([]), "per_function"),
    (lambda: heap._scan_function_insns("f", ("bl malloc",), "aarch64", heap.DEFAULT_ALLOCATORS), "insns"),
    (lambda: ostrell.ostrell(None), "elf_path"),
    (lambda: ostrell.ostrell("x.elf", top_n="3"), "top_n"),
    (lambda: ostrell.ostrell("x.elf", allocators=["malloc"]), "allocators"),
    (lambda: ostrell.ostrell("x.elf", map_file=b"x.map"), "map_file"),
    (lambda: ostrell._parse_map_memory_config(None), "map_path"),
    (lambda: ostrell._parse_map_gcc(("a",)), "lines"),
])
def test_argument_types_are_refused_by_name(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_bad_files_raise(tmp_path):
    with pytest.raises(FileNotFoundError):
        heap.scan_heap(str(tmp_path / "none.elf"))
    with pytest.raises(FileNotFoundError):
        ostrell.ostrell(str(tmp_path / "none.elf"))
    text = tmp_path / "text.elf"
    text.write_text("not an elf\n")
    with pytest.raises(ValueError):
        ostrell.ostrell(str(text))
