"""The core module's set-up as other modules and the host see it."""
import os
import pathlib
import pickle
import stat

import pytest

from pellam.service.vorrel import vorrel
from conftest import BUILD_PATH, SOURCE_PATH


def test_string_enumerations_equal_their_text():
    assert [a.value for a in vorrel.Architecture] == ["arm", "aarch64", "armcortexm", "tricore", "x86"]
    assert vorrel.Architecture.ARM_CORTEXM == "armcortexm"
    assert str(vorrel.Architecture.TRICORE) == "tricore"
    assert f"{vorrel.Architecture.AARCH64}" == "aarch64"
    assert isinstance(vorrel.Architecture.X86, str)
    assert vorrel.ArmMarkers.DATA == "$d" and vorrel.ArmMarkers.ARM_THUMB_EE_CODE == "$t.x"
    assert vorrel.SUPPORTED_ARCHITECTURE_MAP == {
        "EM_AARCH64": vorrel.Architecture.AARCH64,
        "EM_ARM": vorrel.Architecture.ARM_CORTEXM,
        "EM_TRICORE": vorrel.Architecture.TRICORE,
    }
    assert vorrel.ARCHITECTURE_ANGR_SUPPORT[vorrel.Architecture.ARM_CORTEXM] == (True, False)


def test_integer_enumerations():
    assert vorrel.VorrelError.BAD_INPUT_ERROR == 3 and vorrel.VorrelError.MEM_LIMIT_EXCEEDED == 7
    assert vorrel.JumpTarget.UNDEFINED == 6
    assert vorrel.InsnType.NONE == -1
    assert 0 not in {t.value for t in vorrel.InsnType}


def test_exception_carries_code_and_message_only():
    e = vorrel.VorrelException(error_code=vorrel.VorrelError.BAD_INPUT_ERROR, message="invalid elf file")
    assert str(e) == "invalid elf file"
    assert e.error_code == 3 and e.message == "invalid elf file"
    assert isinstance(e, Exception)
    again = pickle.loads(pickle.dumps(e))
    assert (again.error_code, again.message) == (e.error_code, e.message)
    with pytest.raises(TypeError, match="message"):
        vorrel.VorrelException(vorrel.VorrelError.INTERNAL_ERROR, 5)
    with pytest.raises(TypeError):
        vorrel.VorrelException(vorrel.VorrelError.INTERNAL_ERROR)


def test_constants_and_records():
    assert vorrel.SYNTHETIC_FUNC_PATTERN.match("deadbeef@10_2a")
    assert not vorrel.SYNTHETIC_FUNC_PATTERN.match("deadbeef@10")
    assert len(vorrel.SYMBOL_PREFIXES_TO_SKIP) == 16
    assert vorrel.ADDRESS_ARITHMETIC_MNEMONICS == frozenset({"lea", "lha"})
    info = vorrel.InsnInfo()
    assert (info.type, info.reg, info.base, info.index, info.disp) == (vorrel.InsnType.NONE, "", "", "", -1)
    info.type = vorrel.InsnType.LOAD
    assert info.type == vorrel.InsnType.LOAD and isinstance(info.type, vorrel.InsnType)
    with pytest.raises(TypeError):
        vorrel.DWARFAddressSourceInfo(1, 2, 3, 4)
    d = vorrel.DWARFAddressSourceInfo(address=1, entry_address=2, line=3, column=4, source="a.c")
    assert d == vorrel.DWARFAddressSourceInfo(1, 2, 3, 4, "a.c")


def test_docstring_lists_the_names_that_are_not_bound():
    for name in ("BlockGap", "FunctionInfo", "VarManager", "RefResolver", "TimeLimitedResolver",
                 "DataSequenceBegin", "parse_args", "logger", "ELFFile", "INSTRUCTIONS"):
        assert name in vorrel.__doc__, name
        assert not hasattr(vorrel, name) and not hasattr(vorrel.ElfDisassembler, name), name


SOURCE = SOURCE_PATH
BUILD = BUILD_PATH
FIXTURES = SOURCE / "tests" / "fixtures"


def test_elf_file_info_facts():
    path = str(FIXTURES / "aarch64" / "app.elf")
    info = vorrel.ElfFileInfo(path, path, "")
    assert info.architecture == vorrel.Architecture.AARCH64 and info.architecture == "aarch64"
    assert info.machine == "EM_AARCH64"
    assert info.is_pic and info.is_64bit and not info.is_relocatable and not info.is_stripped
    assert info.dependencies == "libc.so.6;"
    start, end, data = info.exec_sections[0]
    assert isinstance(data, bytes) and end - start + 1 == len(data)
    assert info.load_segments == info.get_load_segments()
    rel = str(FIXTURES / "aarch64" / "compute.o")
    reloc = vorrel.ElfFileInfo(rel, rel, "aarch64")
    assert reloc.is_relocatable and reloc.section_bases[0] == 0 and reloc.base_address == 0


def test_elf_file_info_errors():
    cases = [
        (str(FIXTURES / "x86_64" / "app.elf"), "", vorrel.VorrelError.UNSUPPORTED_FEATURE_ERROR,
         "unsupported elf architecture EM_X86_64"),
        (str(BUILD / "fixtures" / "core_aarch64_be.elf"), "", vorrel.VorrelError.UNSUPPORTED_FEATURE_ERROR,
         "unsupported big-endian elf"),
        (str(FIXTURES / "cortexm" / "app.elf"), "aarch64", vorrel.VorrelError.BAD_INPUT_ERROR,
         "architecture mismatch. elf architecture: armcortexm. provided architecture: aarch64."),
        (__file__, "", vorrel.VorrelError.BAD_INPUT_ERROR, f"invalid elf file: {__file__}: not an ELF file"),
    ]
    for path, provided, code, message in cases:
        with pytest.raises(vorrel.VorrelException) as caught:
            vorrel.ElfFileInfo(path, path, provided)
        assert caught.value.error_code == code and caught.value.message == message
        assert isinstance(caught.value.error_code, vorrel.VorrelError)
    with pytest.raises(vorrel.VorrelException, match="^invalid elf file$"):
        vorrel.ElfFileInfo(None, "x", "")


def test_fat_binary_test_and_missing_tool(tmp_path, monkeypatch):
    host = str(BUILD / "fixtures" / "core_fatbin_host.elf")
    monkeypatch.setenv("CUDA_TOOL_OBJDUMP", str(tmp_path / "no-such-tool"))
    assert vorrel.is_cuda_fatbin(host) == (False, [])
    tool = tmp_path / "cuobjdump"
    tool.write_text("#!/bin/sh\nexit 0\n")
    tool.chmod(stat.S_IRWXU)
    monkeypatch.setenv("CUDA_TOOL_OBJDUMP", str(tool))
    assert vorrel.is_cuda_fatbin(host) == (True, ["libc.so.6", "libm.so.6"])
    assert vorrel.ElfFileInfo(host, host, "").is_fatbin
    plain = str(FIXTURES / "aarch64" / "app.elf")
    assert vorrel.is_cuda_fatbin(plain) == (False, [])


def test_light_graph_and_statistics():
    g = vorrel.LightDiGraph()
    g.add_edge(1, 2)
    g.add_edge(2, 3)
    g.remove_node(2)
    assert g.nodes == [1, 3] and g.out_degree() == [(1, 0), (3, 0)] and g.in_degree(3) == 0
    s = vorrel.CustomElfDataStatistics(10, 4, 8, 2, 6, 1)
    assert (s.relevant_symbols_coverage, s.relevant_functions_incompleteness) == (70.0, 25.0)
    assert s.report().startswith("\n--- ELF FILE ANALYSES REPORT ---\n")
