"""The trace-data processor with its trace and ELFs in S3 and its tables written to S3."""
import os
import shutil
import subprocess

import pytest

from pellam.service.vorrel import drisket as d
from s3rver_helper import aws_settings, running_s3rver
from conftest import BUILD_PATH, SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
BUILD = str(BUILD_PATH)
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "tresk")
STANDIN = os.path.join(SOURCE_DIR, "tools", "tornel-standin")


@pytest.fixture
def s3():
    with running_s3rver("tracebucket", "tresk-s3-") as endpoint, aws_settings() as point_at:
        point_at(endpoint)
        yield


def fetch(key, tmp_path):
    out = tmp_path / key.replace("/", "_")
    out.mkdir()
    with open(d.download_file_s3(d.S3File("tracebucket", key), str(out)).path, "rb") as f:
        return f.read()


def test_s3_inputs_and_outputs_match_a_local_run(s3, tmp_path, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    d.copy_file(os.path.join(FIXTURES, "cm.elf"), "s3://tracebucket/proj/elfs/cm.elf")
    d.copy_file(os.path.join(FIXTURES, "cm.ptrace"), "s3://tracebucket/proj/run1.ptrace")
    cfg = tmp_path / "t.yaml"
    cfg.write_text(f"root_dir: s3://tracebucket/proj\ntornel: {STANDIN}\nbaremetal_trace: true\n"
                   "proc_map:\n  elf_dirs: [elfs/]\n")
    tresk = os.path.join(BUILD, "bin", "tresk")
    r = subprocess.run([tresk, "-f", str(cfg), "-x", "run1.ptrace", "--out-lite", "s3://tracebucket/out/lite/",
                        "--out-full", "s3://tracebucket/out/full/"], capture_output=True, text=True,
                       env=os.environ.copy())
    assert r.returncode == 0, r.stderr
    local = tmp_path / "local"
    (local / "elfs").mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "cm.elf"), local / "elfs")
    shutil.copy(os.path.join(FIXTURES, "cm.ptrace"), local / "run1.ptrace")
    cfg2 = tmp_path / "l.yaml"
    cfg2.write_text(f"root_dir: {local}\ntornel: {STANDIN}\nbaremetal_trace: true\nproc_map:\n  elf_dirs: [elfs]\n")
    r = subprocess.run([tresk, "-f", str(cfg2), "-x", "run1.ptrace", "--out-lite", str(tmp_path / "ol"),
                        "--out-full", str(tmp_path / "of")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert fetch("out/lite/trace32_lite_run1.csv", tmp_path) == (tmp_path / "ol" / "trace32_lite_run1.csv").read_bytes()
    assert fetch("out/full/trace32_full_run1.csv", tmp_path) == (tmp_path / "of" / "trace32_full_run1.csv").read_bytes()
    assert fetch("out/full/symbols/cm.elf.symmap.csv", tmp_path)
