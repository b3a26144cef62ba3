"""The analyser as the host sees it: its parameters and their types, the model it builds."""
import os

import pytest

from pellam.service.vorrel import vorrel
from conftest import SOURCE_PATH

FIXTURES = os.path.join(str(SOURCE_PATH), "tests", "fixtures")
CORTEXM = os.path.join(FIXTURES, "cortexm", "app.elf")
CORTEXM_MAIN_O = os.path.join(FIXTURES, "cortexm", "main.o")
AARCH64_STRIPPED = os.path.join(FIXTURES, "aarch64", "app.stripped")


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"elf_file_path": None}, "elf_file_path"),
        ({"elf_debug_file_path": 3}, "elf_debug_file_path"),
        ({"symbol_prefix": None}, "symbol_prefix"),
        ({"cfg_dir": b"x"}, "cfg_dir"),
        ({"out_asm_file": None}, "out_asm_file"),
        ({"use_angr": 1}, "use_angr"),
        ({"deps_info": []}, "deps_info"),
        ({"scope_functions": ("main",)}, "scope_functions"),
        ({"indirect_jumps_timeout": 1.5}, "indirect_jumps_timeout"),
    ],
)
def test_wrong_parameter_types_name_the_parameter(kwargs, param):
    args = {"elf_file_path": CORTEXM}
    args.update(kwargs)
    with pytest.raises(TypeError, match=param):
        vorrel.ElfAnalyser(**args)


def test_no_argument_fails_the_path_check():
    with pytest.raises(vorrel.VorrelException) as e:
        vorrel.ElfAnalyser()
    assert e.value.error_code == vorrel.VorrelError.BAD_INPUT_ERROR
    assert str(e.value) == "invalid elf file"


def test_stripped_elf_codes():
    with pytest.raises(vorrel.VorrelException) as e:
        vorrel.ElfAnalyser(AARCH64_STRIPPED)
    assert e.value.error_code == vorrel.VorrelError.ELF_STRIPPED and str(e.value) == "stripped elf"
    with pytest.raises(vorrel.VorrelException) as e:
        vorrel.ElfAnalyser(AARCH64_STRIPPED, allow_stripped=True, use_angr=False)
    assert e.value.error_code == vorrel.VorrelError.INTERNAL_ERROR
    assert str(e.value) == "stripped ELF not supported without angr mode"
    # The CFG path takes the stripped ELF and names what it finds.
    a = vorrel.ElfAnalyser(AARCH64_STRIPPED, allow_stripped=True, use_angr=True)
    assert a.elf_angr_project is not None and a.use_gen_symbols is True
    assert any(f.symbol.generated for f in a.get_elf_data().functions)
    a.cleanup()


def test_positional_and_truth_value_parameters_and_members():
    a = vorrel.ElfAnalyser(CORTEXM, "", 1, "pre_", "armcortexm", 0, None, False, [], "", 0, "", {}, "",
                           True, -1, ["main", "main"], False)
    assert a.filter_functions is True
    assert a.symbol_prefix == "pre_"
    assert a.scope_functions == ["main"]
    assert a.scope_name_set == frozenset({"main"})
    assert a.deps_info == {}
    assert a.elf_base_name == "app.elf"
    assert a.elf_angr_project is None and a.elf_data is None
    assert a.elffile_info.architecture == vorrel.Architecture.ARM_CORTEXM
    assert vorrel.ElfAnalyser.SCOPE_NAME_ATTRS == ("name", "name_id", "demangled_name", "short_name")
    a.cleanup()
    a.cleanup()
    assert a.elf_file_path is None and a.elffile_info is None and a.symbol_manager is None
    assert a.scope_functions == ["main"]


def test_model_of_a_relocatable_object():
    a = vorrel.ElfAnalyser(elf_file_path=CORTEXM_MAIN_O)
    model = a.get_elf_data()
    assert a.get_elf_data() is model
    names = {f.symbol.name for f in model.functions}
    assert {"main", "helper", "sum_samples", "non-user-code"} <= names
    main = next(f for f in model.functions if f.symbol.name == "main")
    assert {"fatal_error", "read_sensor", "rust_entry", "scale_value"} <= model.call_graph[main.symbol.name_id]
    block = next(iter(main.blocks.values()))
    assert block.within_symbol == main.symbol.name_id and block.size == block.end_addr - block.start_addr
    assert model.statistics.total_processed_functions == 3
    stubs = [f for f in model.functions if vorrel.ElfAnalyser.is_stub_symbol(f.symbol.name)]
    assert {a.external_symbol_name(s.symbol.addr) for s in stubs} == {
        "fatal_error", "read_sensor", "rust_entry", "scale_value"}


def test_symbol_helpers():
    a = vorrel.ElfAnalyser(CORTEXM, filter_functions=True)
    funcs = list(a.get_all_elf_symbols(symbol_type="STT_FUNC"))
    assert funcs and all(s.type == "STT_FUNC" for s in funcs)
    assert [s.name for s in a.get_symbols("main")] == ["main"]
    with pytest.raises(TypeError, match="symbol_type"):
        a.get_all_elf_symbols(symbol_type=None)
    stub = vorrel.ElfAnalyser.gen_stub_target_symbol(address=0x8000, jump_target=vorrel.JumpTarget.EXTERNAL,
                                                     is_rust=False)
    assert stub.symbol.name == "non-user-code" and stub.symbol.addr == 0x8000 and stub.blocks == {}
    assert vorrel.ElfAnalyser.is_stub_symbol("non-user-code")
    assert not vorrel.ElfAnalyser.is_stub_symbol("non-user-code-x")
    main = funcs[[s.name for s in funcs].index("main")]
    assert "main" in vorrel.ElfAnalyser.scope_names_of(main)


def test_the_model_accessors_on_a_linked_elf():
    a = vorrel.ElfAnalyser(CORTEXM)
    model = a.get_elf_data()
    assert model.get_functions() == model.functions and model.get_variables() == model.variables
    assert model.get_symbols() == model.functions + model.variables
    assert model.get_callgraph() == model.call_graph
    blocks = model.get_blocks()
    main = next(f for f in model.functions if f.symbol.name == "main")
    assert blocks and all(start == b.start_addr for start, b in blocks.items())
    assert set(main.blocks) <= set(blocks)
    first = main.blocks[0x080000CC]
    assert model.get_block(0x080000CC).end_addr == first.end_addr
    # Only a block's start finds it.
    assert model.get_block(0x080000CE) is None and model.get_block(0) is None
    assert model.get_function_from_address(0x080000CC).symbol.name == "main"
    assert model.get_function_from_address(0x080000CE) is None
    # Two records share the name "helper" (two files): the address decides.
    assert model.get_function_from_address(0x08000138).symbol.addr == 0x08000138
    a.cleanup()


def test_a_segment_of_a_function_path():
    a = vorrel.ElfAnalyser(CORTEXM)
    model = a.get_elf_data()
    main = next(f for f in model.functions if f.symbol.name == "main")
    path = list(main.blocks.values())[:2]
    seg = vorrel.Segment(path, vorrel.Architecture.ARM_CORTEXM)
    assert seg.is_valid() and seg.start_address == "0x80000cc"
    assert seg.blocks == [hex(b.start_addr) for b in path]
    last = path[-1].instructions[-1]
    assert seg.end_address == hex(last[0])
    assert seg.addresses == [i[0] for b in path for i in b.instructions if not i[2].startswith(".")]
    assert list(seg.serialize()) == ["start_address", "end_address", "instructions", "blocks"]
    assert seg.serialize()["instructions"] == seg.instructions
    assert seg == vorrel.Segment(path, "armcortexm") and hash(seg) == hash(vorrel.Segment(path, "armcortexm"))
    assert seg != vorrel.Segment(path[:1], "armcortexm")
    empty = vorrel.Segment([], vorrel.Architecture.ARM_CORTEXM)
    assert not empty.is_valid() and empty.serialize() == {"start_address": "", "end_address": "",
                                                         "instructions": [], "blocks": []}
    with pytest.raises(TypeError, match="blocks"):
        vorrel.Segment(tuple(path), vorrel.Architecture.ARM_CORTEXM)
    a.cleanup()


def test_check_block_overlaps_sorts_in_place_and_warns_per_overlap(capfd):
    ranges = [(0x100, 0x140), (0x110, 0x120), (0x104, 0x108), (0x200, 0x210), (0x210, 0x220)]
    vorrel.check_block_overlaps(ranges)
    assert ranges == [(0x100, 0x140), (0x104, 0x108), (0x110, 0x120), (0x200, 0x210), (0x210, 0x220)]
    err = capfd.readouterr().err
    assert err.count("overlap detected.") == 2
    assert "overlap detected. block 0x100-0x140 overlaps 0x104-0x108" in err
    assert "overlap detected. block 0x100-0x140 overlaps 0x110-0x120" in err
    one = [(0x100, 0x200)]
    vorrel.check_block_overlaps(one)
    assert one == [(0x100, 0x200)] and "overlap" not in capfd.readouterr().err


THUMB = vorrel.CsHandle(0, 16)


@pytest.mark.parametrize("code, expected", [
    (b"", False),
    (b"\x70\x47", True),              # bx lr
    (b"\x70\x47\x00\xbf", True),      # bx lr; nop
    (b"\x01\x30\xfe\xe7", True),      # adds r0, #1; b .
    (b"\x01\x30\x00\x28\xfc\xd1", True),  # adds r0, #1; cmp r0, #0; bne
    (b"\x01\x30\x01\x30", False),     # adds r0, #1; adds r0, #1
    (b"\x00\xbf\x00\xbf", False),     # nop; nop
])
def test_block_has_valid_terminator(code, expected):
    insns = THUMB.disasm(code, 0x8000)
    assert vorrel.block_has_valid_terminator(insns, vorrel.Architecture.ARM_CORTEXM) is expected


def test_a_block_of_the_elf_ends_in_a_terminator():
    a = vorrel.ElfAnalyser(CORTEXM)
    info = a.elffile_info
    assert info.load_segments[0][0] == 0x08000000
    main = next(f for f in a.get_elf_data().functions if f.symbol.name == "main")
    last = list(main.blocks.values())[-1]
    with open(CORTEXM, "rb") as f:
        data = f.read()
    # The code segment: file offset 0x1000 at address 0x08000000.
    text = data[0x1000:0x1194]
    insns = THUMB.disasm(text[last.start_addr - 0x08000000:last.end_addr - 0x08000000], last.start_addr)
    assert insns and vorrel.block_has_valid_terminator(insns, info.architecture)
    a.cleanup()
