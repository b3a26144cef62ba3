import json
import os

import pytest

from pellam.service.vorrel import kelbrin
from conftest import SOURCE_PATH

SRC = str(SOURCE_PATH)
AARCH64 = os.path.join(SRC, "tests/fixtures/kelbrin/aarch64")


def test_process_writes_deps_info(tmp_path):
    out = tmp_path / "deps-info.json"
    kelbrin.process(AARCH64, str(out), "")
    deps = json.loads(out.read_text())
    assert list(deps) == sorted(deps)
    assert deps["app"]["deep_fn"] == "libcyc2.so"
    assert deps["libb.so"] == {"b_helper": "libb.so"}
    assert not (tmp_path / "pregenerated").exists()


def test_steps_and_records():
    info = kelbrin.get_elf_files(AARCH64)
    assert isinstance(info, kelbrin.ElfsInfo)
    assert [e.artifact for e in info.elfs][:2] == ["app", "liba.so"]
    assert kelbrin.get_artifact(info.artifact_by_link, "libb.so") == "libb.so"
    assert kelbrin.get_artifact(info.artifact_by_link, "libc.so.6") is None
    records = kelbrin.process_elfs(info)
    srds = {r.name: r for r in records if r.name != "obj.o"}
    app = srds["app"]
    assert app.needed_libs == ["liba.so", "libb.so", "libcyc1.so"]
    assert app.imports["a_fn"] == ""
    assert kelbrin.get_needed_libs(app, srds, include_indirect=0) == ["app", "liba.so", "libb.so", "libcyc1.so"]
    kelbrin.update_needed_libs(srds)
    kelbrin.resolve_imports(srds)
    assert app.needed_libs == ["app", "liba.so", "libb.so", "libcyc1.so", "libbase.so", "libcyc2.so"]
    assert app.imports["a_fn"] == "liba.so"
    assert "b_helper" in [s.symbol.name for s in srds["libb.so"].plt_stubs]
    assert kelbrin.ElfFileInfo("a", "/x") == kelbrin.ElfFileInfo(artifact="a", path="/x")
    again = kelbrin.process_file(kelbrin.ElfFileInfo("libb.so", os.path.join(AARCH64, "libb.so")),
                                 info.artifact_by_link)
    assert again == kelbrin.process_elfs(info)[2] and again != srds["libb.so"]


def test_print_srd(capsys):
    rec = kelbrin.KelbrinData("app", "/p/app", {"main"}, {"foo": "libbar.so", "baz": ""}, ["app"], [])
    kelbrin.print_srd(rec)
    assert capsys.readouterr().out == ("\n=== app\n- needed: 1\n  app\n- exports: 1\n  main\n"
                                       "- imports: 2. resolved: 1\n  baz [unresolved]\n  foo [libbar.so]\n")


def test_argument_types(tmp_path):
    with pytest.raises(TypeError, match="out_file"):
        kelbrin.process(AARCH64, None, "")
    with pytest.raises(TypeError, match="pregenerated"):
        kelbrin.process(AARCH64, "", b"x")
    with pytest.raises(TypeError, match="srds"):
        kelbrin.output_results([], str(tmp_path / "x.json"))
    with pytest.raises(TypeError, match="artifact_by_link"):
        kelbrin.get_artifact(None, "x")
    bad = tmp_path / "v.json"
    bad.write_text('{"artifacts": [{"name": "a"}]}')
    with pytest.raises(ValueError, match="url"):
        kelbrin.get_elfs_from_version_config(str(bad))


def test_run_help(capsys):
    assert kelbrin.run(["--help"]) == 0
    assert kelbrin.PROGRAM_NAME == "kelbrin"
