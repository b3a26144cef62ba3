"""The typed stubs as a user's type checker meets them: mypy finds them through py.typed, they
check clean themselves, and a script using the package checks clean against them."""
import os
import pathlib
import subprocess
import sys

from pellam.service.vorrel import vorrel

PACKAGE_DIR = pathlib.Path(vorrel.__file__).parent
PYTHON_DIR = PACKAGE_DIR.parents[2]

# A user's script: the main entry of every deliverable, used the way its results are typed.
# Each line marked "# typo: NAME" names something the checker must know: the test misspells
# NAME there in a copy, and the copy must fail on exactly those lines.
USER_SCRIPT = '''
import argparse
import logging
from pathlib import Path

from pellam.service.vorrel import (ambrel, corlath, drisket, esgrin, fennick, frostel, garvul, halvern, heap,
                                   kelbrin, moskin, nuvret, orbeck, ostrell, pettrice, ploven, quillet, rudvin,
                                   sorvil, tolvary, trevand, tresk, ulvane, utility, vorrel, wendrel, zelvic)


def analyse(elf: str) -> int:
    try:
        vorrel.process(Path(elf), out_sym_map_file=Path("out/app.symmap.csv"), log=logging.getLogger("x"))
        vorrel.process(elf, use_angr=None, scope_functions=["main"], indirect_jumps_timeout=5)
    except vorrel.VorrelException as e:
        code: vorrel.VorrelError = e.error_code  # typo: error_code
        return int(code) + len(e.message)  # typo: message
    analyser = vorrel.ElfAnalyser(elf, filter_functions=True)
    model = analyser.get_elf_data()
    for function in model.get_functions():  # typo: get_functions
        block = model.get_block(function.symbol.addr)
        if block is not None:
            print(block.end_addr - block.start_addr)  # typo: end_addr
        segment = vorrel.Segment(list(function.blocks.values()), vorrel.Architecture.ARM_CORTEXM)
        if segment.is_valid():  # typo: is_valid
            print(segment.serialize()["blocks"])
    found = model.get_function_from_address(0x8000)
    print(found.symbol.name if found else None)
    vorrel.check_block_overlaps([(1, 2)])  # typo: check_block_overlaps
    analyser.cleanup()
    return 0


with drisket.open_output("s3://bucket/key") as out:
    out.write(b"data")  # typo: write
local = drisket.to_file("app.elf")
if isinstance(local, drisket.LocalFile):
    print(local.path)  # typo: path
print(drisket.Path.join("s3://bucket", "a", "b"), drisket.sync_s3_to_local("s3://b/p/", "/tmp/x"))

run = tresk.TraceDataProcessor("trace.yaml", "run1.ptrace", "lite", "full", None, False, 1, out_elfs=True)
run.process()  # typo: process
config: tresk.Config = run._config
dirs: list[str] = config.proc_map.elf_dirs
for section in garvul.get_sections("app.elf"):
    size: int = section.size + len(section.data)  # typo: size
rows = wendrel.scan("/projects", False)
args: argparse.Namespace = wendrel.parse_args()
wendrel.main(args)  # typo: main
halvern.run(["process", "/projects"])  # typo: run
print(ulvane.run(["slice", "-e", "app.elf"]))  # typo: run
validator = corlath.TraceDataValidator(file="t.csv", elfs={"a.elf": False}, run_execution_validator=True,
                                       arch="EM_AARCH64")
contexts: dict[str, list[corlath.TraceDataValidator.ContextData]] = {}
validator.update_contexts({"r.path_ids": "p_0"}, contexts)  # typo: update_contexts
replay = corlath.ExecutionValidator("a.elf", False, "EM_AARCH64")
print(replay.validate_addr(0x400000))  # typo: validate_addr
resolver = moskin.DWARFResolver("app.elf", "armcortexm")
location = resolver.resolve(0x8000)  # typo: resolve
if location is not None:
    print(location[0] + ":" + str(location[2]))
reader = ambrel.DWARFReader("app.elf")
print([e.line_number for e in reader.get_line_entries()])  # typo: line_number
content = esgrin.process("app.map")
if content is not None:
    print(content.img_items)  # typo: img_items
print(fennick.RelocationIndex.empty().is_empty())  # typo: is_empty
print(frostel.find_elf_files("/libs"))  # typo: find_elf_files
report = heap.scan_heap("app.elf")
print(report.per_function)  # typo: per_function
print([d.name for d in kelbrin.process_elfs(kelbrin.get_elf_files("/libs"))])  # typo: name
print(nuvret.find_noreturn_functions({}))  # typo: find_noreturn_functions
print(orbeck.INSTRUCTIONS)  # typo: INSTRUCTIONS
print(ostrell.ostrell("app.elf", top_n=5)["rom"])  # typo: ostrell
print(pettrice.CudaAnalyser("app.elf", "app.symmap.csv").find_cubins())  # typo: find_cubins
ploven.Ploven().set_logger()  # typo: set_logger
result = quillet.compute_worst_case_depth("main", {}, {})
print(result.worst_case_depth)  # typo: worst_case_depth
print(quillet.analyze_quillet("app.elf")["results"])
print(rudvin.get_dyn_elf_symbols)  # typo: get_dyn_elf_symbols
print(sorvil.TaskEntry)  # typo: TaskEntry
handler = tolvary.create_instruction_handler("aarch64")
print(handler.get_instruction_type("ret"))  # typo: get_instruction_type
print(trevand.function_blocks_to_cfg("app.blocks.csv", ["main"], "aarch64").upper())  # typo: upper
print(utility.ElfFile("app.elf").machine)  # typo: machine
print(zelvic.generate_with_map_file("app.elf", "app.map", "out.elf"))  # typo: generate_with_map_file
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
    r = mypy(tmp_path, "--strict", *sorted(str(p) for p in PACKAGE_DIR.glob("*.pyi")))
    assert r.stdout == "" and r.returncode == 0, r.stdout


def misspelt(script):
    """The script with each marked name misspelt on its line, and the numbers of those lines."""
    lines, marked = script.split("\n"), []
    for i, line in enumerate(lines):
        code, sep, name = line.partition("  # typo: ")
        if sep:
            assert "." + name in code, line
            lines[i] = code.replace("." + name, "." + name + "x", 1)
            marked.append(i + 1)
    return "\n".join(lines), marked


def test_a_user_script_checks_strictly_and_each_typo_is_caught(tmp_path):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    r = mypy(tmp_path, "--strict", "user.py")
    assert r.stdout == "" and r.returncode == 0, r.stdout
    wrong, marked = misspelt(USER_SCRIPT)
    (tmp_path / "wrong.py").write_text(wrong + "\nvorrel.process(3)\n")
    r = mypy(tmp_path, "--strict", "wrong.py")
    failed = sorted({int(line.split(":")[1]) for line in r.stdout.splitlines() if ": error:" in line})
    assert failed == marked + [len(wrong.split("\n")) + 1], r.stdout
    assert 'Argument 1 to "process" has incompatible type "int"' in r.stdout
    assert '"OutputStream" has no attribute "writex"' in r.stdout
    assert '"VorrelException" has no attribute "error_codex"' in r.stdout


def test_the_stubs_agree_with_the_modules(tmp_path):
    """mypy's stubtest: every name, class and signature of the stubs is the module's own. pybind11
    classes have their own metaclass and marker attributes, which no stub states."""
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), MYPYPATH=str(PYTHON_DIR))
    modules = sorted("pellam.service.vorrel." + p.stem for p in PACKAGE_DIR.glob("*.pyi"))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull, *modules],
                       capture_output=True, text=True, cwd=tmp_path, env=env)
    errors = [line for line in r.stdout.splitlines() if line.startswith("error: ")
              and not line.endswith("is inconsistent, metaclass differs") and "__pybind11_module_local" not in line]
    assert errors == [], r.stdout
