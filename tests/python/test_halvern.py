"""The data provider's Python module: records, path rules, argument types, and a cache run whose
workers are this interpreter."""
import os
import shutil

import pytest

from pellam.service.vorrel import halvern
from conftest import SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)


def test_path_rules_and_argument_types():
    pd = halvern.CacheDataProcessor("/data/projects/alpha/7.1/A57/Bins///", True, 4, [])._to_project_details()
    assert (pd.root, pd.project, pd.version, pd.architecture) == ("/data/projects", "alpha", "7.1", "A57")
    with pytest.raises(ValueError, match="Expected last directory to be 'Bins'."):
        halvern.CacheDataProcessor("/a/b/c/d/bins", False, 1, [])._to_project_details()
    with pytest.raises(TypeError, match="project"):
        halvern.CacheDataProcessor(3, False, 1, [])
    with pytest.raises(TypeError, match="jobs"):
        halvern.CacheDataProcessor("/a/Bins", False, "2", [])
    with pytest.raises(TypeError, match="include_elfs"):
        halvern.CacheDataProcessor("/a/Bins", False, 1, "a,b")
    with pytest.raises(ValueError, match="Tool tornel is not a file: /nonexistent."):
        halvern.Tools("/nonexistent", None, "python3").do_sanity_check()
    assert "%(funcName)s:%(lineno)d  | %(message)s" in halvern.LOG_FORMAT


def test_cache_run_with_interpreter_workers(tmp_path, monkeypatch):
    arch = tmp_path / "root" / "proj" / "v1" / "cm"
    (arch / "Bins" / ".cache").mkdir(parents=True)
    (arch / "Data" / "b0").mkdir(parents=True)
    (arch / "config.ini").write_text("[trace]\nArchitecture = armcortexm\nBaremetal = yes\n")
    for name in ("a.elf", "b.elf"):
        shutil.copy(os.path.join(SOURCE_DIR, "tests", "fixtures", "tresk", "cm.elf"), arch / "Bins" / name)
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    assert halvern.run(["-j", "2", "cache", str(arch / "Bins")]) == 0
    assert any(f.endswith(".sym") for f in os.listdir(arch / "Bins" / ".cache" / "vorrel"))
    assert halvern.run(["cache", "--status", str(arch / "Bins")]) == 0
    assert (arch / "Bins" / "status.csv").read_text().startswith("elf,cfg,sym,var\n")
