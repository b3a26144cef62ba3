"""sorvil from Python: the dumps of a target into map files and referenced binaries, local and
on a local S3 server; malformed input ends with SystemExit(1) rather than ending the host."""
import logging
import os

import pytest

from pellam.service.vorrel import drisket, sorvil
from s3rver_helper import aws_settings, running_s3rver
from conftest import SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "sorvil")
DUMPS = ("target_qnx_tasks.txt", "target_processes.pmap.txt", "target_processes.mappings.txt")


@pytest.fixture
def elf_dir(tmp_path):
    d = tmp_path / "elfs"
    d.mkdir()
    for name in ("procnto-smp-instr", "app", "libc.so.6", "libfoo.so.1", "dupd"):
        (d / name).write_bytes(b"\x7fELF")
    return d


def test_process_and_read_back(tmp_path, elf_dir, caplog):
    out = tmp_path / "out"
    out.mkdir()
    log = logging.getLogger("sorvil-test")
    caplog.set_level(logging.DEBUG, logger="sorvil-test")
    res = sorvil.process(target_tasks_file=os.path.join(FIXTURES, DUMPS[0]),
                         target_pmap_file=os.path.join(FIXTURES, DUMPS[1]),
                         target_mappings_file=os.path.join(FIXTURES, DUMPS[2]),
                         elf_dirs=[str(elf_dir)], out_dir=str(out), log=log)
    # dupd shares magic 00ff00ff with app: it is left out of the result and of tasks.txt.
    assert res.file_magic_map == {"app": {"00ff00ff", "00ff0100"}, "procnto-smp-instr": {"ffff8000a1b2c3d4"}}
    assert "/usr/sbin/dupd" not in res.referenced_binaries
    assert "|dupd|" not in (out / "tasks.txt").read_text()
    assert sorvil.missing_elfs["libfoo.so"] == "libfoo.so.1" and "app" not in sorvil.missing_elfs
    assert "/usr/lib/libc.so.6" in res.referenced_binaries and "/dev/null" not in res.referenced_binaries
    assert sorted(os.listdir(out)) == ["task_maps_0x00ff00ff.txt", "task_maps_0x00ff0100.txt",
                                       "task_maps_0xffff8000a1b2c3d4.txt", "tasks.txt"]
    assert sorted(os.listdir(tmp_path)) == ["elfs", "out"]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings[-1] == "elf not found: libfoo.so. did you mean: libfoo.so.1"
    assert any("not hexadecimal" in w for w in warnings)
    back = sorvil.parse_mmaps(directory=str(out), log=log)
    assert back.file_magic_map["libc.so.6"] == {"00ff00ff", "00ff0100"}


def test_malformed_input_raises_system_exit(tmp_path, caplog):
    tasks = tmp_path / "tasks.txt"
    tasks.write_text("magic|pid|sid|thr|name\nab|1.|0|1.|/bin/a|b\n")
    log = logging.getLogger("sorvil-test")
    with pytest.raises(SystemExit) as err:
        sorvil.read_tasks_file(str(tasks))
    assert err.value.code == 1
    assert isinstance(err.value, sorvil.DumpError)
    assert err.value.message == "invalid tasks line: ab|1.|0|1.|/bin/a|b"
    assert (err.value.filename, err.value.lineno) == (str(tasks), 2)
    (tmp_path / "out").mkdir()
    with pytest.raises(SystemExit):
        sorvil.process(str(tasks), str(tasks), str(tasks), [], str(tmp_path / "out"), log)
    assert caplog.records[-1].levelno == logging.ERROR
    assert caplog.records[-1].getMessage() == "invalid tasks line: ab|1.|0|1.|/bin/a|b"


def test_missing_dump_is_file_not_found(tmp_path):
    log = logging.getLogger("sorvil-test")
    (tmp_path / "out").mkdir()
    tasks = tmp_path / "tasks.txt"
    tasks.write_text("magic|pid|sid|thr|name\nab|1.|0|1.|/bin/a\n")
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    missing = str(tmp_path / "none.txt")
    for args in ((missing, str(empty), str(empty)), (str(tasks), missing, str(empty)), (str(tasks), str(empty), missing)):
        with pytest.raises(FileNotFoundError) as err:
            sorvil.process(*args, [], str(tmp_path / "out"), log)
        assert err.value.filename == missing and err.value.errno == 2
    with pytest.raises(FileNotFoundError):
        sorvil.read_tasks_file(missing)
    with pytest.raises(FileNotFoundError):
        sorvil.parse_pmap({}, missing)


def test_presence_check_and_perms_from_python(tmp_path):
    elfs = tmp_path / "elfs"
    elfs.mkdir()
    (elfs / "libfoo.so.1").write_bytes(b"")
    (elfs / "app").write_bytes(b"")
    (elfs / "libbar.so.symmap").write_bytes(b"")
    sorvil.check_elf_exists("/usr/lib/libfoo.so", [str(tmp_path / "none"), str(elfs)])
    sorvil.check_elf_exists("/usr/bin/app", [str(elfs)])
    sorvil.check_elf_exists("/usr/lib/libbar.so", [str(elfs)])
    assert list(sorvil.missing_elfs.items())[-2:] == [("libfoo.so", "libfoo.so.1"), ("libbar.so", None)]
    assert "app" not in sorvil.missing_elfs
    with pytest.raises(TypeError):
        sorvil.check_elf_exists("/x", str(elfs))
    assert [sorvil._get_prot_str(p) for p in ("7", "0", "6", "8", "0x5")] == ["rwxp ", "---p ", "-wxp ", "---p ",
                                                                              "r-xp "]


def test_argument_types_and_records():
    with pytest.raises(TypeError, match="'filename'"):
        sorvil.read_tasks_file(42)
    with pytest.raises(TypeError, match="'data'"):
        sorvil.parse_pmap([], "x")
    with pytest.raises(TypeError, match="'elf_dirs'"):
        sorvil.process("a", "b", "c", "d", "e", None)
    with pytest.raises(TypeError, match="'ranges'"):
        sorvil.is_address_in_address_ranges(3, [[1, 5]])
    assert sorvil.is_address_in_address_ranges(3, [(1, 5)])
    assert sorvil.merge_address_ranges([(48, 64), (16, 32), (32, 40)]) == [(16, 40), (48, 64)]
    big = 0xFFFF_FFFF_FFFF_F000
    assert sorvil.merge_address_ranges([(big, big + 0x2000)]) == [(big, big + 0x2000)]
    proc = sorvil.ProcData(7, 0x1f, "ab", "/bin/sh", "sh")
    data = {7: proc}
    assert sorvil.get_pid_address_ranges(8, data) == []
    assert sorvil.TaskEntry("a", 1, 2, 3, "n") == sorvil.TaskEntry(magic="a", pid=1, space_id=2, thr=3, name="n")
    assert sorvil.get_referenced_binaries(data) == set()


@pytest.fixture
def s3(tmp_path):
    with running_s3rver("target", "sorvil-py-s3-") as endpoint, aws_settings() as point_at:
        point_at(endpoint)
        yield "target"


def test_dumps_and_elf_directory_on_s3(s3, tmp_path, elf_dir):
    for name in DUMPS:
        drisket.copy_file(os.path.join(FIXTURES, name), f"s3://{s3}/dumps/{name}")
    for name in os.listdir(elf_dir):
        drisket.copy_file(str(elf_dir / name), f"s3://{s3}/elfs/{name}")
    out = tmp_path / "out"
    out.mkdir()
    res = sorvil.process(*(f"s3://{s3}/dumps/{n}" for n in DUMPS), [f"s3://{s3}/elfs/"], str(out),
                         logging.getLogger("sorvil-test"))
    assert res.file_magic_map["app"] == {"00ff00ff", "00ff0100"}
    for name in os.listdir(out):
        drisket.copy_file(str(out / name), f"s3://{s3}/maps/{name}")
    local = sorvil.parse_mmaps(str(out), None)
    remote = sorvil.parse_mmaps(f"s3://{s3}/maps/", None)
    assert remote == local
    assert local.file_magic_map["libfoo.so"] == {"00ff0100"}
