import pytest

from pellam.service.vorrel import tolvary
from pellam.service.vorrel.tolvary import InstructionType as T


def test_enum_members_and_values():
    assert [(m.name, m.value) for m in T.__members__.values()] == [
        ("OTHER", 1), ("RETURN", 2), ("CALL", 3), ("CALL_REGISTER", 4), ("BRANCH", 5),
        ("BRANCH_REGISTER", 6), ("CALL_CONDITIONAL", 7), ("CALL_REGISTER_CONDITIONAL", 8),
    ]


@pytest.mark.parametrize("arch, cls", [
    ("tricore", tolvary.TricoreInstructionHandler),
    ("aarch64", tolvary.Aarch64InstructionHandler),
    ("cortexm", tolvary.CortexMInstructionHandler),
])
def test_factory_gives_the_architecture_class(arch, cls):
    handler = tolvary.create_instruction_handler(arch)
    assert type(handler) is cls
    assert isinstance(handler, tolvary.InstructionHandler)


@pytest.mark.parametrize("arch, text, kind", [
    ("aarch64", "retaa", T.RETURN),
    ("aarch64", "retab", T.RETURN),
    ("aarch64", "blraaz x8", T.CALL_REGISTER),
    ("cortexm", "blxne r3", T.CALL_REGISTER_CONDITIONAL),
    ("cortexm", "popne {r4, pc}", T.RETURN),
    ("tricore", "jeq.a a2, a3, 0x8000", T.BRANCH),
])
def test_classification(arch, text, kind):
    assert tolvary.create_instruction_handler(arch).get_instruction_type(text) == kind


def test_cortexm_fields_and_hooks():
    h = tolvary.CortexMInstructionHandler()
    assert h._preprocess_instruction("bxeq lr") == "bx.eq lr"
    assert h._is_return_instruction("pop", ["pop", "{r4, pc}"])
    assert not h._is_return_instruction("bx", ["bx"])
    assert h.normalization_pattern.sub("X", "bxeq lr") == "X lr"
    assert len(h.conditions) == 18 and "LO" in h.conditions
    assert h._return_instructions == ["bx", "pop", "mov", "movs", "ldr", "ldm", "ldmia", "ldmfd"]
    assert tolvary.InstructionHandler()._call_instructions == []


@pytest.mark.parametrize("name", ["armcortexm", "arm", "x86"])
def test_factory_refuses_other_names(name):
    with pytest.raises(ValueError, match=f"^Unsupported architecture: {name}. Supported: tricore, aarch64, cortexm$"):
        tolvary.create_instruction_handler(name)
