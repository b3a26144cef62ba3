import io
import os

import pytest

from pellam.service.vorrel import vorrel
from conftest import BUILD_PATH, SOURCE_PATH

SRC = str(SOURCE_PATH)
BUILD = str(BUILD_PATH)
LISTING_ELF = os.path.join(BUILD, "fixtures", "disasm_listing.elf")
GOLDEN = os.path.join(SRC, "tests", "fixtures", "disasm", "listing.asm")

ED = vorrel.ElfDisassembler
EI = vorrel.ElfInstruction


class Sym:
    """Stands for a symbol record: only name_id and size are read."""

    def __init__(self, name_id, size):
        self.name_id, self.size = name_id, size


def listing_info():
    return vorrel.ElfFileInfo(LISTING_ELF, LISTING_ELF, None)


def listing_symbols():
    return {0x8000: Sym("main", 0x18), 0x8018: Sym("table", 0x10), 0x8028: Sym("empty", 0), 0x7000: Sym("elsewhere", 4)}


def test_disassemble_writes_the_listing_and_keys_results_by_the_given_objects(tmp_path):
    syms = listing_symbols()
    out = tmp_path / "out.asm"
    result = ED.disassemble(None, listing_info(), syms, str(out))
    assert out.read_text() == open(GOLDEN).read()
    assert list(result) == [syms[0x8000], syms[0x8018], syms[0x8028]]
    assert result[syms[0x8028]] is None
    table = result[syms[0x8018]]
    assert table.jump_tables == {0x8018: [0x8020]}
    main = result[syms[0x8000]]
    assert [i.mnemonic for i in main.instructions][-3:] == [".byte"] * 3
    assert all(EI.is_raw_bytes(i) for i in main.instructions[-3:])
    bx = main.instructions[2]
    assert (bx.mnemonic, bx.op_str) == ("bx", "lr")
    assert EI.is_return(bx, vorrel.Architecture.ARM_CORTEXM)
    assert not EI.is_jump(bx, "armcortexm")
    ldr = main.instructions[1]
    info = EI.parse_memory_access(ldr, vorrel.InsnType.LOAD, False)
    assert (info.base, info.disp, info.reg) == ("pc", 8, "r0")
    assert info.index is None  # the memory operand names no index register
    assert EI.is_invalid(None)
    assert EI.get_mnemonic_stem(None) is None


def test_scope_and_expansion():
    syms = listing_symbols()
    seen = []

    def expand(sym, code):
        seen.append(sym.name_id)
        return [0x8018, 0x9999]

    result = ED.disassemble(None, listing_info(), syms, scope_symbols={0x8000: syms[0x8000]}, expand_scope=expand)
    assert [s.name_id for s in result] == ["main", "table"]
    assert seen == ["main"]


def test_argument_types_are_checked():
    with pytest.raises(TypeError):
        ED.disassemble(None, listing_info(), [])
    with pytest.raises(TypeError):
        ED.disassemble(None, listing_info(), {}, None)
    with pytest.raises(TypeError):
        ED.compare_data_sequences(None, [])
    with pytest.raises(TypeError):
        ED.marked_data_sequences(listing_info(), None)


def test_data_sequences_and_chunks():
    info = listing_info()
    syms = listing_symbols()
    marked = ED.marked_data_sequences(info, syms)
    assert marked == [ED.DataSequences(beg=0x800C, end=0x8018, symbol=True), ED.DataSequences(beg=0x801C, end=0x8020, symbol=True)]
    css = ED.make_decoder(info)
    assert css.skipdata
    assert ED.detect_data_sequences(info, css, syms) == [ED.DataSequences(beg=0x800C, end=0x8010, symbol=False)]
    text = io.StringIO()
    code = ED.disassemble_chunk(0x1000, 0x1008, 0x1000, bytes.fromhex("00bf7047" "00100020"), css,
                                vorrel.Architecture.ARM_CORTEXM, {0x20001000: "str"},
                                [ED.DataSequences(beg=0x1004, end=0x1008, symbol=False)], text)
    assert [i.mnemonic for i in code.instructions] == ["nop", "bx", ".byte"]
    assert text.getvalue() == "    1000:  nop \n    1002:  bx lr\n    1004:  .byte 0x10, 0x20 # str \n"
    assert ED.disassemble_chunk(0x1000, 0x1000, 0x1000, b"\x00", css, "armcortexm") is None
    with pytest.raises(TypeError):
        ED.disassemble_chunk("0", 0x1000, 0x1000, b"\x00", css, "armcortexm")


CS_ARCH_ARM, CS_MODE_THUMB = 0, 16


@pytest.mark.parametrize("code, expected", [
    # str r1, [r2, r3]: both registers of the memory operand
    (b"\xd1\x50", (vorrel.InsnType.STORE, "r1", "r2", "r3", 0)),
    # ldr r0, [sp, #4]: no index register
    (b"\x01\x98", (vorrel.InsnType.LOAD, "r0", "sp", None, 4)),
])
def test_parse_memory_access_gives_none_for_an_absent_register(code, expected):
    insn = vorrel.CsHandle(CS_ARCH_ARM, CS_MODE_THUMB).disasm(code, 0x100)[0]
    info = EI.parse_memory_access(insn)
    assert (info.type, info.reg, info.base, info.index, info.disp) == expected
    assert repr(info).endswith(f"index={expected[3]!r}, disp={expected[4]})")


def test_insn_info_takes_none_for_base_and_index():
    info = vorrel.InsnInfo("r0", None, None, 0)
    assert (info.base, info.index) == (None, None)
    assert info != vorrel.InsnInfo("r0", "", "", 0)
    info.base = "sp"
    assert info.base == "sp"
