"""The core as a user outside the build tree meets it: keywords that help() and inspect show,
path objects, logging through Python's own configuration, the programs through python -m,
and interrupted runs that leave no partial output."""
import fcntl
import inspect
import logging
import os
import pathlib
import signal
import subprocess
import sys
import time

from pellam.service.vorrel import vorrel
from conftest import BUILD_PATH, SOURCE_PATH

SOURCE = SOURCE_PATH
BUILD = BUILD_PATH
ELF = SOURCE / "tests" / "fixtures" / "cortexm" / "app.elf"


def test_process_shows_its_keywords_and_defaults():
    sig = inspect.signature(vorrel.process)
    params = sig.parameters
    assert len(params) == 30
    assert list(params)[:2] == ["elf_file_path", "elf_debug_file_path"]
    assert params["elf_file_path"].default is inspect.Parameter.empty
    assert params["show_progress"].default is False
    assert params["resolve_indirect_jumps"].default is True
    assert params["indirect_jumps_timeout"].default == -1
    assert params["log"].default is None
    assert "show_progress: 'bool' = False" in str(sig)  # what help() shows: the type and the default
    assert vorrel.process.__doc__.strip()


def test_path_objects_and_the_fallback_logger(tmp_path, caplog):
    # No logger given: the records go to logging.getLogger("vorrel"), governed by Python.
    with caplog.at_level(logging.INFO, logger="vorrel"):
        vorrel.process(ELF, out_elfinfo_file=tmp_path / "info.csv", out_plot_file=tmp_path / "cg.dot")
    assert (tmp_path / "info.csv").read_text().startswith("attribute,value")
    assert (tmp_path / "cg.dot").read_text().startswith("digraph {")
    messages = [r.getMessage() for r in caplog.records if r.name == "vorrel"]
    assert "generating control flow graph" in messages
    assert vorrel.VorrelUtils.validate_file_path(ELF)


def test_python_m_runs_the_programs(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    r = subprocess.run([sys.executable, "-m", "pellam.service.vorrel", "vorrel", "-e", str(ELF),
                        "--elfinfo", str(tmp_path / "i.csv")], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "i.csv").exists()
    r = subprocess.run([sys.executable, "-m", "pellam.service.vorrel", "nosuch"], env=env, capture_output=True,
                       text=True)
    assert r.returncode == 2 and "unknown program 'nosuch'" in r.stderr
    assert r.stderr.startswith("usage: python -m pellam.service.vorrel PROGRAM [ARGS...]\n")
    assert "Traceback" not in r.stderr


def test_interrupt_leaves_no_partial_file(tmp_path):
    # stderr is a pipe of one page that nobody reads: the program blocks on its log while the
    # listing is half written, which is where the interrupt arrives.
    elf = SOURCE / "tests" / "fixtures" / "trevand" / "thumb.elf"
    out = tmp_path / "out"
    out.mkdir()
    for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen([str(BUILD / "bin" / "vorrel"), "-e", str(elf),
                                 "--dump-asm", str(out / "t.asm"), "--blocks", str(out / "t.csv")],
                                stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        deadline = time.monotonic() + 60
        while not any(p.name.endswith(".part") for p in out.iterdir()):
            assert proc.poll() is None and time.monotonic() < deadline, "the listing was never started"
            time.sleep(0.01)
        time.sleep(0.2)  # blocked on the full pipe by now
        assert proc.poll() is None
        proc.send_signal(sig)
        with os.fdopen(read_end, "rb") as err:
            err.read()
        assert proc.wait(timeout=60) == status
        assert list(out.iterdir()) == []


def test_a_ctrl_c_the_program_was_started_to_ignore_stays_ignored(tmp_path):
    # A shell runs a script's background job with SIGINT ignored, and a Ctrl-C meant for the script
    # leaves the job be, as it leaves `sort` or `cp`. The output the program writes goes to a pipe of
    # one page that nobody reads until the signal is sent: the program is still running then, past
    # the set-up of its own handlers (SIGTERM caught), and the run must end as if never signalled.
    elf = SOURCE / "tests" / "fixtures" / "trevand" / "thumb.elf"
    out = tmp_path / "out"
    out.mkdir()
    for argv, piped in ((["vorrel", "-e", str(elf), "--dump-asm", str(out / "t.asm"), "--blocks", str(out / "t.csv")],
                         "stderr"), (["garvul", str(elf)], "stdout")):
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen([str(BUILD / "bin" / argv[0]), *argv[1:]], stdin=subprocess.DEVNULL,
                                **{piped: write_end, ("stdout" if piped == "stderr" else "stderr"): subprocess.DEVNULL},
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
                                env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "c")))
        os.close(write_end)
        deadline = time.monotonic() + 60
        while True:
            status = pathlib.Path(f"/proc/{proc.pid}/status").read_text()
            caught = int(next(l for l in status.splitlines() if l.startswith("SigCgt:")).split()[1], 16)
            if caught & (1 << (signal.SIGTERM - 1)):
                break
            assert time.monotonic() < deadline, "the program never set up its handlers"
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        with os.fdopen(read_end, "rb") as piped_out:
            written = piped_out.read()
        assert proc.wait(timeout=120) == 0, argv[0]
        assert len(written) > 4096  # more than the pipe held: the program was still writing when signalled
    assert (out / "t.asm").stat().st_size > 0 and (out / "t.csv").read_text().count("\n") > 10
