import logging
import os

import pytest

from pellam.service.vorrel import rudvin
from conftest import BUILD_PATH, SOURCE_PATH

SRC = str(SOURCE_PATH)
BUILD = str(BUILD_PATH)


def test_aarch64_stubs(caplog):
    logger = logging.getLogger("rudvin-test")
    with caplog.at_level(logging.INFO, logger="rudvin-test"):
        entries = list(rudvin.get_dyn_elf_symbols(os.path.join(SRC, "tests/fixtures/aarch64/app.elf"),
                                                  None, None, logger))
    names = [e.symbol.name for e in entries]
    assert names[0] == "strlen" and "printf" in names and len(names) == 9
    assert all(e.size == 16 for e in entries)
    assert entries[0].addr == 0x6F0
    assert [r.getMessage() for r in caplog.records] == ["setting plt_entsize: 16", "dynamic symbols: 9"]


def test_no_rules_machine_warns_once(caplog):
    logger = logging.getLogger("rudvin-test")
    with caplog.at_level(logging.INFO, logger="rudvin-test"):
        assert list(rudvin.get_dyn_elf_symbols(os.path.join(BUILD, "fixtures/arm_plt.elf"), None, None,
                                               logger)) == []
    messages = [r.getMessage() for r in caplog.records]
    assert sum("not implemented" in m for m in messages) == 1
    assert "unresolved symbol: malloc. got_offset: 8204" in messages


def test_argument_types():
    with pytest.raises(TypeError, match="cs_arch"):
        rudvin.get_dyn_elf_symbols(os.path.join(SRC, "tests/fixtures/aarch64/app.elf"), "arm64", None, None)
    with pytest.raises(TypeError, match="cs_mode"):
        rudvin.get_dyn_elf_symbols(os.path.join(SRC, "tests/fixtures/aarch64/app.elf"), None, 1.5, None)
