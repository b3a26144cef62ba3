import json
import os
import pathlib

import pytest

from pellam.service.vorrel import quillet
from conftest import SOURCE_PATH

FIXTURES = os.path.join(str(SOURCE_PATH),
                        "tests", "fixtures", "quillet")


def fixture(name):
    return os.path.join(FIXTURES, name)


REPORT_ARGS = dict(entry_functions=["main", "SysTick_Handler", "update"], stack_budget=25000, whole_binary=True)


def test_module_returns_the_json_of_the_cpp_call():
    # report.json is the C++ report for these arguments (checked by the C++ suite).
    expected = pathlib.Path(fixture("m4/report.json")).read_text()
    from_files = quillet.analyze_from_files(fixture("m4/app.elf.asm"), "cortexm", fixture("m4/app.elf.callgraph.dot"),
                                            elf_path=fixture("m4/app.elf"), **REPORT_ARGS)
    from_elf = quillet.analyze_quillet(pathlib.Path(fixture("m4/app.elf")), **REPORT_ARGS)
    assert json.dumps(from_files, indent=2) + "\n" == expected
    assert json.dumps(from_elf, indent=2) + "\n" == expected
    assert isinstance(from_files["stack_analysis"]["SysTick_Handler"]["average_depth"], int)
    assert isinstance(from_files["stack_analysis"]["main"]["usage_pct"], float)


def test_shared_services_for_other_modules():
    assert (quillet.ARCH_AARCH64, quillet.ARCH_CORTEXM, quillet.ARCH_TRICORE) == ("aarch64", "cortexm", "tricore")
    assert quillet.SUPPORTED_ARCHS == frozenset({"aarch64", "cortexm", "tricore"})
    assert quillet.TIMING_ARCH_MAP == {"aarch64": "aarch64", "cortexm": "armv7e-m", "tricore": "tc3xx"}
    listing = "00008000 <f>:\n    8000:  push {r4, lr}\n    8002:  bl 0x8010\n00008010 <g>:\n    8010:  sub sp, #8\n"
    funcs = quillet.parse_functions_with_addrs(listing)
    assert funcs == {"f": [(0x8000, "push {r4, lr}"), (0x8002, "bl 0x8010")], "g": [(0x8010, "sub sp, #8")]}
    assert quillet.parse_functions_with_addrs(listing.splitlines(keepends=True)) == funcs
    names = quillet._addr_to_name_from_asm_lines(listing)
    assert names == {0x8000: "f", 0x8010: "g"}
    assert quillet.compute_frame_size([t for _, t in funcs["f"]], "cortexm") == 8
    assert quillet.extract_callees([t for _, t in funcs["f"]], "cortexm", names) == (["g"], [])
    r = quillet.compute_worst_case_depth("f", {"f": 8, "g": 8}, {"f": ["g"], "g": []})
    assert (r.worst_case_depth, r.worst_case_path, r.average_depth) == (16, ["f", "g"], 16)
    assert quillet._cycle_components("a", {"a": ["b"], "b": ["a"]}) == {"b": 0, "a": 0}
    # A plain dict and an ElfByteReader are both byte sources.
    pool = {0x20: 0x00, 0x21: 0xF0, 0x22: 0xFF, 0x23: 0xFF}
    assert quillet._read_word_le(pool, 0x20) == -4096
    reader = quillet.ElfByteReader(fixture("m0/app.elf"), pool)
    assert reader.has_sections and reader.get(0x20) is not None
    assert quillet.ElfByteReader("/nonexistent.elf", pool).get(0x21) == 0xF0


def test_a_depth_bound_comes_with_the_bytes_of_its_path():
    # Thirty functions calling each other: too many chains to search exactly.
    graph = {f"d{i}": [f"d{j}" for j in range(30) if j != i] for i in range(30)}
    graph["main"] = ["d0"]
    frames = {f"d{i}": 4 + i for i in range(30)}
    frames["main"] = 8
    bound = quillet.compute_worst_case_depth("main", frames, graph)
    assert isinstance(bound.worst_case_path_depth, int)
    assert bound.worst_case_path_depth <= bound.worst_case_depth
    assert bound.worst_case_path[0] == "main"
    exact = quillet.compute_worst_case_depth("f", {"f": 8, "g": 8}, {"f": ["g"], "g": []})
    assert exact.worst_case_path_depth is None


def test_errors_reach_python_as_its_own_exceptions(tmp_path):
    with pytest.raises(ValueError, match=r"^unsupported architecture: 'arm'  \(supported: aarch64, cortexm, tricore\)$"):
        quillet.analyze_quillet(fixture("m4/app.elf"), architecture="arm")
    with pytest.raises(ValueError, match=r"^unsupported architecture: None  "):
        quillet.analyze_from_files(fixture("m4/app.elf.asm"), None)
    with pytest.raises(FileNotFoundError):
        quillet.analyze_from_files(str(tmp_path / "missing.asm"), "cortexm")
    with pytest.raises(FileNotFoundError):
        quillet.analyze_quillet(str(tmp_path / "missing.elf"))
    with pytest.raises(ValueError, match="stack_budget"):
        quillet.analyze_quillet(fixture("m4/app.elf"), stack_budget=0)
    bad = tmp_path / "bad.asm"
    bad.write_bytes(b"00008000 <f\xff>:\n")
    with pytest.raises(UnicodeDecodeError):
        quillet.analyze_from_files(str(bad), "cortexm")
    from pellam.service.vorrel.vorrel import VorrelException
    with pytest.raises(VorrelException):
        quillet.analyze_quillet(fixture("m4/app.elf"), architecture="aarch64")


def test_importing_the_module_does_not_load_the_core():
    import subprocess
    import sys
    code = ("from pellam.service.vorrel import quillet\n"
            "quillet.analyze_from_files(%r, 'cortexm')\n"
            "print('libpellam_vorrel' in open('/proc/self/maps').read())\n" % fixture("m4/app.elf.asm"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "False"
