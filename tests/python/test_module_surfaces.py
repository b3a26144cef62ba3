"""What the trace, validator, front-end and symbol-tool modules offer a library caller: the
names with their parameters and defaults, one table per module, and for every class a call
that does real work on a fixture."""
import csv
import inspect
import json
import logging
import os
import shutil
import subprocess
import sys

import pytest

from pellam.service.vorrel import corlath, esgrin, garvul, halvern, tresk, ulvane, vorrel, zelvic

SOURCE_DIR = os.environ.get("PELLAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")
STANDIN = os.path.join(SOURCE_DIR, "tools", "tornel-standin")
REQUIRED = inspect.Parameter.empty

# name -> [(parameter, default)], REQUIRED for none; a default that is not a plain literal
# (a list) shows as "..." and is left out of the comparison.
SURFACES = {
    tresk: {
        "process": [("config_path", REQUIRED), ("trace_file", REQUIRED), ("out_lite", REQUIRED),
                    ("out_full", REQUIRED), ("temp_dir", REQUIRED), ("keep_empty", REQUIRED), ("jobs", REQUIRED),
                    ("clean", False), ("dryrun", False), ("recache", False), ("recache_lite", False),
                    ("keep_temp", False), ("filter_functions", True), ("analyse", True), ("show_progress", False),
                    ("process_traces", True), ("log", None), ("raise_exception", False), ("include_elfs", ...)],
        "TraceDataProcessor.__init__": [
            ("self", REQUIRED), ("config_path", REQUIRED), ("trace_file", REQUIRED), ("out_lite", REQUIRED),
            ("out_full", REQUIRED), ("temp_dir", REQUIRED), ("keep_empty", REQUIRED), ("jobs", REQUIRED),
            ("clean", False), ("dryrun", False), ("recache", False), ("recache_lite", False), ("keep_temp", False),
            ("filter_functions", True), ("analyse", True), ("show_progress", False), ("process_traces", True),
            ("out_elfs", False), ("log", None), ("include_elfs", ...)],
        "TraceDataProcessor.process": [("self", REQUIRED)],
        "TraceDataProcessor.cleanup": [("self", REQUIRED)],
        "TraceDataProcessor.get_task_maps_filenames": [("directory", REQUIRED)],
        "get_task_maps_filenames": [("directory", REQUIRED)],
        "Config.__init__": [("self", REQUIRED), ("root_dir", REQUIRED), ("tornel", REQUIRED),
                            ("architecture", REQUIRED), ("baremetal_trace", REQUIRED),
                            ("coresight_trace", REQUIRED), ("proc_map", REQUIRED)],
        "SorvilConfig.__init__": [("self", REQUIRED), ("elf_dirs", REQUIRED), ("target_tasks_file", ""),
                                  ("target_pmap_file", ""), ("target_mappings_file", ""),
                                  ("task_maps_directory", ""), ("excluded_elfs", ...)],
        "parse_args": [],
        "main": [("args", REQUIRED), ("log", REQUIRED)],
    },
    corlath: {
        "BaseValidator.fatal_error": [("reason", REQUIRED), ("elf", "")],
        "SanityValidator.__init__": [("self", REQUIRED)],
        "SanityValidator.validate": [("self", REQUIRED), ("row", REQUIRED), ("progress", None)],
        "SanityValidator.check_context_begin": [("data", REQUIRED)],
        "SanityValidator.check_context_end": [("data", REQUIRED)],
        "SanityValidator.fatal_error": [("reason", REQUIRED), ("elf", "")],
        "ExecutionValidator.validate": [("self", REQUIRED), ("path_id", REQUIRED), ("trace_addrs", REQUIRED),
                                        ("progress", None)],
        "initialize_progress_bar": [("title", REQUIRED), ("total", REQUIRED)],
        "get_bundle_data": [("bundle", REQUIRED)],
        "validate": [("bundle", REQUIRED), ("logger_obj", None)],
        "shrink_trace_data": [("trace", REQUIRED)],
        "silence_loggers": [],
        "parse_args": [],
    },
    ulvane: {
        "do_slice": [(n, REQUIRED) for n in ("elf", "arc", "dot", "seg", "blc", "sym", "var", "asm", "out",
                                              "wex_mode", "compress_out_csv", "filter_functions", "deps_info",
                                              "use_angr", "show_progress", "deps_path")]
        + [("allow_stripped", False), ("include_unknown", False), ("resolve_indirect_jumps", True),
           ("indirect_jumps_timeout", -1)],
        "do_diff": [(n, REQUIRED) for n in ("elf1", "elf2", "arc", "out", "wex_mode", "compress_out_csv",
                                             "filter_functions", "show_progress")],
        "do_ostrell": [(n, REQUIRED) for n in ("elf_path", "comparing_elf_path", "map_file", "top_n")],
        "do_deps": [(n, REQUIRED) for n in ("input_path", "output", "pregenerated")],
        "download_file": [("uri", REQUIRED), ("temp_dir", REQUIRED), ("copy_local", False)],
        "ensure_elf_exists": [("elf", REQUIRED)],
        "preprocess_elf": [(n, REQUIRED) for n in ("elf_file", "wex_mode", "architecture", "filter_functions",
                                                    "show_progress")],
        "upload_files": [(n, REQUIRED) for n in ("src_dir", "dst", "move_local", "skip_files")],
        "parse_args": [],
        "main": [],
    },
    garvul: {
        "get_sections": [("elf", REQUIRED)],
        "SymbolHandler.handle": [("self", REQUIRED), ("symbol", REQUIRED)],
        "SymbolHandler.close": [("self", REQUIRED)],
        "StdSymbolHandler.__init__": [("self", REQUIRED), ("elf", REQUIRED), ("disasm", False)],
        "CSVSymbolHandler.__init__": [("self", REQUIRED), ("elf_path", REQUIRED), ("out_path", REQUIRED)],
        "process_file": [("filepath", REQUIRED), ("include_functions", True), ("include_variables", True),
                         ("output_symmap_dir", ""), ("silent", False), ("disasm", False), ("callback", None)],
        "process": [("path", REQUIRED), ("include_functions", True), ("include_variables", True),
                    ("output_symmap_dir", ""), ("silent", False), ("disasm", False)],
        "print_line": [("line", ""), ("is_error", False)],
        "parse_args": [],
        "main": [],
    },
    zelvic: {
        "update_elf_with_symbols": [(n, REQUIRED) for n in ("symbols", "sections", "binary", "updated_elf")],
        "update_elf_with_debug_elf": [(n, REQUIRED) for n in ("binary", "binary_debug", "updated_elf")],
        "read_elf_sections": [("binary", REQUIRED)],
        "get_section_index": [("elf", REQUIRED), ("section_name", REQUIRED)],
        "generate_with_debug_elf": [("elf_file", REQUIRED), ("debug_elf_file", REQUIRED), ("out_file", REQUIRED),
                                    ("log", None)],
        "parse_args": [],
    },
    esgrin: {
        "process": [("map_file_path", REQUIRED), ("log", None)],
        "parse_args": [],
    },
    halvern: {
        "parse_args": [],
        "main": [],
        "silence_external_loggers": [],
    },
}


def lookup(mod, dotted):
    obj = mod
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("mod,name", [(m, n) for m, t in SURFACES.items() for n in t],
                         ids=[f"{m.__name__.rsplit('.', 1)[1]}.{n}" for m, t in SURFACES.items() for n in t])
def test_names_are_there_with_their_parameters(mod, name):
    params = inspect.signature(lookup(mod, name)).parameters.values()
    expected = SURFACES[mod][name]
    assert [p.name for p in params] == [n for n, _ in expected]
    for p, (_, default) in zip(params, expected):
        if default is not ...:
            assert p.default == default, p.name


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


@pytest.fixture
def argv(monkeypatch):
    def set_argv(*args):
        monkeypatch.setattr(sys, "argv", ["prog", *args])
    return set_argv


# ---- tresk ----

def trace_project(tmp_path):
    root = tmp_path / "proj"
    (root / "elfs").mkdir(parents=True)
    shutil.copy(fixture("tresk", "cm.elf"), root / "elfs")
    shutil.copy(fixture("tresk", "cm.ptrace"), root / "run1.ptrace")
    cfg = root / "trace.yaml"
    cfg.write_text(f"root_dir: {root}\ntornel: {STANDIN}\nbaremetal_trace: true\nproc_map:\n  elf_dirs: [elfs]\n")
    return root, str(cfg)


def test_a_processor_built_by_hand_runs_one_trace(tmp_path, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    root, cfg = trace_project(tmp_path)
    out = tmp_path / "out"
    run = tresk.TraceDataProcessor(cfg, "run1.ptrace", str(out / "lite"), str(out / "full"), str(tmp_path / "work"),
                                   False, 1, out_elfs=True, log=logging.getLogger("tresk.test"))
    assert run._config == tresk.Config(str(root), STANDIN, "", True, False,
                                       tresk.SorvilConfig([str(root / "elfs")]))
    assert run._trace_name == "run1"
    run.process()
    run.cleanup()
    with open(out / "full" / "trace32_full_run1.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0][-1] == "r.asm" and len(rows) > 5
    assert (out / "lite" / "trace32_lite_run1.csv").is_file()
    assert (out / "full" / "symbols" / "cm.elf").is_file()  # out_elfs: the ELF copies delivered too
    assert not (tmp_path / "work").exists()


def test_a_processor_refuses_wrong_types_and_a_missing_configuration(tmp_path):
    with pytest.raises(TypeError, match="jobs"):
        tresk.TraceDataProcessor(None, "t", None, None, None, False, "1")
    with pytest.raises(TypeError, match="include_elfs"):
        tresk.TraceDataProcessor(None, "t", None, None, None, False, 1, include_elfs="a.elf")
    with pytest.raises(Exception):
        tresk.TraceDataProcessor(str(tmp_path / "absent.yaml"), "t", None, None, str(tmp_path / "w"), False, 1)
    assert not (tmp_path / "w").exists()


def test_configuration_records_compare_field_by_field():
    a = tresk.SorvilConfig(["elfs"])
    assert a.excluded_elfs == set() and a.task_maps_directory == ""
    b = tresk.SorvilConfig(["elfs"], excluded_elfs={"x.elf"})
    assert a != b
    a.excluded_elfs = {"x.elf"}
    assert a == b
    assert tresk.Config(".", "", "", False, False, a) == tresk.Config(".", "", "", False, False, b)


def test_tresk_parse_args_and_main(tmp_path, argv, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    root, cfg = trace_project(tmp_path)
    out = tmp_path / "out"
    argv("-f", cfg, "-x", "run1.ptrace", "--out-full", str(out), "-j", "2", "-l", "INFO")
    args = tresk.parse_args()
    assert (args.config, args.trace, args.out_full, args.out_lite, args.jobs, args.log) == \
        (cfg, "run1.ptrace", str(out), None, 2, "info")
    tresk.main(args, logging.getLogger("tresk.test"))
    assert (out / "trace32_full_run1.csv").is_file()
    argv()
    with pytest.raises(SystemExit) as e:
        tresk.parse_args()
    assert e.value.code == 2


# ---- corlath ----

def trace_rows():
    with open(fixture("corlath", "run1.csv"), newline="") as f:
        return list(csv.DictReader(f))


def test_sanity_validator_rejects_a_bad_table(capfd):
    first, second = trace_rows()[:2]
    v = corlath.SanityValidator()
    assert v.validate(first, progress=None) is True
    assert v.validate(dict(second, **{"r.delta_dt": "-5"})) is False
    assert "SanityValidator validation failed. Delta -5 value is negative" in capfd.readouterr().err
    assert v.validate(dict(first, **{"r.path_ids": "run1_9", "r.prev_name": "main"})) is False
    assert "Invalid context start" in capfd.readouterr().err
    row = dict(first)
    del row["r.link_idx"]
    with pytest.raises(KeyError, match="r.link_idx"):
        v.validate(row)
    with pytest.raises(TypeError):
        v.validate(["not", "a", "row"])


def test_fatal_error_names_the_class_it_is_called_on(capfd):
    corlath.SanityValidator.fatal_error(reason="bad row")
    corlath.ExecutionValidator.fatal_error("bad path", "a.elf")
    err = capfd.readouterr().err
    assert "SanityValidator validation failed. bad row" in err
    assert "a.elf | ExecutionValidator validation failed. bad path" in err
    assert corlath.SanityValidator.check_context_begin(corlath.CONTEXT_START)
    assert not corlath.SanityValidator.check_context_end(corlath.CONTEXT_START)


def test_progress_bar_and_parse_args(argv):
    bar = corlath.initialize_progress_bar("Sanity Validation", 3)
    bar.advance()
    bar.advance(2)
    assert (bar.completed, bar.total) == (3, 3)
    bar.stop()
    argv("-b", "bundle", "-e")
    args = corlath.parse_args()
    assert (args.bundle, args.run_execution_validator, args.shrink_trace) == ("bundle", True, False)


# ---- ulvane ----

ARM_ELF = fixture("ulvane", "arm_remap.elf")


def test_do_slice_writes_its_outputs(tmp_path):
    out = tmp_path / "out"
    ulvane.do_slice(ARM_ELF, None, True, False, False, True, False, True, str(out), False, False, False, False, None,
                    False, None)
    assert sorted(os.listdir(out)) == ["arm_remap.elf.asm", "arm_remap.elf.callgraph.dot",
                                       "arm_remap.elf.elfinfo.csv", "arm_remap.elf.symmap.csv"]
    with pytest.raises(TypeError, match="elf"):
        ulvane.do_slice(None, None, True, False, False, True, False, True, str(out), False, False, False, False,
                        None, False, None)
    with pytest.raises(TypeError, match="indirect_jumps_timeout"):
        ulvane.do_slice(ARM_ELF, None, True, False, False, True, False, True, str(out), False, False, False, False,
                        None, False, None, indirect_jumps_timeout="5")


def test_do_diff_and_do_ostrell(tmp_path, capfd):
    ulvane.do_diff(ARM_ELF, ARM_ELF, None, str(tmp_path / "diff"), False, False, False, False)
    assert os.listdir(tmp_path / "diff")
    capfd.readouterr()
    ulvane.do_ostrell(ARM_ELF, None, None, 3)
    report = json.loads(capfd.readouterr().out)
    assert report and isinstance(report, dict)
    with pytest.raises(TypeError, match="top_n"):
        ulvane.do_ostrell(ARM_ELF, None, None, "3")


def test_staging_and_upload(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    staged = ulvane.download_file(ARM_ELF, str(work), copy_local=True)
    assert staged.path == str(work / "arm_remap.elf") and os.path.isfile(staged.path)
    assert ulvane.preprocess_elf(elf_file=staged, wex_mode=True, architecture=None, filter_functions=False,
                                 show_progress=False) == staged
    assert open(staged.path, "rb").read() != open(ARM_ELF, "rb").read()  # the moved symbols rewritten
    ulvane.ensure_elf_exists(staged.path)
    with pytest.raises(vorrel.VorrelException, match="invalid elf file: .*cm_app.map: not an ELF file"):
        ulvane.ensure_elf_exists(fixture("symtools", "cm_app.map"))
    (work / "notes.txt").write_text("x")
    (tmp_path / "dst").mkdir()
    ulvane.upload_files(str(work), str(tmp_path / "dst"), True, [staged])
    assert os.listdir(tmp_path / "dst") == ["notes.txt"] and os.path.isfile(staged.path)
    with pytest.raises(TypeError, match="skip_files"):
        ulvane.upload_files(str(work), str(tmp_path / "dst"), True, (staged,))


def test_ulvane_parse_args_and_main(argv, tmp_path, capsys):
    argv("-l", "debug", "slice", ARM_ELF, str(tmp_path / "o"), "--symmap", "--no-use-angr")
    args = ulvane.parse_args()
    assert (args.command, args.log, args.symmap, args.use_angr, args.architecture) == \
        ("slice", "DEBUG", True, False, None)
    argv("-l", "warning", "slice", ARM_ELF, str(tmp_path / "o"), "--symmap")
    with pytest.raises(SystemExit) as e:
        ulvane.main()
    assert e.value.code == 0 and (tmp_path / "o" / "arm_remap.elf.symmap.csv").is_file()
    argv("--help")
    with pytest.raises(SystemExit) as e:
        ulvane.parse_args()
    assert e.value.code == 0 and capsys.readouterr().out.startswith("usage: ulvane")


# ---- garvul ----

CM_APP = fixture("symtools", "cm_app.elf")


def readelf_sections(path):
    out = subprocess.run(["readelf", "-SW", path], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        line = line.replace("[ ", "[")
        if line.strip().startswith("[") and not line.strip().startswith("[Nr]"):
            p = line.split("]", 1)[1].split()
            if p[0] == "NULL":
                p.insert(0, "")
            rows.append((p[0], int(p[2], 16), int(p[4], 16)))
    return rows


def test_get_sections_agrees_with_readelf():
    sections = garvul.get_sections(CM_APP)
    assert [(s.name, s.beg, s.size) for s in sections] == readelf_sections(CM_APP)
    text = [s for s in sections if s.name == ".text"][0]
    assert text.exec and text.type == "SHT_PROGBITS" and len(text.data) == text.size
    assert text.end == text.beg + text.size - 1


def test_handlers_write_what_the_walk_hands_them(tmp_path, capfd):
    symbols = []
    garvul.process_file(CM_APP, silent=True, callback=lambda addr, s: symbols.append(s))
    csv_handler = garvul.CSVSymbolHandler(CM_APP, str(tmp_path))
    std_handler = garvul.StdSymbolHandler(CM_APP)
    for s in symbols:
        csv_handler.handle(s)
        std_handler.handle(s)
    csv_handler.close()
    std_handler.close()
    garvul.process_file(CM_APP, output_symmap_dir=str(tmp_path / "ref"))
    expected = capfd.readouterr().out
    assert (tmp_path / "cm_app.elf.csv").read_bytes() == (tmp_path / "ref" / "cm_app.elf.csv").read_bytes()
    # the same table twice: once from the handler, once from the walk
    half = len(expected) // 2
    assert expected[:half] == expected[half:] and "main" in expected
    assert isinstance(std_handler, garvul.SymbolHandler)
    with pytest.raises(TypeError, match="out_path"):
        garvul.CSVSymbolHandler(CM_APP, None)


def test_garvul_parse_args_and_main(argv, tmp_path, capfd):
    argv(CM_APP, "--no-var", "--symmap", str(tmp_path))
    args = garvul.parse_args()
    assert (args.path, args.no_fun, args.no_var, args.symmap) == (CM_APP, False, True, str(tmp_path))
    argv(CM_APP, "--silent", "--symmap", str(tmp_path))
    garvul.main()
    assert (tmp_path / "cm_app.elf.csv").is_file()
    argv(str(tmp_path / "absent.elf"))
    with pytest.raises(SystemExit) as e:
        garvul.main()
    assert e.value.code == 1


# ---- zelvic, esgrin ----

def symbol_names(path):
    out = subprocess.run(["readelf", "-sW", path], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()[:1].isdigit() and len(line.split()) == 8}


def test_write_steps_give_a_stripped_elf_its_symbols(tmp_path):
    stripped = fixture("symtools", "cm_app.stripped.elf")
    symbols = esgrin.process(fixture("symtools", "cm_app.map")).sym_items
    out = str(tmp_path / "from_map.elf")
    assert zelvic.update_elf_with_symbols(symbols, zelvic.read_elf_sections(stripped), stripped, out)
    assert {s.name for s in symbols} <= symbol_names(out)
    out2 = str(tmp_path / "from_debug.elf")
    assert zelvic.update_elf_with_debug_elf(stripped, fixture("symtools", "cm_app.debug.elf"), out2)
    assert "main" in symbol_names(out2)
    with pytest.raises(TypeError, match="sections"):
        zelvic.update_elf_with_symbols(symbols, [], stripped, out)
    with pytest.raises(TypeError, match="symbols"):
        zelvic.update_elf_with_symbols(tuple(symbols), {}, stripped, out)


def test_parse_args_of_the_symbol_tools_and_halvern(argv, capfd):
    argv("-e", "a.elf", "-m", "a.map", "-l", "info")
    z = zelvic.parse_args()
    assert (z.elf, z.map_file, z.debug_elf, z.sym_csv, z.out, z.log) == ("a.elf", "a.map", None, None, None, "INFO")
    argv("a.map")
    assert (esgrin.parse_args().filename, esgrin.parse_args().log) == ("a.map", "DEBUG")
    argv("-j", "2", "cache", "proj/Bins", "--full")
    h = halvern.parse_args()
    assert (h.command, h.jobs, h.project, h.full, h.log) == ("cache", 2, "proj/Bins", True, "warning")
    argv("--help")
    with pytest.raises(SystemExit) as e:
        halvern.main()
    assert e.value.code == 0 and "Data Provider" in capfd.readouterr().out
    argv("cache")
    with pytest.raises(SystemExit) as e:
        halvern.main()
    assert e.value.code == 2 and "the following arguments are required: project" in capfd.readouterr().err
