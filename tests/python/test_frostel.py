import os

import pytest

from pellam.service.vorrel import frostel
from conftest import SOURCE_PATH

SRC = str(SOURCE_PATH)
AARCH64 = os.path.join(SRC, "tests/fixtures/kelbrin/aarch64")


def test_symbols_and_writers(tmp_path):
    lib = os.path.join(AARCH64, "libbase.so")
    records = frostel.extract_dynamic_symbols(lib)
    assert list(records[0]) == ["name", "address", "size", "binding", "type"]
    # The version definitions are absolute symbols, exported too.
    assert {r["name"] for r in records} == {"base_fn", "weak_fn", "base_data", "VERS_1", "VERS_2"}
    assert [r["binding"] for r in records if r["name"] == "weak_fn"] == ["STB_WEAK"]
    symmap = frostel.generate_stub_symmap(lib, str(tmp_path), {"weak_fn"})
    assert symmap == os.path.join(str(tmp_path), "libbase.so.symmap.csv")
    dot = frostel.generate_stub_callgraph(symmap)
    with open(dot) as f:
        assert f.read() == 'digraph {\n"weak_fn";\n}'


def test_argument_types_and_errors(tmp_path):
    with pytest.raises(TypeError, match="only_symbols"):
        frostel.generate_stub_symmap(os.path.join(AARCH64, "libbase.so"), str(tmp_path), ["weak_fn"])
    with pytest.raises(TypeError, match="elf_files"):
        frostel.generate_stubs((), str(tmp_path))
    (tmp_path / "x.so").write_text("text")
    with pytest.raises(frostel.StubError):
        frostel.extract_dynamic_symbols(str(tmp_path / "x.so"))
    assert frostel.is_elf(os.path.join(AARCH64, "obj.o"))
    assert not frostel.is_elf(str(tmp_path / "x.so"))
    assert isinstance(frostel.LLVM_TOOL_IFS, str)
