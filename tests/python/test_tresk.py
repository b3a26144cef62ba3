"""The trace-data processor end to end: unicorn-recorded executions of the fixture programs,
decoded by the tornel stand-in, checked against objdump and the symbol tables."""
import csv
import json
import logging
import os
import re
import shutil
import subprocess

import pytest

from pellam.service.vorrel import tresk
from conftest import BUILD_PATH, SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
BUILD_DIR = str(BUILD_PATH)
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "tresk")
STANDIN = os.path.join(SOURCE_DIR, "tools", "tornel-standin")
PROGRAM = os.path.join(BUILD_DIR, "bin", "tresk")
OBJDUMP = {"cm": "arm-none-eabi-objdump", "hidden": "arm-none-eabi-objdump", "a64": "aarch64-linux-gnu-objdump"}
NM = {"cm": "arm-none-eabi-nm", "hidden": "arm-none-eabi-nm", "a64": "aarch64-linux-gnu-nm"}


@pytest.fixture(autouse=True)
def cache_root(tmp_path, monkeypatch):
    monkeypatch.setenv("PELLAM_VORREL_CACHE_DIR", str(tmp_path / "cache"))
    for k in [k for k in os.environ if k.startswith("TORNEL_STANDIN_")]:
        monkeypatch.delenv(k)


def project(tmp_path, fixtures=("cm",), extra="baremetal_trace: true\n", proc_map_extra="", trace="cm"):
    """A bare-metal trace project: ELFs, one trace, a configuration. Returns the config path."""
    root = tmp_path / "proj"
    (root / "elfs").mkdir(parents=True, exist_ok=True)
    for f in fixtures:
        shutil.copy(os.path.join(FIXTURES, f + ".elf"), root / "elfs")
    shutil.copy(os.path.join(FIXTURES, trace + ".ptrace"), root / "run1.ptrace")
    cfg = root / "trace.yaml"
    cfg.write_text(f"root_dir: {root}\ntornel: {STANDIN}\n{extra}proc_map:\n  elf_dirs: [elfs]\n{proc_map_extra}")
    return str(cfg)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


# Condition names that capstone and objdump spell differently.
SAME_CONDITION = {"blo": "bcc", "bhs": "bcs"}


def norm(mnemonic):
    """Mnemonic without the Thumb-2 width suffix, which objdump prints and capstone leaves out."""
    m = re.sub(r"\.[wn]$", "", mnemonic)
    return SAME_CONDITION.get(m, m)


def objdump_insns(kind):
    """address -> mnemonic of every instruction objdump shows in the fixture."""
    out = subprocess.run([OBJDUMP[kind], "-d", os.path.join(FIXTURES, kind + ".elf")], check=True,
                         capture_output=True, text=True).stdout
    insns = {}
    for line in out.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(?:[0-9a-f]{2,8}\s)+\s*(\S+)", line)
        if m:
            insns[int(m.group(1), 16)] = norm(m.group(2))
    return insns


def functions(kind):
    """[(start, end, name)] of the fixture's functions, from nm."""
    out = subprocess.run([NM[kind], "-S", "--defined-only", os.path.join(FIXTURES, kind + ".elf")], check=True,
                         capture_output=True, text=True).stdout
    funcs = []
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4 and p[2] in "Tt":
            start = int(p[0], 16) & ~1
            funcs.append((start, start + int(p[1], 16), p[3]))
    return funcs


def run_module(cfg, out, tmp_path, **kw):
    args = dict(config_path=cfg, trace_file="run1.ptrace", out_lite=str(out / "lite"), out_full=str(out / "full"),
                temp_dir=None, keep_empty=False, jobs=1, log=logging.getLogger("tresk.test"))
    args.update(kw)
    return tresk.process(**args)


@pytest.mark.parametrize("kind", ["cm", "a64", "hidden"])  # hidden: code the core's map leaves out
def test_tables_agree_with_objdump_and_symbols(tmp_path, kind):
    cfg = project(tmp_path, fixtures=(kind,), trace=kind)
    out = tmp_path / "out"
    assert run_module(cfg, out, tmp_path) is True
    full = read_csv(out / "full" / "trace32_full_run1.csv")
    lite = read_csv(out / "lite" / "trace32_lite_run1.csv")
    assert len(full[0]) == 23 and full[0][-1] == "r.asm"
    assert len(lite[0]) == 20 and "r.from_addr" not in lite[0]
    assert len(lite) == len(full) > 5  # every range of the recording has its disassembly
    insns, funcs = objdump_insns(kind), functions(kind)
    for row in full[1:]:
        spans = list(zip(row[19].split("|"), row[20].split("|")))
        expected = [insns[a] for f, t in spans for a in sorted(insns) if int(f, 16) <= a <= int(t, 16)]
        got = [norm(line.split(" ")[0]) for line in row[22].split("\n")]
        assert got == expected, row
        start = int(spans[0][0], 16)
        holder = [n for b, e, n in funcs if b <= start < e]
        assert [row[1]] == holder


def test_program_and_module_write_the_same_tables(tmp_path):
    cfg = project(tmp_path)
    a, b = tmp_path / "a", tmp_path / "b"
    assert run_module(cfg, a, tmp_path)
    r = subprocess.run([PROGRAM, "-f", cfg, "-x", "run1.ptrace", "--out-lite", str(b / "lite"), "--out-full",
                        str(b / "full"), "-l", "info"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert re.search(r"finished in \d+\.\d\d seconds", r.stderr)
    for sub in ["lite/trace32_lite_run1.csv", "full/trace32_full_run1.csv", "full/symbols/cm.elf.symmap.csv"]:
        assert (a / sub).read_bytes() == (b / sub).read_bytes(), sub


def test_second_run_takes_analysis_files_from_the_cache(tmp_path, caplog):
    cfg = project(tmp_path)
    caplog.set_level(logging.DEBUG, logger="tresk.test")
    assert run_module(cfg, tmp_path / "o1", tmp_path)
    assert any(r.getMessage().startswith("generating: ") and "types: sym, dot, var, seg" in r.getMessage()
               for r in caplog.records)
    caplog.clear()
    assert run_module(cfg, tmp_path / "o2", tmp_path)
    msgs = [r.getMessage() for r in caplog.records]
    assert not any("types: " in m for m in msgs)
    assert any(" cached: " in m for m in msgs)
    assert any(m.startswith("loaded: ") for m in msgs)  # the disassembly cache too


# The decoder's command line in every mode (tasks dir, ELF dir and work dir shown as names).
COMMAND_CASES = [
    ("trace32 bare metal, full", "baremetal_trace: true\n", "", dict(),
     "parse-trace32 -i TRACE --no_json_data --metadata_root_dir TASKS --elfs_root_dir ELFS --elfpaths cm.elf "
     "--arch arm --exclude_idle_time --keep_dump_data --output_dir WORK --sympaths cm.elf:cm.elf.sym "
     "--address_ranges merged --baremetal_trace --use_all_branches"),
    ("trace32 bare metal, lite only, progress", "baremetal_trace: true\narchitecture: ARMCortexM\n", "",
     dict(out_full=None, show_progress=True),
     "parse-trace32 -i TRACE --no_json_data --metadata_root_dir TASKS --elfs_root_dir ELFS --elfpaths cm.elf "
     "--arch armcortexm --exclude_idle_time --show_progress --keep_dump_data --output_dir WORK "
     "--sympaths cm.elf:cm.elf.sym --baremetal_trace --use_all_branches"),
    ("trace32 bare metal, no filter", "baremetal_trace: true\n", "", dict(filter_functions=False),
     "parse-trace32 -i TRACE --no_json_data --metadata_root_dir TASKS --elfs_root_dir ELFS --elfpaths cm.elf "
     "--arch arm --exclude_idle_time --keep_dump_data --output_dir WORK --address_ranges merged "
     "--baremetal_trace --use_all_branches"),
    ("trace32 with task maps", "", "  task_maps_directory: maps\n", dict(),
     "parse-trace32 -i TRACE --no_json_data --metadata_root_dir TASKS --elfs_root_dir ELFS --elfpaths cm.elf "
     "--arch arm --exclude_idle_time --keep_dump_data --output_dir WORK --sympaths cm.elf:cm.elf.sym "
     "--address_ranges merged --tasks_file TASKS/tasks.txt --mmap_files task_maps_0x1a.txt --use_all_branches"),
    ("coresight", "coresight_trace: true\nbaremetal_trace: true\n", "", dict(trace_file="traces/t1/cstrace.bin.merged"),
     "parse --dump_csv_data --use_atoms --elfpath ELFS --offline_dir CAPTURE --keep_dump_data --output_dir WORK "
     "--sympath TASKS --address_ranges merged --no_wait_keypress --use_all_branches"),
]


@pytest.mark.parametrize("name,extra,pm_extra,kw,expected", COMMAND_CASES, ids=[c[0] for c in COMMAND_CASES])
def test_decoder_command_lines(tmp_path, monkeypatch, name, extra, pm_extra, kw, expected):
    cfg = project(tmp_path, extra=extra, proc_map_extra=pm_extra)
    root = tmp_path / "proj"
    maps = root / "maps"
    maps.mkdir()
    (maps / "task_maps_0x1a.txt").write_text("h|h|h|h|h|h|h\n0|1|r-x|0|0|0|/proc/boot/cm.elf\n")
    (maps / "tasks.txt").write_text("tasks\n")
    capture = root / "traces" / "t1" / "cstrace.bin.merged"
    capture.mkdir(parents=True)
    shutil.copy(os.path.join(FIXTURES, "cm.ptrace"), capture / "core0.ptrace")
    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("TORNEL_STANDIN_RECORD", str(record))
    work = tmp_path / "work"
    assert run_module(cfg, tmp_path / "out", tmp_path, temp_dir=str(work), **kw)
    argv = json.loads(record.read_text().splitlines()[0])
    subst = {str(work / "tasks"): "TASKS", str(work / "elfs"): "ELFS", str(work): "WORK",
             str(root / "run1.ptrace"): "TRACE", str(capture): "CAPTURE"}
    shown = " ".join(subst.get(a, a.replace(str(work / "tasks"), "TASKS")) for a in argv)
    assert shown == expected
    if "coresight" in name:
        assert (tmp_path / "out" / "full" / "trace32_full_t1_0.csv").exists()
    # The configured task-map directory is input only: nothing is written into it.
    assert sorted(os.listdir(maps)) == ["task_maps_0x1a.txt", "tasks.txt"]


FAILURES = [
    ({"TORNEL_STANDIN_EXIT": "3"}, "tornel failed. code: 3"),
    ({"TORNEL_STANDIN_NO_CSV": "1"}, "tornel failed. missing csv: "),
    ({"TORNEL_STANDIN_BAD_HEADER": "1"}, "invalid csv header: "),
]


@pytest.mark.parametrize("env,message", FAILURES, ids=["exit code", "missing csv", "bad header"])
def test_decoder_failures_fail_the_run(tmp_path, monkeypatch, caplog, env, message):
    cfg = project(tmp_path, extra="baremetal_trace: true\n")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    monkeypatch.setenv("TORNEL_STANDIN_STDOUT", "decoder says hello")
    caplog.set_level(logging.INFO, logger="tresk.test")
    assert run_module(cfg, tmp_path / "out", tmp_path) is False
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert "decoder says hello" in errors
    assert any(m.startswith(message) for m in errors), errors
    assert any(m.startswith("Traceback: ") for m in errors)
    with pytest.raises(Exception, match=re.escape(message)):
        run_module(cfg, tmp_path / "out2", tmp_path, raise_exception=True)
    r = subprocess.run([PROGRAM, "-f", cfg, "-x", "run1.ptrace", "--out-lite", str(tmp_path / "o3")],
                       capture_output=True, text=True)
    assert r.returncode == 1


BAD_CONFIGS = [
    ("proc_map:\n  elf_dirs: []\n", KeyError, "tornel"),
    (f"tornel: {STANDIN}\nproc_map:\n  elf_dir: [x]\n", TypeError, "elf_dir"),
    (f"tornel: {STANDIN}\nproc_map:\n  elf_dirs: [x]\n  target_tasks_file: 12\n", TypeError, "target_tasks_file"),
    (f"tornel: {STANDIN}\nproc_map:\n  elf_dirs: [null]\n", TypeError, "elf_dirs"),
]


@pytest.mark.parametrize("text,error,word", BAD_CONFIGS, ids=["no tornel", "unknown key", "number path", "null dir"])
def test_bad_configurations_are_refused_before_the_run(tmp_path, text, error, word):
    cfg = tmp_path / "bad.yaml"
    cfg.write_text(text)
    with pytest.raises(error, match=word):
        tresk.process(str(cfg), "", str(tmp_path / "l"), "", str(tmp_path / "w"), False, 1)
    assert not (tmp_path / "l").exists() and not (tmp_path / "w").exists()


def test_argument_types_are_checked(tmp_path):
    with pytest.raises(TypeError, match="jobs"):
        tresk.process("c", "t", "", "", None, False, "2")
    with pytest.raises(TypeError, match="out_lite"):
        tresk.process("c", "t", 5, "", None, False, 1)
    with pytest.raises(TypeError, match="include_elfs"):
        tresk.process("c", "t", "", "", None, False, 1, include_elfs="x")


def test_bad_inputs_fail_with_their_messages(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="tresk.test")
    cfg = project(tmp_path, extra="baremetal_trace: true\n")
    assert run_module(cfg, tmp_path / "out", tmp_path, trace_file="missing.ptrace") is False
    assert any(r.getMessage() == "file not found: " + str(tmp_path / "proj" / "missing.ptrace")
               for r in caplog.records)


def test_caller_work_directory_keeps_its_files_and_csv_reuse_follows_inputs(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="tresk.test")
    cfg = project(tmp_path, extra="baremetal_trace: true\n")
    work = tmp_path / "work"
    work.mkdir()
    (work / "mine.txt").write_text("caller's")
    assert run_module(cfg, tmp_path / "out", tmp_path, temp_dir=str(work), keep_temp=True)
    assert run_module(cfg, tmp_path / "out", tmp_path, temp_dir=str(work), keep_temp=True)
    assert any(r.getMessage().startswith("file exists: ") for r in caplog.records)
    caplog.clear()
    # Another recording under the same name: the old decoder CSV no longer fits it.
    trace = tmp_path / "proj" / "run1.ptrace"
    trace.write_text(trace.read_text().replace("core 0", "core 0\nrange 8000056 800005a 2"))
    assert run_module(cfg, tmp_path / "out", tmp_path, temp_dir=str(work), keep_temp=True)
    assert any(r.getMessage().startswith("regenerating: ") for r in caplog.records)
    # A clean run removes the earlier runs' files first; its own go at the end; the caller's stay.
    assert run_module(cfg, tmp_path / "out", tmp_path, temp_dir=str(work), clean=True)
    assert os.listdir(work) == ["mine.txt"]


def test_stripped_elf_gets_the_symbols_of_its_debug_copy(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="tresk.test")
    cfg = project(tmp_path)
    elfs = tmp_path / "proj" / "elfs"
    os.rename(elfs / "cm.elf", elfs / "cm.elf.debug")
    subprocess.run(["arm-none-eabi-strip", "-o", str(elfs / "cm.elf"), str(elfs / "cm.elf.debug")], check=True)
    assert run_module(cfg, tmp_path / "out", tmp_path)
    assert "elf-gen: cm.elf (stripped + non-stripped)" in [r.getMessage() for r in caplog.records]
    full = read_csv(tmp_path / "out" / "full" / "trace32_full_run1.csv")
    assert {row[1] for row in full[1:]} == {"run_all", "checksum", "fib", "classify", "store"}


DECODER_HEADER = ["r.prev_name", "s1.name", "s2.name", "s1.container", "s1.long_name", "s2.container",
                  "s2.long_name", "r.dt", "r.delta_dt", "r.cyc", "r.prev_container", "r.prev", "r.prev_delta_dt",
                  "r.prev_cyc", "r.ctx_switch", "r.is_lbl", "r.type", "r.path_ids", "r.link_idx", "r.from_addr",
                  "r.to_addr", "r.core_num"]
HUGE = 1 << 20


def decoder_row(s1_container="0:cm.elf:0", s1_long="->", start="", end=""):
    return ["", "", "", s1_container, s1_long, "0:_:0", "->", "0", "1", "1", "0:_:0", "->", "0", "0", "0", "0",
            "exec", "", "0", start, end, "0"]


# Decoder CSVs that put a megabyte of outside text where a message quotes it.
HOSTILE_CSVS = [
    ("symbol", [DECODER_HEADER, decoder_row(s1_long="f" * HUGE)], "symbol not found: fff"),
    ("columns", [DECODER_HEADER, ["a"] * (HUGE // 2)], "Length of csv row is: 524288. Should be 22. Row: ['a'"),
    ("header", [DECODER_HEADER[:-1] + ["h" * HUGE]], "invalid csv header: r.prev_name, "),
    ("container", [DECODER_HEADER, decoder_row(s1_container="c" * HUGE)], "invalid container: ccc"),
    ("address", [DECODER_HEADER, decoder_row(start="g" * HUGE, end="10")],
     "invalid literal for int() with base 16: 'ggg"),
    ("range", [DECODER_HEADER, decoder_row(s1_container="0:_:0", start="1" * HUGE, end="2")],
     "elf: _. no asm. range: 111"),
]


@pytest.mark.parametrize("rows,message", [c[1:] for c in HOSTILE_CSVS], ids=[c[0] for c in HOSTILE_CSVS])
def test_decoder_text_is_quoted_short_in_the_log(tmp_path, caplog, rows, message):
    """The log quotes the decoder's cells cut and escaped: a cell of a megabyte costs a few
    hundred bytes of log, in the program's stderr and in the records a Python caller gets."""
    csv_path = tmp_path / "decoder.csv"
    with open(csv_path, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)
    decoder = tmp_path / "decoder"
    decoder.write_text("#!/usr/bin/python3\nimport os, shutil, sys\n"
                       f"shutil.copy({str(csv_path)!r}, os.path.join(sys.argv[sys.argv.index('--output_dir') + 1],"
                       " 'trace32.json_data.csv'))\n")
    decoder.chmod(0o755)
    cfg = project(tmp_path)
    with open(cfg) as f:
        text = f.read().replace(f"tornel: {STANDIN}", f"tornel: {decoder}")
    with open(cfg, "w") as f:
        f.write(text)
    r = subprocess.run([PROGRAM, "-f", cfg, "-x", "run1.ptrace", "--out-lite", str(tmp_path / "a" / "lite"),
                        "--out-full", str(tmp_path / "a" / "full")], capture_output=True)
    err = r.stderr.decode("utf-8", "replace")
    assert message in err, err[:2000]
    assert re.search(r"\.\.\. \(\d{7} bytes\)", err), err[:2000]
    assert len(r.stderr) < 8000, len(r.stderr)
    caplog.set_level(logging.INFO, logger="tresk.test")
    try:
        run_module(cfg, tmp_path / "b", tmp_path, raise_exception=True)
    except Exception as e:  # the failing runs pass their failure on, quoted as the log quotes it
        assert len(str(e)) < 2000
    logged = [r.getMessage() for r in caplog.records]
    assert any(message in m for m in logged), [m[:200] for m in logged]
    assert max(len(m) for m in logged) < 2000


def test_failures_of_other_modules_are_logged_short(tmp_path):
    """A step of another module may quote its input whole in its failure (here the task-list
    reader a field of a megabyte): the run's two failure lines keep a few kilobytes of it."""
    cfg = project(tmp_path, extra="")
    dumps = tmp_path / "proj" / "dumps"
    dumps.mkdir()
    (dumps / "tasks.txt").write_text("magic|pid|spaceid|thr|name\nff|" + "1" * HUGE + "x|1|1|/app\n")
    (dumps / "pmap.txt").write_text("")
    (dumps / "map.txt").write_text("")
    with open(cfg, "a") as f:
        f.write("  target_tasks_file: dumps/tasks.txt\n  target_pmap_file: dumps/pmap.txt\n"
                "  target_mappings_file: dumps/map.txt\n")
    r = subprocess.run([PROGRAM, "-f", cfg, "-x", "run1.ptrace", "--out-lite", str(tmp_path / "o")],
                       capture_output=True)
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 1
    assert "Traceback: ValueError: " in err and "invalid literal for int() with base 10: '111" in err, err[:2000]
    assert len(r.stderr) < 10000, len(r.stderr)
