import os

from pellam.service.vorrel import ambrel
from conftest import SOURCE_PATH

SRC = str(SOURCE_PATH)
CORTEXM = os.path.join(SRC, "tests", "fixtures", "cortexm", "app.elf")


def test_records_are_values():
    a = ambrel.LineEntry(0x100, "a.c", 1, 2)
    assert a == ambrel.LineEntry(0x100, "a.c", 1, 2)
    assert hash(a) == hash(ambrel.LineEntry(0x100, "a.c", 1, 2))
    assert (a.address, a.filename, a.line_number, a.column_number) == (0x100, "a.c", 1, 2)
    f = ambrel.FunctionInfo("A", 0x100, 0x110)
    assert (f.name, f.beg, f.end) == ("A", 0x100, 0x110)


def test_reader_returns_its_own_lists():
    r = ambrel.DWARFReader(CORTEXM)
    lines = r.get_line_entries()
    assert lines is r.get_line_entries()
    assert r.get_functions() is r.get_functions()
    assert [e.address for e in lines] == sorted(e.address for e in lines)
    assert ambrel.DWARFReader.has_dwarf_info(CORTEXM)
    assert not ambrel.DWARFReader.has_dwarf_info(os.path.join(SRC, "no-such-file"))


def test_find_line_entry_returns_the_listed_object():
    entries = [ambrel.LineEntry(a, "a.c", i, 0) for i, a in enumerate((0x100, 0x104, 0x10C, 0x200))]
    functions = [ambrel.FunctionInfo("A", 0x100, 0x110), ambrel.FunctionInfo("B", 0x200, 0x240)]
    fmap = {0: [0, 1, 2], 1: [3]}
    assert ambrel.find_line_entry(address=0x108, entries=entries, functions=functions,
                                  function_entry_map=fmap) is entries[1]
    assert ambrel.find_line_entry(address=0x150, entries=entries, functions=functions,
                                  function_entry_map=fmap) is None
    assert ambrel.find_line_entry(address=0x150, entries=entries) is entries[2]
    assert ambrel.find_function_for_address(0x200, functions) == (functions[1], 1)
    assert ambrel.find_function_for_address(0x50, functions) == (None, None)
