"""Every extension module as a Python user meets it: signatures that help() and inspect read,
a summary line on every public callable, errors raised as Python's own types, and Ctrl-C that
stops a long call."""
import enum
import importlib
import inspect
import logging
import os
import pathlib
import re
import signal
import threading
import time

import pytest

from pellam.service.vorrel import vorrel
from conftest import SOURCE_PATH

PACKAGE_DIR = pathlib.Path(vorrel.__file__).parent
SOURCE = SOURCE_PATH
MODULES = sorted(p.name.split(".")[0] for p in PACKAGE_DIR.glob("*.so"))


def module(name):
    return importlib.import_module("pellam.service.vorrel." + name)


def public_callables(mod):
    """(dotted name, callable, the object inspect reads) for the module's own functions,
    classes and methods."""
    for name, obj in vars(mod).items():
        if name.startswith("_") or not callable(obj):
            continue
        if isinstance(obj, type):
            if obj.__module__ != mod.__name__ or issubclass(obj, (enum.Enum, BaseException)):
                continue
            yield name, obj, obj
            for attr, member in vars(obj).items():
                if attr.startswith("_") and attr != "__init__":
                    continue
                if isinstance(member, staticmethod):
                    member = member.__func__
                elif type(member).__name__ == "instancemethod":
                    member = member.__func__
                elif not (inspect.isbuiltin(member) or inspect.isfunction(member)):
                    continue
                yield f"{name}.{attr}", member, member
        elif inspect.isbuiltin(obj) or inspect.isfunction(obj):
            yield name, obj, obj


def first_doc_line(obj):
    lines = (obj.__doc__ or "").strip().splitlines()
    return lines[0] if lines else ""


def test_the_package_holds_every_module():
    assert {"vorrel", "trevand", "nuvret", "drisket", "moskin"} <= set(MODULES)


def undocumented(mod):
    names = []
    for dotted, obj, _ in public_callables(mod):
        short = dotted.rsplit(".", 1)[-1]
        if dotted.endswith("__init__"):
            continue  # the class's own summary covers construction
        line = first_doc_line(obj)
        if not line or line.startswith(short + "(") or line.startswith("Overloaded function"):
            names.append(dotted)
    return names


@pytest.mark.parametrize("name", MODULES)
def test_every_public_callable_shows_its_signature(name):
    missing = []
    for dotted, obj, target in public_callables(module(name)):
        if isinstance(obj, type) or "Overloaded function" in (obj.__doc__ or ""):
            continue  # overloads have no single signature; pybind11 lists each one
        try:
            inspect.signature(target)
        except (ValueError, TypeError):
            missing.append(dotted)
    assert missing == []


@pytest.mark.parametrize("name", MODULES)
def test_every_public_callable_has_a_summary_line(name):
    assert undocumented(module(name)) == []


FIXTURES = SOURCE / "tests" / "fixtures"
THUMB_ELF = FIXTURES / "trevand" / "thumb.elf"
DWARF_ELF = FIXTURES / "moskin" / "altmain.elf"


@pytest.mark.parametrize("call", [
    lambda p: module("frostel").is_elf(p(THUMB_ELF)),
    lambda p: [(e.address, e.line_number) for e in module("ambrel").DWARFReader(p(DWARF_ELF)).get_line_entries()],
    lambda p: module("ambrel").DWARFReader.has_dwarf_info(p(DWARF_ELF)),
    lambda p: module("zelvic").read_elf_sections(p(THUMB_ELF)),
    lambda p: module("drisket").read_bytes(p(THUMB_ELF)),
    lambda p: module("drisket").Path.is_file(p(THUMB_ELF)),
    lambda p: module("wendrel").get_file_size(p(THUMB_ELF)),
    lambda p: module("vorrel").is_cuda_fatbin(p(THUMB_ELF)),
    lambda p: module("heap").scan_heap(p(THUMB_ELF)),
    lambda p: module("ostrell").ostrell(p(THUMB_ELF)),
    lambda p: module("quillet").analyze_quillet(p(THUMB_ELF)),
    lambda p: [(t.pid, t.name) for t in module("sorvil").read_tasks_file(p(FIXTURES / "sorvil" / "target_qnx_tasks.txt"))],
], ids=["frostel.is_elf", "ambrel.DWARFReader", "ambrel.has_dwarf_info", "zelvic.read_elf_sections",
        "drisket.read_bytes", "drisket.Path.is_file", "wendrel.get_file_size", "vorrel.is_cuda_fatbin",
        "heap.scan_heap", "ostrell.ostrell", "quillet.analyze_quillet", "sorvil.read_tasks_file"])
def test_path_arguments_take_pathlib_paths_alike(call):
    expected = call(str)
    assert expected  # a call that finds nothing would hide a path read wrongly
    assert call(pathlib.Path) == expected


def test_outputs_may_be_named_by_pathlib_paths(tmp_path):
    drisket = module("drisket")
    with drisket.open_output(tmp_path / "out.bin") as out:
        out.write(b"written")
    assert (tmp_path / "out.bin").read_bytes() == b"written"
    module("sorvil").dump_tasks_file({}, tmp_path / "tasks.txt")
    assert (tmp_path / "tasks.txt").is_file()


@pytest.mark.parametrize("call", [
    lambda: module("frostel").is_elf(3),
    lambda: module("drisket").read_bytes(3),
    lambda: module("sorvil").read_tasks_file(b"tasks.txt"),
    lambda: module("zelvic").read_elf_sections(None),
])
def test_path_arguments_still_refuse_other_types(call):
    with pytest.raises(TypeError):
        call()


def test_signatures_name_keywords_and_defaults():
    from pellam.service.vorrel import moskin, trevand
    params = inspect.signature(trevand.df_to_cfg_text).parameters
    assert list(params) == ["work", "functions", "arch"]
    assert params["functions"].default is None
    assert params["arch"].default == "cortexm"
    assert list(inspect.signature(moskin.resolve_address).parameters) == ["elf_path", "address"]
    # Methods read through an instance drop self, as Python methods do.
    resolver_init = inspect.signature(vars(vorrel.VorrelUtils)["validate_file_path"].__func__)
    assert list(resolver_init.parameters) == ["file_path"]
    assert resolver_init.parameters["file_path"].default == ""


def test_typed_stubs_lie_beside_the_modules_and_name_the_keywords():
    assert [name for name in MODULES if not (PACKAGE_DIR / f"{name}.pyi").is_file()] == []
    text = (PACKAGE_DIR / "vorrel.pyi").read_text()
    match = re.search(r"^def process\((.*?)\)", text, re.S | re.M)
    assert match, "no process() in the stub"
    stub_params = re.findall(r"(\w+)\s*(?::|=|,|$)", match.group(1))
    assert [p for p in inspect.signature(vorrel.process).parameters if p not in stub_params] == []


@pytest.mark.parametrize("call,error", [
    # the shared ELF reader's failure, in a module that reads ELF files itself
    (lambda d: module("utility").ElfFile(str(d / "not.elf")), ValueError),
    # the module's own error type, registered once through the kit
    (lambda d: module("nuvret").function_blocks_to_cfg(str(d / "missing.csv"), "", "cortexm"), FileNotFoundError),
    (lambda d: module("nuvret").fix_block_data(None, 3), TypeError),
])
def test_module_errors_reach_python_as_builtin_types(tmp_path, call, error):
    (tmp_path / "not.elf").write_bytes(b"\x7fELF" + b"\0" * 8)
    with pytest.raises(error):
        call(tmp_path)


def test_ctrl_c_stops_a_long_call_and_leaves_no_output(tmp_path):
    # A thread sends SIGINT once the listing is being written; the log handler slows the run
    # so that it is still going when the signal arrives, wherever the records come from.
    elf = SOURCE / "tests" / "fixtures" / "trevand" / "thumb.elf"
    out = tmp_path / "out"
    out.mkdir()
    sent = threading.Event()
    done = threading.Event()

    def watch():
        while not done.is_set():
            if any(p.name.endswith(".part") for p in out.iterdir()):
                sent.set()
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.001)

    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(0.002)

    logger = logging.getLogger("vorrel.interrupt-test")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(Slow())
    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            vorrel.process(elf, out_asm_file=out / "t.asm", blocks_file_path=out / "t.csv", log=logger)
    finally:
        done.set()
        watcher.join()
    assert sent.is_set()
    assert list(out.iterdir()) == []
    assert time.monotonic() - start < 30


@pytest.mark.parametrize("tool,blocks,functions", [
    ("trevand", SOURCE / "tests" / "fixtures" / "trevand" / "thumb.blocks.csv", ""),
    ("nuvret", SOURCE / "tests" / "fixtures" / "nuvret" / "cortexm_blocks.csv", ""),
])
def test_block_tools_take_the_cores_architecture_names(tool, blocks, functions):
    build = module(tool).function_blocks_to_cfg

    def shown(result):
        return result if isinstance(result, str) else {k: v.to_json() for k, v in result.items()}

    expected = shown(build(str(blocks), functions, "cortexm"))
    assert expected
    for name in ("armcortexm", vorrel.Architecture.ARM_CORTEXM):
        assert shown(build(str(blocks), functions, name)) == expected
