import os
import types

import pytest

from pellam.service.vorrel import fennick
from conftest import BUILD_PATH, SOURCE_PATH

SRC = str(SOURCE_PATH)
BUILD = str(BUILD_PATH)


def fixture(rel):
    return os.path.join(SRC, "tests", "fixtures", rel)


def ref(addr, rtype=2, shndx=1, **kw):
    fields = dict(field_addr=addr, section_idx=1, rtype=rtype, rtype_name="R_ARM_ABS32", sym_name="s",
                  sym_type="STT_OBJECT", sym_bind="STB_GLOBAL", sym_shndx=shndx, sym_value=0x10, sym_size=4,
                  addend=4, addend_known=True, is_branch=False, pc_bias=0, is_rela=False)
    fields.update(kw)
    return fennick.RelocRef(**fields)


def test_index_queries():
    ix = fennick.RelocationIndex([ref(0x104), ref(0x100, 10), ref(0x100, 2)], {1: 0x1000})
    assert len(ix) == 3 and not ix.is_empty()
    assert [(r.field_addr, r.rtype) for r in ix] == [(0x100, 2), (0x100, 10), (0x104, 2)]
    assert ix.at(0x100).rtype == 2 and ix.at(0x101) is None
    assert [r.field_addr for r in ix.for_instruction(0x100, 4)] == [0x100, 0x100]
    assert ix.for_instruction(0x100, 0) == []
    ix.mark_instructions([(0x100, 4)])
    assert [r.field_addr for r in ix.data_words()] == [0x104]
    r = ix.at(0x104)
    assert ix.symbol_address(r) == 0x1010 and ix.target_address(r) == 0x1014
    assert ix.symbol_address(ref(0, shndx="SHN_UNDEF")) is None


def test_records_are_hashable_values():
    a, b = ref(0x100), ref(0x100)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert ref(0x100, shndx="SHN_COMMON").is_undefined
    assert ref(0, sym_type="STT_NOTYPE", sym_bind="STB_LOCAL").is_local_label
    assert ref(0, rtype_name="R_AARCH64_GOT_LD_PREL19").is_got_entry
    with pytest.raises(AttributeError):
        a.addend = 3


def test_type_errors():
    with pytest.raises(TypeError):
        fennick.RelocationIndex([], [(1, 2)])
    ix = fennick.RelocationIndex.empty()
    for call in (lambda: ix.at("0x10"), lambda: ix.for_instruction(0, 4.0), lambda: ix.in_section(None)):
        with pytest.raises(TypeError):
            call()


def test_build_from_an_elf_file_info():
    info = types.SimpleNamespace(is_relocatable=True, elf=fixture("cortexm/main.o"), section_bases=None)
    assert fennick.RelocationIndex.build(info).is_empty()  # no bases, nothing indexed
    bases = {i: 0x1000 * i for i in range(40)}
    info.section_bases = bases
    ix = fennick.RelocationIndex.build(info)
    names = {r.sym_name for r in ix}
    assert {"read_sensor", "helper", ".data", ".bss"} <= names
    call = next(r for r in ix if r.sym_name == "read_sensor")
    assert call.rtype_name == "R_ARM_THM_CALL" and call.addend == -4 and call.pc_bias == 4
    assert call.sym_shndx == "SHN_UNDEF" and call.is_undefined
    assert fennick.RelocationIndex.build(types.SimpleNamespace()).is_empty()
    assert fennick.RelocationIndex.build(types.SimpleNamespace(is_relocatable=False)).is_empty()


def test_tables_and_decoders():
    t = fennick._table_for("EM_AARCH64", 32)
    assert t.name(18) == "R_AARCH64_P32_TSTBR14" and t.is_branch(18) and t.name(86) == "R_AARCH64_86"
    arm = fennick._table_for("EM_ARM")
    assert arm.decode(28, bytes.fromhex("feffffeb"), 0) == (-8, True)
    assert arm.decode(28, None, 0) == (0, False)
    assert arm.decode(2, bytes(8), 5) == (0, False)
    assert fennick._arm_t32_branch(bytes.fromhex("fff7feff"), 0) == -4
    assert fennick._sign_extend(0x2000000, 26) == -33554432
    assert fennick._table_for("EM_X86_64").name(2) == "R_2"
    assert "R_AARCH64_LD64_GOT_LO12_NC" in fennick.GOT_ENTRY_RELOC_NAMES
    assert len(fennick.GOT_ENTRY_RELOC_NAMES) == 7
    assert fennick.TRICORE_RELOC_NAMES[33] == "R_TRICORE_BRNN"
