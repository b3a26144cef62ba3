"""The typed stubs as a user's type checker meets them: mypy finds them through py.typed, they
check clean themselves, and a script using the package checks clean against them."""
import os
import pathlib
import subprocess
import sys

from pellam.service.vorrel import vorrel

PACKAGE_DIR = pathlib.Path(vorrel.__file__).parent
PYTHON_DIR = PACKAGE_DIR.parents[2]

USER_SCRIPT = '''
import logging
from pathlib import Path

from pellam.service.vorrel import garvul, tresk, vorrel

vorrel.process(Path("app.elf"), out_sym_map_file=Path("out/app.symmap.csv"), log=logging.getLogger("x"))
vorrel.process("app.elf", use_angr=None, scope_functions=["main"], indirect_jumps_timeout=5)
analyser = vorrel.ElfAnalyser("app.elf", filter_functions=True)
analyser.cleanup()
run = tresk.TraceDataProcessor("trace.yaml", "run1.ptrace", "lite", "full", None, False, 1, out_elfs=True)
run.process()
run.cleanup()
config: tresk.Config = run._config
dirs: list[str] = config.proc_map.elf_dirs
for section in garvul.get_sections("app.elf"):
    size: int = section.size + len(section.data)
'''

WRONG_SCRIPT = '''
from pellam.service.vorrel import vorrel
vorrel.process(3)
'''


def mypy(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", os.devnull, "--no-error-summary",
                           "--python-executable", sys.executable, *args],
                          capture_output=True, text=True, cwd=tmp_path, env=env)


def test_the_package_is_marked_as_typed():
    assert (PACKAGE_DIR / "py.typed").is_file()
    assert sorted(p.stem for p in PACKAGE_DIR.glob("*.pyi")) == sorted(p.name.split(".")[0]
                                                                        for p in PACKAGE_DIR.glob("*.so"))


def test_the_stubs_check_clean(tmp_path):
    r = mypy(tmp_path, *sorted(str(p) for p in PACKAGE_DIR.glob("*.pyi")))
    assert r.stdout == "" and r.returncode == 0, r.stdout


def test_a_user_script_checks_clean_and_a_wrong_call_is_caught(tmp_path):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    r = mypy(tmp_path, "user.py")
    assert r.stdout == "" and r.returncode == 0, r.stdout
    (tmp_path / "wrong.py").write_text(WRONG_SCRIPT)
    r = mypy(tmp_path, "wrong.py")
    assert r.returncode == 1 and 'Argument 1 to "process" has incompatible type "int"' in r.stdout
