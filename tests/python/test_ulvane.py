import logging
import os
from conftest import SOURCE_PATH

SRC = str(SOURCE_PATH)
ELF = os.path.join(SRC, "tests/fixtures/ulvane/arm_remap.elf")


def test_import_leaves_logging_alone():
    before = list(logging.getLogger().handlers)
    from pellam.service.vorrel import ulvane  # noqa: F401
    assert logging.getLogger().handlers == before
    assert ulvane.DEPS_INFO_JSON_FILE_NAME == "deps-info.json"


def test_run_returns_the_exit_status(tmp_path, capfd):
    from pellam.service.vorrel import ulvane
    assert ulvane.run(["slice", ELF, str(tmp_path / "out"), "--symmap"]) == 0
    assert sorted(os.listdir(tmp_path / "out")) == ["arm_remap.elf.elfinfo.csv", "arm_remap.elf.symmap.csv"]
    assert ulvane.run(["stack-depth"]) == 3
    assert "provide either an ELF file or --asm-path" in capfd.readouterr().err
    assert ulvane.run([]) == 2
    assert "ulvane: error: the following arguments are required: command" in capfd.readouterr().err
    assert ulvane.run(["-h"]) == 0
    assert capfd.readouterr().out.startswith("usage: ulvane")
