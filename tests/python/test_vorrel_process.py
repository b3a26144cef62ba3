"""The run driver and the program entry as Python callers reach them."""
import filecmp
import logging
import os
import subprocess

import pytest

from pellam.service.vorrel import vorrel
from conftest import BUILD_PATH, SOURCE_PATH

SOURCE = str(SOURCE_PATH)
BUILD = str(BUILD_PATH)
ELF = os.path.join(SOURCE, "tests", "fixtures", "cortexm", "app.elf")
OUTPUTS = [("--slice", "output_file_path", "a.csv"), ("--blocks", "blocks_file_path", "b.csv"),
           ("--plot", "out_plot_file", "c.dot"), ("--elfinfo", "out_elfinfo_file", "d.csv"),
           ("--dump-sym-map", "out_sym_map_file", "e.csv"), ("--dump-asm", "out_asm_file", "f.asm")]


def test_same_files_as_the_program(tmp_path):
    prog, py = tmp_path / "prog", tmp_path / "py"
    prog.mkdir()
    py.mkdir()
    args = [os.path.join(BUILD, "bin", "vorrel"), "-e", ELF]
    for option, _, name in OUTPUTS:
        args += [option, str(prog / name)]
    subprocess.run(args, check=True, capture_output=True)
    vorrel.process(elf_file_path=ELF, log=logging.getLogger("test.same"),
                   **{param: str(py / name) for _, param, name in OUTPUTS})
    for _, _, name in OUTPUTS:
        assert filecmp.cmp(prog / name, py / name, shallow=False), name


def test_positional_arguments_and_forwarded_log_records(tmp_path, caplog):
    log = logging.getLogger("test.positional")
    log.setLevel(logging.INFO)
    args = [ELF, "", "", "", "", False, "", "", "", "", str(tmp_path / "cg.dot"), "", "", False, "", "",
            None, False, False, False, "", "", "", False, None, False, True, -1, log]
    assert len(args) == 29
    with caplog.at_level(logging.INFO, logger="test.positional"):
        vorrel.process(*args)
    assert (tmp_path / "cg.dot").read_text().startswith("digraph {")
    messages = [r.getMessage() for r in caplog.records if r.name == "test.positional"]
    assert any(m.startswith("vorrel done in ") and m.endswith(" seconds") for m in messages)
    assert "generating control flow graph" in messages
    done = next(r for r in caplog.records if r.getMessage().startswith("vorrel done in "))
    assert done.funcName == "process_with" and done.lineno > 0


@pytest.mark.parametrize("kwargs, param", [
    ({"elf_file_path": None}, "elf_file_path"),
    ({"elf_file_path": ELF, "elf_debug_file_path": None}, "elf_debug_file_path"),
    ({"elf_file_path": ELF, "out_plot_file": b"x.dot"}, "out_plot_file"),
    ({"elf_file_path": ELF, "use_angr": 1}, "use_angr"),
    ({"elf_file_path": ELF, "scope_functions": ("main",)}, "scope_functions"),
    ({"elf_file_path": ELF, "scope_functions": ["main", 3]}, "scope_functions"),
    ({"elf_file_path": ELF, "indirect_jumps_timeout": "5"}, "indirect_jumps_timeout"),
    ({"elf_file_path": ELF, "log": "vorrel"}, "log"),
    ({"elf_file_path": ELF, "architecture": 5}, "architecture"),
])
def test_wrong_types_are_refused_before_any_work(tmp_path, kwargs, param):
    kwargs = dict(kwargs, out_elfinfo_file=str(tmp_path / "never.csv"))
    with pytest.raises(TypeError, match=param):
        vorrel.process(**kwargs)
    assert not (tmp_path / "never.csv").exists()


def test_call_errors():
    with pytest.raises(TypeError, match="elf_file_path"):
        vorrel.process()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        vorrel.process(ELF, bogus=1)
    with pytest.raises(TypeError, match="multiple values"):
        vorrel.process(ELF, elf_file_path=ELF)
    with pytest.raises(TypeError):
        vorrel.process(*([ELF] + [""] * 30))


def test_accepted_values(tmp_path):
    log = logging.getLogger("test.accepted")
    # Flags take any value's truth, a float timeout is truncated, architecture may be None.
    vorrel.process(ELF, compare_verbose="yes", filter_functions=0, indirect_jumps_timeout=2.9,
                   architecture=None, use_angr=False, scope_functions=None, log=log,
                   out_elfinfo_file=str(tmp_path / "i.csv"))
    assert (tmp_path / "i.csv").exists()
    vorrel.process(ELF, architecture=vorrel.Architecture.ARM_CORTEXM, log=log)


def test_a_flag_whose_truth_raises_raises(tmp_path):
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth here")

    with pytest.raises(ValueError, match="no truth here"):
        vorrel.process(ELF, compare_verbose=NoTruth(), out_elfinfo_file=str(tmp_path / "never.csv"))
    assert not (tmp_path / "never.csv").exists()


def test_failures_reach_the_caller(tmp_path):
    log = logging.getLogger("test.failures")
    with pytest.raises(vorrel.VorrelException) as err:
        vorrel.process(str(tmp_path / "missing.elf"), log=log)
    assert err.value.error_code == vorrel.VorrelError.BAD_INPUT_ERROR
    assert str(err.value) == f"invalid elf file: {tmp_path / 'missing.elf'}: no such file"
    with pytest.raises(vorrel.VorrelException) as err:
        vorrel.process(ELF, architecture="aarch64", log=log)
    assert err.value.error_code == vorrel.VorrelError.BAD_INPUT_ERROR
    # A debug ELF that can name nothing (a library with dynamic symbols only, given as its own
    # debug file) is refused, naming it, rather than giving tables with headers alone.
    lib = os.path.join(SOURCE, "tests", "fixtures", "cfgpath", "so_a64.stripped.so")
    with pytest.raises(vorrel.VorrelException) as err:
        vorrel.process(lib, elf_debug_file_path=lib, out_sym_map_file=str(tmp_path / "sym.csv"), log=log)
    assert err.value.error_code == vorrel.VorrelError.BAD_INPUT_ERROR
    assert str(err.value) == f"invalid debug elf file: {lib}: no symbol table (.symtab)"
    assert not (tmp_path / "sym.csv").exists()


def test_run_entry(tmp_path, capfd):
    assert vorrel.run(["-e", ELF, "--plot", str(tmp_path / "g.png")]) == 2
    assert "[--plot] file path is supporting only 'dot' format" in capfd.readouterr().err
    assert vorrel.run(["-e", str(tmp_path / "none.elf")]) == 3
    assert vorrel.run(["-e", ELF, "--plot", str(tmp_path / "g.dot")]) == 0
    assert (tmp_path / "g.dot").exists()


def test_utilities(tmp_path):
    u = vorrel.VorrelUtils
    assert [u.convert_twos_complement(n) for n in (5, 0, -1, -4, -5, -128)] == [5, 0, 3, 12, 11, 384]
    assert u.convert_twos_complement(-2**63) == 3 * 2**63
    assert u.get_elf_prefix("/x/app-rel.2.elf") == "gen__app_rel_2_elf__"
    assert not u.validate_file_path("") and not u.validate_file_path(str(tmp_path))
    assert u.load_deps_info("") == {}
    (tmp_path / "d.json").write_text('{"a.elf": {"puts": "libc.so.6"}}')
    assert u.load_deps_info(str(tmp_path / "d.json")) == {"a.elf": {"puts": "libc.so.6"}}
    (tmp_path / "n.json").write_text("null")
    assert u.load_deps_info(str(tmp_path / "n.json")) is None
    (tmp_path / "l.json").write_text("[]")
    with pytest.raises(TypeError):
        u.load_deps_info(str(tmp_path / "l.json"))

    class Op:
        type, imm = 2, -1  # capstone's immediate operand kind
    assert u.get_imm(Op()) == 3 and u.get_imm(Op(), as_is=True) == -1 and u.get_imm(None) == 0
