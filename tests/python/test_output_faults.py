"""Outputs under faults: a full disk, a device that takes nothing, an interrupt in each phase of
a call. An output appears under its name only complete; what was there before stays otherwise."""
import os
import pathlib
import resource
import signal
import stat
import subprocess
import sys
import tempfile

import pytest

SOURCE = pathlib.Path(os.environ.get("PELLAM_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BUILD = pathlib.Path(os.environ.get("PELLAM_BUILD_DIR", SOURCE / "build"))
ELF = SOURCE / "tests" / "fixtures" / "cortexm" / "app.elf"
BIG_ELF = SOURCE / "tests" / "fixtures" / "cfg" / "gen_a64.elf"
OUTPUTS = {"--slice": "seg.csv", "--blocks": "blocks.csv", "--dump-sym-map": "sym.csv", "--elfinfo": "info.csv",
           "--dump-vars": "vars.csv", "--plot": "cg.dot", "--dump-asm": "app.asm"}
PREVIOUS = b"what the user had\n"


def file_size_limit(limit):
    """A process whose regular files cannot grow past `limit` bytes: a full disk."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def vorrel(*args, limit=None, env=None):
    return subprocess.run([str(BUILD / "bin" / "vorrel"), *map(str, args)], capture_output=True, text=True,
                          preexec_fn=file_size_limit(limit) if limit else None, env=env)


@pytest.mark.parametrize("elf,option,limit,compress", [
    # The disk fills inside the rows (the 1 MiB buffer has gone out once) or at the end.
    (BIG_ELF, "--slice", 1 << 20, False),
    (BIG_ELF, "--blocks", 1 << 20, False),
    (ELF, "--slice", 100, True),
    *[(ELF, option, 100, False) for option in OUTPUTS],
])
def test_a_full_disk_keeps_the_previous_output_and_exits_5(tmp_path, elf, option, limit, compress):
    out = tmp_path / OUTPUTS[option]
    out.write_bytes(PREVIOUS)
    args = [option, out] + (["-coc"] if compress else [])
    done = vorrel("-e", elf, *args, limit=limit, env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.returncode == 5, done.stderr
    assert out.read_bytes() == PREVIOUS
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "c") == [out.name]


# Both model paths: the capstone path (Cortex-M) and the CFG path (AArch64) write the listing
# each in its own way.
@pytest.mark.parametrize("elf", [ELF, BIG_ELF])
@pytest.mark.parametrize("option", OUTPUTS)
def test_a_device_that_takes_nothing_is_an_output_error(tmp_path, option, elf):
    # Named as the option wants it, the output is /dev/full itself.
    out = tmp_path / OUTPUTS[option]
    out.symlink_to("/dev/full")
    done = vorrel("-e", elf, option, out, env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.returncode == 5, done.stderr
    assert str(out) in done.stderr


def test_compressed_output_replaces_the_plain_one_only_once_written(tmp_path):
    out = tmp_path / "seg.csv"
    out.write_bytes(PREVIOUS)
    assert vorrel("-e", ELF, "--slice", out, "-coc", limit=100).returncode == 5
    assert out.read_bytes() == PREVIOUS and not (tmp_path / "seg.csv.gz").exists()
    assert vorrel("-e", ELF, "--slice", out, "-coc").returncode == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["seg.csv.gz"]


# A Python call, interrupted when a phase's first record is logged (once `armed`). The record's
# handler sends SIGINT and waits until Python's handler has run: the stop is then known to the
# work, which must end at its next check, not when everything is written.
AT_PHASE = r"""
import logging, os, signal, sys, threading
from pellam.service.vorrel import vorrel
phase = sys.argv[1]
handled = threading.Event()
armed = True
def on_sigint(signum, frame):
    handled.set()
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
class AtPhase(logging.Handler):
    def emit(self, record):
        if armed and phase in record.getMessage() and not handled.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            handled.wait(60)
log = logging.getLogger("phase")
log.setLevel(logging.DEBUG)
log.addHandler(AtPhase())
"""
INTERRUPTED_CALL = AT_PHASE + r"""
elf, out = sys.argv[2:4]
try:
    vorrel.process(elf, output_file_path=os.path.join(out, "seg.csv"), blocks_file_path=os.path.join(out, "b.csv"),
                   out_sym_map_file=os.path.join(out, "sym.csv"), out_elfinfo_file=os.path.join(out, "info.csv"),
                   out_vars_file=os.path.join(out, "vars.csv"), log=log)
except KeyboardInterrupt:
    print("interrupted" if handled.is_set() else "interrupted early")
else:
    print("finished")
"""


@pytest.mark.parametrize("elf,phase", [
    (ELF, "initializing new elf analyser"), (ELF, "loading elf symbols"), (ELF, "starting disassembly"),
    (BIG_ELF, "building angr elf data"), *[(elf, writer) for elf in (ELF, BIG_ELF) for writer in (
        "generating elfinfo report", "generating symmap file", "generating segments file", "generating blocks file",
        "generating vars file")]])
def test_ctrl_c_in_each_phase_of_a_call_ends_it_and_leaves_nothing_partial(tmp_path, elf, phase):
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, phase, str(elf), str(out)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.stdout.strip() == "interrupted", done.stdout + done.stderr
    # The writers run side by side: one may finish before the stop. What is there is whole.
    whole = tmp_path / "whole"
    whole.mkdir()
    subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, "no such record", str(elf), str(whole)], check=True,
                   capture_output=True, timeout=120, env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    for written in out.iterdir():
        assert written.read_bytes() == (whole / written.name).read_bytes(), written.name


# The analyser's writer methods, interrupted as each one starts (its first record). A first
# process() call installs the logger that the analyser's records then go to.
INTERRUPTED_WRITER = AT_PHASE + r"""
method, elf, out = sys.argv[2:5]
armed = False
vorrel.process(elf, log=log)
analyser = vorrel.ElfAnalyser(elf_file_path=elf)
analyser.get_elf_data()
armed = True
try:
    getattr(analyser, method)(out)
except KeyboardInterrupt:
    print("interrupted" if handled.is_set() else "interrupted early")
else:
    print("finished")
"""


@pytest.mark.parametrize("method,phase,name", [
    ("generate_segments_file", "generating segments file", "seg.csv"),
    ("generate_blocks_file", "generating blocks file", "b.csv"),
    ("generate_symmap_file", "generating symmap file", "sym.csv"),
    ("generate_elf_info_file", "generating elfinfo report", "info.csv"),
    ("generate_vars_file", "generating vars file", "vars.csv"),
    ("generate_callgraph_file", "generating control flow graph", "cg.dot"),
])
def test_ctrl_c_in_a_writer_method_ends_it_and_keeps_the_previous_file(tmp_path, method, phase, name):
    out = tmp_path / name
    out.write_bytes(PREVIOUS)
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_WRITER, phase, method, str(BIG_ELF), str(out)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.stdout.strip() == "interrupted", done.stdout + done.stderr
    assert out.read_bytes() == PREVIOUS
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "c") == [name]


def test_a_fifo_as_dependency_information_is_refused_and_leaves_no_work_directory(tmp_path):
    # A FIFO nobody writes would keep the run waiting for ever, with the ELF staged in its work
    # directory: it is refused before it is opened.
    temp = tmp_path / "tmp"
    temp.mkdir()
    deps = tmp_path / "deps"
    deps.mkdir()
    os.mkfifo(deps / "deps-info.json")
    done = subprocess.run([str(BUILD / "bin" / "ulvane"), "slice", str(ELF), str(tmp_path / "out"), "--wex",
                           "--deps-info", "--deps-path", str(deps), "--segments"], capture_output=True, text=True,
                          timeout=120,
                          env=dict(os.environ, TMPDIR=str(temp), PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.returncode == 2 and f"{deps / 'deps-info.json'}: not a regular file" in done.stderr, done.stderr
    assert list(temp.iterdir()) == []
    assert not (tmp_path / "out" / "app.elf.segments.csv").exists()


# The Python entries with a FIFO nobody writes as their dependency information.
FIFO_DEPS = r"""
import os, sys
from pellam.service.vorrel import ulvane, vorrel
entry, elf, out, fifo = sys.argv[1:5]
args = ["slice", elf, out, "--wex", "--deps-info", "--deps-path", os.path.dirname(fifo), "--segments", "--symmap"]
try:
    if entry == "process":
        vorrel.process(elf, output_file_path=os.path.join(out, "app.elf.segments.csv"), deps_info_file=fifo)
    elif entry == "main":
        sys.argv = ["ulvane", *args]
        ulvane.main()
    else:
        print("status", ulvane.run(args))
except SystemExit as e:
    print("exit", e.code)
except Exception as e:
    print(type(e).__name__, e)
else:
    print("finished")
"""


@pytest.mark.parametrize("entry, outcome", [("run", "status 2"), ("main", "exit 2"), ("process", "RuntimeError")])
def test_a_fifo_as_dependency_information_ends_a_call_and_leaves_no_work_directory(tmp_path, entry, outcome):
    temp, deps, out = tmp_path / "tmp", tmp_path / "deps", tmp_path / "out"
    for d in (temp, deps, out):
        d.mkdir()
    os.mkfifo(deps / "deps-info.json")
    previous = out / "app.elf.segments.csv"
    previous.write_bytes(PREVIOUS)
    done = subprocess.run([sys.executable, "-c", FIFO_DEPS, entry, str(ELF), str(out), str(deps / "deps-info.json")],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, TMPDIR=str(temp), PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
    assert done.stdout.startswith(outcome), done.stdout + done.stderr
    assert f"{deps / 'deps-info.json'}: not a regular file" in done.stdout + done.stderr
    assert list(temp.iterdir()) == []
    assert sorted(p.name for p in out.iterdir()) == [previous.name] and previous.read_bytes() == PREVIOUS


# A Python call during which the ELF is cut to nothing, when a phase's first record is logged;
# then a second call on the cut file. The interpreter lives on through both.
TRUNCATED_CALL = r"""
import logging, os, sys
from pellam.service.vorrel import vorrel
phase, elf, out = sys.argv[1:4]
class CutAtPhase(logging.Handler):
    def emit(self, record):
        if phase in record.getMessage():
            os.truncate(elf, 0)
log = logging.getLogger("cut")
log.setLevel(logging.DEBUG)
log.addHandler(CutAtPhase())
def call(into):
    vorrel.process(elf, output_file_path=os.path.join(into, "seg.csv"), blocks_file_path=os.path.join(into, "b.csv"),
                   out_sym_map_file=os.path.join(into, "sym.csv"), out_plot_file=os.path.join(into, "cg.dot"),
                   out_asm_file=os.path.join(into, "app.asm"), log=log)
call(out)
print("finished")
try:
    call(out)
except vorrel.VorrelException as e:
    print(e.error_code.name)
"""


@pytest.mark.parametrize("phase", ["loading elf symbols", "building angr elf data", "generating symmap file",
                                   "generating blocks file"])
def test_an_elf_cut_during_a_call_leaves_the_interpreter_and_the_outputs_whole(tmp_path, phase):
    elf = tmp_path / "app.elf"
    elf.write_bytes(BIG_ELF.read_bytes())
    out, whole = tmp_path / "out", tmp_path / "whole"
    out.mkdir()
    whole.mkdir()
    env = dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c"))
    done = subprocess.run([sys.executable, "-c", TRUNCATED_CALL, phase, str(elf), str(out)], capture_output=True,
                          text=True, timeout=120, env=env)
    # The run goes on with the bytes it read; the call on the empty file is bad input.
    assert (done.returncode, done.stdout.split()) == (0, ["finished", "BAD_INPUT_ERROR"]), done.stderr
    assert elf.stat().st_size == 0
    elf.write_bytes(BIG_ELF.read_bytes())
    subprocess.run([sys.executable, "-c", TRUNCATED_CALL, "no such record", str(elf), str(whole)], check=True,
                   capture_output=True, timeout=120, env=env)
    assert sorted(p.name for p in out.iterdir()) == sorted(p.name for p in whole.iterdir())
    for written in out.iterdir():
        assert written.read_bytes() == (whole / written.name).read_bytes(), written.name

