"""The trace bundle validator's module: a real recorded bundle through the Python entry
points, with the host's logger receiving the records."""
import logging
import os
import shutil

from pellam.service.vorrel import corlath
from conftest import SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "corlath")


def bundle(tmp_path, table):
    b = tmp_path / "bundle"
    (b / "symbols").mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "a64.elf"), b / "symbols")
    shutil.copy(os.path.join(FIXTURES, table), b)
    return str(b)


def test_replay_through_the_module(tmp_path, monkeypatch, caplog, capfd):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    caplog.set_level(logging.DEBUG, logger="corlath.test")
    corlath.args().run_execution_validator = True
    try:
        assert corlath.validate(bundle(tmp_path, "run1.csv"), logging.getLogger("corlath.test")) is True
        assert "Encountered an indirect call. Assuming target resolution is correct." in capfd.readouterr().out
        shutil.rmtree(tmp_path / "bundle")
        assert corlath.validate(bundle(tmp_path, "run1_wrong_return.csv"), logging.getLogger("corlath.test")) is False
    finally:
        corlath.args().run_execution_validator = False
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[-1].startswith("Execution validation failed for path: run1_0. elf: ")
    assert "Returning function never calls traced function." in errors[0]


def test_bundle_data_and_program(tmp_path, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    b = bundle(tmp_path, "run1_skipped.csv")
    trace, elfs, arch = corlath.get_bundle_data(b)
    assert os.path.basename(trace) == "run1_skipped.csv"
    assert list(elfs.values()) == [False] and arch == "EM_AARCH64"
    assert corlath.TraceDataValidator.is_trace_file(trace)
    v = corlath.ExecutionValidator(next(iter(elfs)), False, arch)
    assert v.insn_data(0x400014) == (True, False)  # leaf_add's ret
    assert corlath.run(["-b", b]) == 0
    assert corlath.run(["-b", b, "-e"]) == 1
    assert corlath.run([]) == 2
