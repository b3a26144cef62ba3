"""The core module's set-up as other modules and the host see it."""
import pickle

import pytest

from pellam.service.vorrel import vorrel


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
