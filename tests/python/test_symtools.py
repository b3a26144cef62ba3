"""The symbol tools' Python modules: argument checks, records and the callback."""
import logging
import os

import pytest

from pellam.service.vorrel import esgrin, garvul, zelvic
from conftest import SOURCE_PATH

FIX = os.path.join(str(SOURCE_PATH), "tests", "fixtures", "symtools")


def fx(name):
    return os.path.join(FIX, name)


def test_esgrin_process_records_and_types():
    content = esgrin.process(fx("cm_app.map"), log=logging.getLogger("t"))
    assert isinstance(content.sym_items, list)
    main = [s for s in content.sym_items if s.name == "main"][0]
    assert main.section == ".text" and main.origin % 2 == 1
    assert esgrin.parse_symbol_entry(["120+4", "tick"]) == esgrin.SymbolEntry(section="", origin=288, size=4, name="tick")
    assert esgrin.parse_symbol_entry(["x"]) is None
    with pytest.raises(TypeError, match="map_file_path"):
        esgrin.process(None)
    with pytest.raises(TypeError, match="img_items"):
        esgrin.MapContent((), [], [])
    with pytest.raises(ValueError):
        esgrin.parse_image_entry([".t", "zz", "1", "1", "0"])


def test_zelvic_entry_points(tmp_path, caplog):
    log = logging.getLogger("zelvic")
    log.setLevel(logging.DEBUG)
    out = str(tmp_path / "out.elf")
    assert zelvic.generate_with_map_file(fx("cm_app.stripped.elf"), fx("cm_app.map"), out, log)
    assert "Created elf with .symtab: " + out in caplog.text
    assert zelvic.generate_with_debug_elf(elf_file=fx("native_app.stripped.elf"), debug_elf_file=fx("native_app.debug.elf"),
                                          out_file=str(tmp_path / "n.elf"), log=log)
    with pytest.raises(RuntimeError, match="invalid header"):
        zelvic.generate_with_sym_csv(fx("cm_app.stripped.elf"), fx("cm_app.map"), str(tmp_path / "c.elf"), log)
    with pytest.raises(TypeError, match="out_file"):
        zelvic.generate_with_map_file(fx("cm_app.stripped.elf"), fx("cm_app.map"), None, log)
    with pytest.raises(RuntimeError, match=": not an ELF file"):
        zelvic.generate_with_map_file(fx("cm_app.map"), fx("cm_app.map"), out, log)
    entries = zelvic.create_symbol_entries_from_sym_file_csv(fx("a64_app.elf"), fx("a64_app.symmap.csv"))
    assert entries and all(isinstance(e, esgrin.SymbolEntry) for e in entries)
    assert zelvic.SectionFlags[4] == "X" and list(zelvic.SectionFlags.values())[0] == "W"
    assert zelvic._parse_section_flags(1030) == "AXT"


def test_garvul_callback_and_records():
    seen = []
    garvul.process_file(fx("cm_remap.elf"), silent=True, callback=lambda orig, s: seen.append((orig, s)))
    ram = [(o, s) for o, s in seen if s.name == "ram_add"][0]
    assert ram[0] == 0x20000015 and ram[1].addr == 0x08000115
    assert ram[1].status == garvul.SymbolStatus.OK and ram[1].type == garvul.SymbolType.FUNC
    assert isinstance(ram[1].data, bytes) and len(ram[1].data) == ram[1].size
    assert garvul.SymbolType.SPARC_REGISTER == garvul.SymbolType.LOPROC
    with pytest.raises(TypeError, match="output_symmap_dir"):
        garvul.process_file(fx("cm_app.elf"), output_symmap_dir=None)
    with pytest.raises(RuntimeError, match="file is not elf: "):
        garvul.process_file(fx("cm_app.map"))
