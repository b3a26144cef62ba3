"""The project scanner and batch driver from Python: the entry points the project-wide driver
uses, and the requests a scan of an S3 tree makes."""
import logging
import os
import re
import shutil
import tempfile
import time

import pytest

from pellam.service.vorrel import drisket as d
from pellam.service.vorrel import wendrel as w
from s3rver_helper import aws_settings, start_s3rver, stop_s3rver
from conftest import SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "tresk")
STANDIN = os.path.join(SOURCE_DIR, "tools", "tornel-standin")


def make_tree(root):
    """p1/rel1/cm: bare-metal Cortex-M with a TRACE32 bundle (traces t1, t2) and a CoreSight
    bundle (c1); p1/rel1/a64: task maps bundle and a bundle without traces."""
    arch = root / "p1" / "rel1" / "cm"
    (arch / "Bins").mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "cm.elf"), arch / "Bins" / "cm.elf")
    (arch / "config.ini").write_text("[trace]\nArchitecture = armcortexm\nBaremetal = true\n")
    for t in ("t1", "t2"):
        (arch / "Data" / "t32" / "traces" / t).mkdir(parents=True)
        shutil.copy(os.path.join(FIXTURES, "cm.ptrace"), arch / "Data" / "t32" / "traces" / t / "run.ad")
    cap = arch / "Data" / "cs" / "traces" / "c1" / "cap"
    cap.mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "cm.ptrace"), cap / "core0.ptrace")
    a64 = root / "p1" / "rel1" / "a64"
    (a64 / "Bins").mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "a64.elf"), a64 / "Bins" / "a64.elf")
    tasks = a64 / "Data" / "tm" / "tasks"
    tasks.mkdir(parents=True)
    (tasks / "tasks.txt").write_text("tasks\n")
    (tasks / "task_maps_0x1a.txt").write_text("h|h|h|h|h|h|h\n0|1|r-x|0|0|0|/proc/boot/a64.elf\n")
    (a64 / "Data" / "tm" / "traces" / "t1").mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "a64.ptrace"), a64 / "Data" / "tm" / "traces" / "t1" / "run.ad")
    (a64 / "Data" / "none" / "traces").mkdir(parents=True)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    make_tree(tmp_path / "root")
    return tmp_path / "root"


def test_scan_project_fills_the_callers_project_and_rows_share_it(tree, caplog):
    caplog.set_level(logging.DEBUG, logger="wendrel")
    project = w.Project(name="p1", path=str(tree / "p1") + "/", vers=[])
    rows = w.scan_project(show_all=False, project=project, log_level=logging.DEBUG)
    assert sorted(r.unique_identifier() for r in rows) == [
        "p1_rel1_a64_tm_t1/", "p1_rel1_cm_cs/", "p1_rel1_cm_t32_t1/", "p1_rel1_cm_t32_t2/"]
    assert all(r.project is project for r in rows)
    assert project.vers and project.vers[0].name == "rel1"
    assert f"discarding: {tree}/p1/rel1/a64/Data/none/. no traces" in caplog.messages
    # Cache mode: no traces selected, every bundle once without a trace.
    rows = w.scan_project(show_all=True, project=project, include_traces=[])
    assert sorted(r.unique_identifier() for r in rows) == [
        "p1_rel1_a64_none/", "p1_rel1_a64_tm/", "p1_rel1_cm_cs/", "p1_rel1_cm_t32/"]
    assert all(r.trace is None for r in rows)
    # Records compare by value.
    assert w.scan(str(tree), False) == w.scan(str(tree), False)
    assert w.Trace("t", "/t", ["/t/a.ad"]) == w.Trace(name="t", path="/t", files=["/t/a.ad"])


@pytest.mark.parametrize("call,word", [
    (lambda: w.Scanner(3), "root_dir"),
    (lambda: w.Scanner("/x").scan_versions(None), "directory"),
    (lambda: w.Scanner("/x").scan_projects(include_traces="/a/"), "include_traces"),
    (lambda: w.scan("/x", False, log_level="DEBUG"), "log_level"),
])
def test_argument_types_are_checked(call, word):
    with pytest.raises(TypeError, match=word):
        call()


def test_process_configurations_reports_failed_rows_and_runs_the_others(tree, tmp_path, capsys):
    rows = w.scan(str(tree), False)
    numbers = [i for i, r in enumerate(rows) if r.unique_identifier() in ("p1_rel1_cm_t32_t1/", "p1_rel1_a64_tm_t1/")]
    out = tmp_path / "out"
    failed = w.process_configurations(configs=rows, config_numbers=numbers, tornel=STANDIN, output=str(out),
                                      filter_functions=True, analyse=True, keep_temp=False, temp_dir=None,
                                      clean=False, recache=False)
    assert failed == []
    assert (out / "BRASK" / "p1_rel1_cm_t32_t1" / "trace32_full_run.csv").exists()
    assert (out / "YON" / "p1_rel1_a64_tm_t1" / "trace32_lite_run.csv").exists()
    assert not (out / "temp").exists()
    # A missing decoder fails the rows; each is reported, none ends the call.
    failed = w.process_configurations(configs=rows, config_numbers=numbers, tornel=str(tmp_path / "none"),
                                      output=str(tmp_path / "out2"), filter_functions=False, analyse=True,
                                      keep_temp=False, temp_dir=None, clean=False, recache=False)
    assert failed == numbers
    with pytest.raises(IndexError):
        w.process_configurations(configs=rows, config_numbers=[len(rows)], tornel=STANDIN, output=None,
                                 filter_functions=True, analyse=True, keep_temp=False, temp_dir=None, clean=False,
                                 recache=False)


def test_export_prints_and_writes(tree, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    rows = w.scan(str(tree), False)
    cs = next(r for r in rows if r.bundle.coresight)
    w.export_configuration(cs, STANDIN)
    printed = capsys.readouterr().out
    assert printed.startswith("exporting: p1_rel1_cm_cs_c1.yml\n{\n  \"tornel\": ")
    text = (tmp_path / "p1_rel1_cm_cs_c1.yml").read_text()
    assert "coresight_trace: true" in text and "baremetal_trace: true" in text
    with pytest.raises(ValueError, match="tornel path not set"):
        w.export_configurations(rows, [0], None)


def test_parse_args_reads_sys_argv_and_main_lists_exports_and_processes(tree, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.argv", ["wendrel", str(tree), "-l", "INFO", "--no-filter"])
    args = w.parse_args()
    assert (args.root, args.all, args.configs, args.log, args.filter, args.analyse) == (
        str(tree), False, None, "info", False, True)
    w.main(args)
    table = capsys.readouterr().out
    assert re.search(r"\bp1 +rel1 +cm +t32 +t1\b", table) and re.search(r"\bp1 +rel1 +cm +t32 +t2\b", table)
    rows = w.scan(str(tree), False)
    n = next(i for i, r in enumerate(rows) if r.unique_identifier() == "p1_rel1_cm_t32_t1/")
    monkeypatch.setattr("sys.argv", ["wendrel", str(tree), "-c", str(n), "--export", "-g", STANDIN])
    w.main(w.parse_args())
    assert capsys.readouterr().out.startswith("exporting: p1_rel1_cm_t32_t1.yml\n")
    assert (tmp_path / "p1_rel1_cm_t32_t1.yml").is_file()
    out = tmp_path / "out"
    monkeypatch.setattr("sys.argv", ["wendrel", str(tree), "-c", str(n), "-g", STANDIN, "-o", str(out)])
    w.main(w.parse_args())
    assert (out / "BRASK" / "p1_rel1_cm_t32_t1" / "trace32_full_run.csv").exists()
    # A row that fails ends main as the program ends: status 1.
    monkeypatch.setattr("sys.argv", ["wendrel", str(tree), "-c", str(n), "-g", str(tmp_path / "none"),
                                     "-o", str(tmp_path / "out2")])
    with pytest.raises(SystemExit) as e:
        w.main(w.parse_args())
    assert e.value.code == 1
    monkeypatch.setattr("sys.argv", ["wendrel", str(tree), "-c", "x"])
    with pytest.raises(SystemExit) as e:
        w.parse_args()
    assert e.value.code == 2 and "invalid int value: 'x'" in capsys.readouterr().err


class LoggingS3rver:
    """An s3rver whose request log is kept, to count the requests of a scan."""

    def __init__(self, bucket, tmp_path):
        self.data = tempfile.mkdtemp(prefix="wendrel-s3-")
        self.log_path = tmp_path / "s3rver.log"
        self.log = open(self.log_path, "w+")
        try:
            self.proc, self.endpoint = start_s3rver(self.data, bucket, output=self.log,
                                                    env={"NO_COLOR": "1", "FORCE_COLOR": "0"}, silent=False)
        except BaseException:
            # The caller gets no server to close: a server that cannot start leaves nothing.
            self.log.close()
            shutil.rmtree(self.data, ignore_errors=True)
            raise

    def lines(self):
        self.log.flush()
        return [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in self.log_path.read_text().splitlines()]

    def close(self):
        stop_s3rver(self.proc)
        self.log.close()
        shutil.rmtree(self.data, ignore_errors=True)


def test_s3_scan_lists_each_directory_once_and_matches_the_local_scan(tree, tmp_path):
    server = LoggingS3rver("wendrel-bucket", tmp_path)
    try:
        with aws_settings() as point_at:
            point_at(server.endpoint)
            d.Path.makedirs("s3://wendrel-bucket/root/")
            for dirpath, _, files in os.walk(tree):
                rel = os.path.relpath(dirpath, tree)
                prefix = "s3://wendrel-bucket/root/" + ("" if rel == "." else rel + "/")
                d.Path.makedirs(prefix)  # the local server lists nested prefixes only with markers
                for f in files:
                    d.copy_file(os.path.join(dirpath, f), prefix + f)
            time.sleep(1)  # the server logs the uploads after answering them
            start = len(server.lines())
            remote = w.scan("s3://wendrel-bucket/root/", False)
            time.sleep(1)
            requests = [line for line in server.lines()[start:] if re.match(r"info: \S+ \d{3} ", line)]
    finally:
        server.close()
    local = w.scan(str(tree), False)
    assert sorted(r.unique_identifier() + r.trace.name for r in remote) == \
        sorted(r.unique_identifier() + r.trace.name for r in local)
    listings = [line.split()[1] for line in requests if "list-type=2" in line]
    objects = [line.split()[1] for line in requests if "list-type=2" not in line]
    assert listings and len(listings) == len(set(listings)), "a directory was listed twice"
    # Object requests only read config.ini and test the files under Bins/: no existence
    # request where a listing already answered.
    assert objects and all(o.endswith("config.ini") or "/Bins/" in o for o in objects), objects
