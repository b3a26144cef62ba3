"""docs/outputs.md against the files a real run writes: every header it gives, the rows of
the ELF-info table, the call graph's shape, the log record forms and the exit statuses of
its tables. A change to either side that the other does not follow fails here."""
import csv
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

SOURCE = pathlib.Path(os.environ.get("PELLAM_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BUILD = pathlib.Path(os.environ.get("PELLAM_BUILD_DIR", SOURCE / "build"))
BIN = BUILD / "bin"
DOC = (SOURCE / "docs" / "outputs.md").read_text(encoding="utf-8")
ELF = SOURCE / "tests" / "fixtures" / "cortexm" / "app.elf"

# The section of each output option, and the file the run writes for it.
OUTPUTS = {"--slice": "s.csv", "--blocks": "b.csv", "--dump-sym-map": "m.csv", "--elfinfo": "e.csv",
           "--dump-vars": "v.csv", "--plot": "c.dot", "--dump-asm": "a.asm"}


def section(title_start):
    """The text of the doc's '## ' section whose title starts with title_start."""
    parts = re.split(r"^## ", DOC, flags=re.M)
    found = [p for p in parts if p.startswith(title_start)]
    assert len(found) == 1, title_start
    return found[0]


def table(text):
    """The rows of the first Markdown table in text, cells without backticks; escaped bars kept."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if not set("".join(cells)) <= set("-: "):
            rows.append(cells)
    return rows[1:]  # without the heading row


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    out = tmp_path_factory.mktemp("doc-run")
    argv = [str(BIN / "vorrel"), "-e", str(ELF)]
    for opt, name in OUTPUTS.items():
        argv += [opt, str(out / name)]
    proc = subprocess.run(argv, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return out, proc.stderr


@pytest.mark.parametrize("opt", ["--slice", "--blocks", "--dump-sym-map", "--elfinfo", "--dump-vars"])
def test_each_csv_header_is_the_documented_one(run, opt):
    out, _ = run
    text = section("`" + opt + " ")
    documented = re.search(r"Header:?\s+`([^`]+)`", text).group(1)
    with open(out / OUTPUTS[opt], newline="", encoding="utf-8") as f:
        assert next(csv.reader(f)) == documented.split(",")


def test_the_elf_info_rows_are_the_documented_ones_in_order(run):
    out, _ = run
    rows = table(section("`--elfinfo "))
    with open(out / "e.csv", newline="", encoding="utf-8") as f:
        actual = list(csv.reader(f))[1:]
    assert [r[0] for r in actual] == [r[0].strip("`") for r in rows]
    values = dict(actual)
    # The entry point as the header gives it (the fixture is Thumb: bit 0 set).
    entry = subprocess.run(["readelf", "-h", str(ELF)], capture_output=True, text=True).stdout
    assert values["entry_address"] == re.search(r"Entry point address:\s+(0x[0-9a-f]+)", entry).group(1)
    assert int(values["entry_address"], 16) & 1


def test_the_call_graph_has_the_documented_shape(run):
    out, _ = run
    text = section("`--plot ")
    assert "`digraph {`" in text and '`"function";`' in text and '`"caller" -> "callee";`' in text
    assert "no line break after it" in text
    dot = (out / "c.dot").read_text(encoding="utf-8")
    assert dot.startswith("digraph {\n") and dot.endswith("\n}")
    body = dot.split("\n")[1:-1]
    nodes = [l for l in body if re.fullmatch(r'"[^"]+";', l)]
    edges = [l for l in body if re.fullmatch(r'"[^"]+" -> "[^"]+";', l)]
    assert nodes and edges and len(nodes) + len(edges) == len(body)
    # Every function appears as a node line before any edge names it.
    seen = set()
    for line in body:
        names = re.findall(r'"([^"]+)"', line)
        if len(names) == 1:
            seen.add(names[0])
        else:
            assert set(names) <= seen, line


def test_the_stack_depth_report_has_the_documented_keys_in_order(tmp_path):
    # Thirty functions calling each other: too many chains to search exactly, so the depth is
    # a bound and its path's bytes are given. An unknown entry gets its error.
    frames = {f"d{i}": 4 + i for i in range(30)}
    frames["main"] = 8
    calls = {f"d{i}": [f"d{j}" for j in range(30) if j != i] for i in range(30)}
    calls["main"] = ["d0"]
    (tmp_path / "fw.asm").write_text("".join(f"{0x8000 + 16 * k:08x} <{name}>:\n    {0x8000 + 16 * k:x}:  "
                                             f"sub sp, #{frame}\n" for k, (name, frame) in enumerate(frames.items())))
    (tmp_path / "fw.dot").write_text("digraph {\n" + "".join(f'"{a}" -> "{b}";\n' for a, bs in calls.items()
                                                              for b in bs) + "}\n")
    proc = subprocess.run([str(BIN / "ulvane"), "stack-depth", "--asm-path", str(tmp_path / "fw.asm"),
                           "--callgraph-dot", str(tmp_path / "fw.dot"), "--architecture", "cortexm",
                           "--entry-functions", "main,nosuch", "--stack-budget", "100000"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    documented = [key.strip(" `") for row in table(section("`ulvane stack-depth`")) for key in row[0].split(",")]
    keys = [list(item) for item in report["stack_analysis"].values()]
    assert "worst_case_path_depth" in keys[0] and "error" in keys[1]
    assert set(documented) == set(keys[0]) | set(keys[1])
    for found in keys:
        assert found == [key for key in documented if key in found]


def test_vorrel_logs_in_the_documented_form(run):
    _, log = run
    rows = table(section("Log"))
    form = next(r[1] for r in rows if "`vorrel`" in r[0]).strip("`")
    pattern = re.escape(form).replace("HH:MM:SS\\.mmm", r"\d\d:\d\d:\d\d\.\d\d\d").replace(
        "L", "[DIWEC]").replace("function", r"[^|]+").replace("line", r"\d+").replace("message", ".*")
    lines = [l for l in log.splitlines() if l]
    assert lines and [l for l in lines if not re.fullmatch(pattern, l)] == []


def test_moskin_logs_at_the_documented_level(tmp_path):
    """moskin's level as the Log table gives it: its records at that level show, none below."""
    rows = table(section("Log"))
    level = next(r[2] for r in rows if "`moskin`" in r[0].split(", ")).split()[0].strip("`")
    proc = subprocess.run([str(BIN / "moskin"), str(ELF)], capture_output=True, text=True,
                          env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path)))
    assert proc.returncode == 0, proc.stderr
    letters = {re.search(r" \| ([DIWEC]) \| ", l).group(1) for l in proc.stderr.splitlines() if l}
    order = "DIWEC"
    assert level[0] in letters, (level, proc.stderr)
    assert min(order.index(c) for c in letters) == order.index(level[0]), (level, proc.stderr)


def test_a_slice_named_json_is_the_documented_csv(tmp_path):
    text = section("`--slice ")
    assert "`--slice x.json` writes this same CSV" in text
    header = re.search(r"Header:?\s+`([^`]+)`", text).group(1)
    proc = subprocess.run([str(BIN / "vorrel"), "-e", str(ELF), "--slice", str(tmp_path / "x.json")],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    with open(tmp_path / "x.json", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == header.split(",") and len(rows) > 1


def test_the_resolver_stub_requires_the_architecture():
    """The typed stub gives DWARFResolver's elffile and arch no default, as the resolver
    refuses to be made without them."""
    stub = (BUILD / "python" / "pellam" / "service" / "vorrel" / "moskin.pyi").read_text(encoding="utf-8")
    init = re.search(r"class DWARFResolver\b.*?def __init__\(([^)]*)\)", stub, flags=re.S).group(1)
    params = [p.strip() for p in init.split(",")]
    assert params[1].startswith("elffile:") and "=" not in params[1], init
    assert params[2] == "arch: str", init


def exit_cases(tmp):
    """A run for each documented status of vorrel that a fixture can show."""
    stripped = SOURCE / "tests" / "fixtures" / "symtools" / "a64_app.stripped.elf"
    return {
        0: ["-e", str(ELF)],
        2: ["-e", str(ELF), "--no-such-option"],
        3: ["-e", str(tmp / "missing.elf")],
        5: ["-e", str(ELF), "--elfinfo", str(tmp / "no" / "dir" / "e.csv")],
        6: ["-e", str(stripped)],
    }


def test_vorrel_exit_statuses_are_the_documented_ones(tmp_path):
    documented = {}
    for row in table(section("Exit status")):
        for status in re.findall(r"\d+", row[0]):
            documented[int(status)] = row[1]
    assert {1, 2, 3, 4, 5, 6, 7} <= set(documented)
    for status, args in exit_cases(tmp_path).items():
        proc = subprocess.run([str(BIN / "vorrel")] + args, capture_output=True, text=True)
        assert proc.returncode == status, (args, proc.stderr[-500:])
        assert status in documented


def other_exit_cases(tmp):
    """(program, arguments, status) for a failed run of each program of the doc's second table."""
    missing = str(tmp / "missing")
    return [
        ("ulvane", ["deps", "--input", missing, "--output", str(tmp / "d.json")], 3),
        ("tresk", ["-x", "t"], 1),
        ("tresk", ["-f", missing + ".yaml", "-x", "t"], 1),
        ("wendrel", [missing], 1),
        ("halvern", ["cache", missing], 1),
        ("TraceDataValidator", ["-b", missing], 1),
        ("pettrice", ["--input", missing, "--output", str(tmp / "o"), "--symmap", missing], 1),
        ("garvul", [missing], 1),
        ("esgrin", [missing], 1),
        ("frostel", ["--input-dir", missing, "--output-dir", str(tmp / "o")], 1),
        ("kelbrin", [missing], 1),
        ("sorvil", [], 1),
        ("zelvic", ["-e", str(ELF), "-m", missing + ".map", "-o", str(ELF)], 1),
        ("moskin", [missing], 0),
        ("moskin", [], 1),
    ]


def test_every_program_exits_as_the_doc_says(tmp_path):
    text = section("Exit status")
    rows = table(text.split("### The other programs", 1)[1])
    programs = {p.strip("`") for r in rows for p in r[0].split(", ")}
    cases = other_exit_cases(tmp_path)
    assert programs == {p for p, _, _ in cases}
    for program, args, status in cases:
        proc = subprocess.run([str(BIN / program)] + args, capture_output=True, text=True, cwd=tmp_path)
        assert proc.returncode == status, (program, args, proc.stdout[-300:], proc.stderr[-300:])
        bad = subprocess.run([str(BIN / program), "--no-such-option"], capture_output=True, text=True, cwd=tmp_path)
        assert bad.returncode == (0 if program == "moskin" else 2), (program, bad.stderr[-300:])


def record_regex(form, paths):
    """A documented record form as a regular expression: its placeholders and '...' as patterns,
    the path placeholders (MISSING, ...) as the paths `paths` gives them."""
    placeholders = {"HH:MM:SS.mmm": r"\d\d:\d\d:\d\d\.\d{3}", "function:line": r"[^ |]+:\d+",
                    "| function | line |": r"\| [^ |]+ \| \d+ \|", "| pid |": r"\| \d+ \|",
                    # '...' stands for any text, the blanks around it included.
                    " ... ": ".*", " ...": ".*", "... ": ".*", "...": ".*",
                    **{name: re.escape(path) for name, path in paths.items()}}
    parts = re.split("(" + "|".join(re.escape(p) for p in placeholders) + ")", form)
    return "".join(placeholders[p] if p in placeholders else re.escape(p) for p in parts)


def input_fault_rows():
    return table(section("Exit status").split("### Missing and unreadable inputs", 1)[1])


@pytest.fixture
def fault_paths():
    """MISSING, UNREADABLE (a copy of an ELF no one but its owner, root, may read), SEALED (a
    directory no one but root may list) and DIRECTORY (one where a file is named), in a
    directory that the unprivileged user who runs the UNREADABLE and SEALED rows may enter and
    write."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="pellam-faults-"))
    try:
        base.chmod(0o777)
        shutil.copyfile(ELF, base / "unreadable")
        (base / "unreadable").chmod(0)
        (base / "sealed").mkdir(mode=0)
        (base / "directory").mkdir()
        yield base, {"MISSING": str(base / "missing"), "UNREADABLE": str(base / "unreadable"),
                     "SEALED": str(base / "sealed"), "DIRECTORY": str(base / "directory"), "OUT": str(base / "out")}
    finally:
        shutil.rmtree(base)


# Root reads any file: a row about an unreadable input runs as an unprivileged user (setpriv,
# of util-linux, which every Debian system has).
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def test_every_program_reports_a_missing_or_unreadable_input_as_the_doc_says(fault_paths):
    base, paths = fault_paths
    rows = input_fault_rows()
    # Every program of the exit-status table.
    others = table(section("Exit status").split("### The other programs", 1)[1])
    programs = {p.strip("`") for r in others for p in r[0].split(", ")} | {"vorrel"}
    assert {r[0].strip("`") for r in rows} == programs
    # Each kind of fault has its rows.
    assert {name for r in rows for name in paths if name in r[1]} - {"OUT"} == {"MISSING", "UNREADABLE", "SEALED",
                                                                              "DIRECTORY"}
    # The unprivileged rows' work directories go into `base`, which that user may write; the
    # run's own TMPDIR may be root's alone.
    env = dict(os.environ, HOME=str(base), TMPDIR=str(base), PELLAM_VORREL_CACHE_DIR=str(base / "cache"))
    for program, command, status, record in rows:
        argv = command.split("`")[1]
        for name, path in paths.items():
            argv = argv.replace(name, path)
        argv = argv.split()
        prefix = UNPRIVILEGED if "UNREADABLE" in command or "SEALED" in command else []
        proc = subprocess.run(prefix + [str(BIN / argv[0])] + argv[1:], capture_output=True, text=True, cwd=base,
                              env=env, timeout=120)
        assert proc.returncode == int(status), (command, proc.stderr[-500:])
        forms = re.findall(r"`([^`]+)`", record.replace("\\|", "|"))
        lines = [l for l in proc.stderr.splitlines() if l]
        errors = [l for l in lines if re.search(r"(^|\| )E \| ", l)]
        assert len(errors) == 1, (command, proc.stderr)
        assert re.fullmatch(record_regex(forms[0], paths), errors[0]), (command, forms[0], errors[0])
        if program == "`ulvane`":
            # The record's failure details follow it.
            details = "\n".join(lines[lines.index(errors[0]) + 1:])
            assert re.search(record_regex(forms[1], paths), details), (command, details)
        else:
            # Every line is a record of the program's form, and the error is the last one.
            generic = record_regex(forms[0].rsplit("| ", 1)[0] + "| ...", paths).replace(
                re.escape("| E |"), r"\| [DIWEC] \|")
            assert [l for l in lines if not re.fullmatch(generic, l)] == [], (command, proc.stderr)
            assert lines[-1] == errors[0], (command, proc.stderr)
        for leftover in ("out", "cache"):
            shutil.rmtree(base / leftover, ignore_errors=True)
