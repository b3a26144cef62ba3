import os
import subprocess

import pytest

from pellam.service.vorrel import moskin
from conftest import BUILD_PATH, SOURCE_PATH

SRC = str(SOURCE_PATH)
CORTEXM = os.path.join(SRC, "tests", "fixtures", "cortexm", "app.elf")
UTIL_O = os.path.join(SRC, "tests", "fixtures", "cortexm", "util.o")


@pytest.fixture
def resolver(tmp_path):
    return moskin.DWARFResolver(elffile=CORTEXM, arch="armcortexm", cache_dir=str(tmp_path))


def test_module_constants():
    assert moskin.PROGRAM_NAME == "moskin"
    assert moskin._SUBPROGRAM_MAP_FORMAT == 1
    assert moskin.__doc__ == "DWARF ELF Source Location Resolver"


def test_resolve_answers_a_quadruple(resolver):
    loc = resolver.resolve(0x8000164)
    assert loc == ("util.c", 0x8000164, 19, 32)
    assert resolver.resolve_address(0x8000164) == loc
    assert resolver.resolve(0x1234) is None


def test_lookups_reject_other_types(resolver):
    with pytest.raises(TypeError):
        resolver.resolve("0x8000164")
    with pytest.raises(TypeError):
        resolver.resolve_address(1.5)


def test_constructor_arguments(tmp_path):
    with pytest.raises(TypeError):
        moskin.DWARFResolver(CORTEXM)
    with pytest.raises(TypeError):
        moskin.DWARFResolver(CORTEXM, 7)
    with pytest.raises(TypeError):
        moskin.DWARFResolver(CORTEXM, "armcortexm", scope_ranges=((1, 2),))
    r = moskin.DWARFResolver(CORTEXM, "armcortexm", scope_ranges=[(0x300, 0x400), (0x100, 0x200)],
                             cache_dir=str(tmp_path))
    # No unit declares these spans, so the scope is abandoned after the build.
    assert r.scope_ranges == []
    assert r.arch == "armcortexm"
    assert r.prefix_local is False
    assert moskin.DWARFResolver(os.path.join(str(tmp_path), "none"), "x86").resolve(0) is None


def test_scope_is_kept_sorted_when_it_holds(tmp_path):
    r = moskin.DWARFResolver(CORTEXM, "armcortexm", scope_ranges=[(0x8000170, 0x800017c), (0x8000164, 0x8000170)],
                             cache_dir=str(tmp_path))
    assert r.scope_ranges == [(0x8000164, 0x8000170), (0x8000170, 0x800017c)]
    assert r.resolve(0x8000164) == ("util.c", 0x8000164, 19, 32)
    assert r.resolve(0x80000a4) is None  # sum_samples, outside the scope


def test_variant_names(tmp_path):
    r = moskin.DWARFResolver(CORTEXM, "armcortexm", skip_optimization_variants=False, cache_dir=str(tmp_path))
    assert r.should_skip_symbol_name("foo.constprop.0") is False
    assert moskin.DWARFResolver.optimization_base("foo.isra.0.part.1") == "foo.isra.0"


def test_relocatable_object_with_section_bases(tmp_path):
    r = moskin.DWARFResolver(UTIL_O, "armcortexm", section_bases={".text": 0x1000}, cache_dir=str(tmp_path))
    # Rows 14, 15 and 15 share 0xc; the last answers, as with addr2line.
    assert r.resolve(0x100c)[0:3] == ("util.c", 0x100c, 15)
    assert r.map_elf_to_dwarf(0x100c) == 0x100c


def test_second_run_reads_the_cache(tmp_path):
    first = moskin.DWARFResolver(CORTEXM, "armcortexm", cache_dir=str(tmp_path))
    second = moskin.DWARFResolver(CORTEXM, "armcortexm", cache_dir=str(tmp_path))
    assert not first._subprogram_map_cached
    assert second._subprogram_map_cached
    assert second._dwarf_addresses == first._dwarf_addresses


def test_checker_through_run(capfd):
    for argv in (["moskin"], []):
        assert moskin.run(argv) == 1
        assert capfd.readouterr().out == "usage: moskin [-h] path [address]\n"


def test_checker_refuses_an_s3_uri_before_any_transfer():
    # No download and no credential chain: the checker reads local files only, as vorrel -e.
    for argv in (["s3://bucket/app.elf", "0x8000"], ["s3://bucket/app.elf"]):
        done = subprocess.run([str(BUILD_PATH / "bin" / "moskin"), *argv], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, AWS_ENDPOINT_URL="http://127.0.0.1:9"))
        assert done.returncode == 1, done.stderr
        assert done.stdout == ""
        assert done.stderr.endswith("| E | s3://bucket/app.elf: local files only (download it first)\n"), done.stderr
