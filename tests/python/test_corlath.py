"""The trace bundle validator's module: a real recorded bundle through the Python entry
points, with the host's logger receiving the records."""
import csv
import logging
import os
import shutil

import pytest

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


def test_update_contexts_files_rows_by_path_and_elf(tmp_path):
    b = bundle(tmp_path, "run1.csv")
    shutil.copy(os.path.join(FIXTURES, "a64.elf"), tmp_path / "other.elf")
    elf = os.path.join(b, "symbols", "a64.elf")
    v = corlath.TraceDataValidator(file=os.path.join(b, "run1.csv"), elfs={elf: False}, run_execution_validator=True,
                                   arch="EM_AARCH64")
    with open(os.path.join(b, "run1.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    contexts = {}
    v.update_contexts(rows[0], contexts)
    v.update_contexts(rows[1], contexts)
    (record,) = contexts["run1_0"]
    assert (record.id, record.elf) == (0, elf)
    # 0x4000b8..0x4000d8 and 0x4000fc..0x400104, then 0x400030..0x400054, every 4 bytes.
    assert record.trace_addrs == (list(range(0x4000B8, 0x4000DC, 4)) + list(range(0x4000FC, 0x400108, 4))
                                  + list(range(0x400030, 0x400058, 4)))
    # A row of another ELF opens a new record; back in the first ELF, another again.
    other = corlath.TraceDataValidator(file="", elfs={elf: False, str(tmp_path / "other.elf"): False},
                                       run_execution_validator=True, arch="EM_AARCH64")
    moved = dict(rows[2], **{"s1.container": "0:other.elf:0"})
    for row in (rows[1], moved, rows[3]):
        other.update_contexts(row, contexts)
    assert [(c.elf, len(c.trace_addrs)) for c in contexts["run1_0"]] == [
        (elf, 32), (str(tmp_path / "other.elf"), 4), (elf, 3)]
    # A lite row has no address cells: its context gets no addresses.
    lite = {k: c for k, c in rows[0].items() if k not in ("r.from_addr", "r.to_addr")}
    lite["r.path_ids"] = "run1_7"
    v.update_contexts(lite, contexts)
    assert [(c.id, c.trace_addrs) for c in contexts["run1_7"]] == [(7, [])]
    with pytest.raises(RuntimeError, match="Cannot match elf path in bundle from trace data elf basename x.elf."):
        v.update_contexts(dict(rows[0], **{"s1.container": "0:x.elf:0"}), contexts)


def test_validate_addr_steps_on_from_the_last_replayed_path(tmp_path, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    v = corlath.ExecutionValidator(os.path.join(FIXTURES, "a64.elf"), False, "EM_AARCH64")
    assert v.validate_addr(0x400010) is False  # no path replayed yet
    # twice: stp, mov, bl leaf_add; then leaf_add's add.
    assert v.validate("p", [0x400018, 0x40001C]) is True
    assert v.validate_addr(0x400024) is False  # not where the mov leads
    assert v.validate_addr(0x400020) is True
    assert v.validate_addr(0x400010) is True  # the bl went to leaf_add
    assert v.validate_addr(0x400014) is True
