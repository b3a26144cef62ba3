"""The binary diff through the core's Python module."""
import csv
import os
import pathlib

import pytest

from pellam.service.vorrel import vorrel
from conftest import SOURCE_PATH

FIXTURES = SOURCE_PATH / "tests" / "fixtures"
CS_ARCH_ARM64 = 1


def analyser(path, compress=False):
    return vorrel.ElfAnalyser(elf_file_path=str(path), use_angr=False, compress_out_csv=compress)


def test_diff_of_the_fixture_pair(tmp_path):
    diff = vorrel.Bindiff(base_elf_analyser=analyser(FIXTURES / "diff" / "app_v1.elf"),
                          comparing_elf_analyser=analyser(FIXTURES / "diff" / "app_v2.elf"),
                          out_dir=str(tmp_path), verbose=True)
    assert diff.verbose is True
    diff.analyse()
    with open(tmp_path / "app_v1.elf~app_v2.elf.diff.csv", newline="") as f:
        rows = [tuple(r) for r in csv.reader(f)]
    assert rows == [
        ("status", "symbol", "stt_type", "similarity_ratio", "reason"),
        ("added", "added_fn", "STT_FUNC", "0.0", "-"),
        ("added", "added_var", "STT_OBJECT", "0.0", "-"),
        ("removed", "removed_fn", "STT_FUNC", "0.0", "-"),
        ("modified", "changed_fn", "STT_FUNC", "0.6666667", "INSTRUCTION_MNEMONIC_MISMATCH"),
        ("modified", "regalloc_fn", "STT_FUNC", "0.5000000", "MASKING_MISMATCH"),
    ]
    assert (tmp_path / "bindiff_analysis_app_v1.elf~app_v2.elf_summary.json").exists()
    assert (tmp_path / "bindiff_analysis_base_app_v1.elf.csv").exists()


def test_architecture_mismatch_is_bad_input(tmp_path):
    diff = vorrel.Bindiff(analyser(FIXTURES / "diff" / "app_v1.elf"), analyser(FIXTURES / "aarch64" / "app.elf"),
                          str(tmp_path))
    with pytest.raises(vorrel.VorrelException):
        diff.analyse()
    assert not any(tmp_path.iterdir())


def test_static_steps():
    B = vorrel.Bindiff
    assert B._hash_instructions(["mov r0, r1", "bx lr"]) == \
        "7d843c247183808c50fbf36cc86683a05b7274313d892e3d854c22e5e66173ec"
    assert B._calculate_similarity_ratio_ext("f", "STT_FUNC", ["a", "b", "c"], ["a", "x", "c"], False) == \
        ("f", "STT_FUNC", "0.6666667", "INSTRUCTION_MNEMONIC_MISMATCH")
    assert B._calculate_similarity_ratio_ext("f", "STT_FUNC", [], [], True) == ("f", "STT_FUNC", 0.0, "-")
    assert B._find_reason(["a"], ["a", "b"], True) == "FUNCTION_SIZE_MISMATCH"
    with pytest.raises(TypeError):
        B._find_reason(None, [], True)
    assert B._filter_synthetic_symbols(["main", "1a2b3c@4_5", "1a2b3c@45"]) == ["main", "1a2b3c@45"]


def test_masking_and_tracking_from_python():
    table_sym = analyser(FIXTURES / "diff" / "app_v1.elf").get_all_elf_symbols("STT_OBJECT")
    counter = next(s for s in table_sym if s.name_id == "counter")
    variables = {counter.addr: counter}
    table = vorrel.AddressTable(functions={}, variables=variables)
    assert table.lookup(counter.addr) == ("counter", 0, counter)
    assert table.lookup(counter.addr + counter.size) is None

    rt = vorrel.RegisterTracker({}, variables, table, alias_wx=True)
    rt.track("w1", counter.addr)
    assert rt.get_value("x1") == counter.addr
    # Values wider than 64 bits and a bool keep their number.
    for value in (-(1 << 100), 1 << 100, True):
        rt.track("x5", value)
        assert rt.get_value("x5") == value
    assert rt.resolve(0x10, "x1", vorrel.InsnType.LOAD) == counter.addr
    record = rt.resolved_data[0x10]
    assert (record.symbol, record.offset, record.from_reloc) == ("counter", 0, False)

    # ldr x3, [x2, x1] at 0x10
    insn = vorrel.CsHandle(CS_ARCH_ARM64, 0).disasm(b"\x43\x68\x61\xf8", 0x10)[0]
    functions = {0x0: counter}
    arch = vorrel.Architecture.AARCH64
    assert vorrel.Bindiff._mask_instruction(insn, arch, functions, {}, {}) == "ldr x3 <mem: x2, x1, <dis>>"
    assert vorrel.Bindiff._mask_instruction(insn, arch, functions, {}, dict(rt.resolved_data)) == \
        "ldr x3 <mem: counter>"
    with pytest.raises(TypeError):
        vorrel.Bindiff._mask_instruction(insn, arch, None, {}, {})
