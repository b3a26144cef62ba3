"""Outputs a user names that are no plain file: a device, a symbolic link, a full device, and
standard output that cannot take what a program prints. Every program writes through the one
sink and the one standard-output rule, so each case ends the same way whichever program meets it."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import BUILD_PATH, SOURCE_PATH

BIN = BUILD_PATH / "bin"
ELF = str(SOURCE_PATH / "tests" / "fixtures" / "cortexm" / "app.elf")
SYMTOOLS = SOURCE_PATH / "tests" / "fixtures" / "symtools"
FIXTURES = SOURCE_PATH / "tests" / "fixtures"
OLD = b"what the user had\n"
NULL, FULL = os.makedev(1, 3), os.makedev(1, 7)

# program and arguments writing one file ({out}), and whether it is an ELF
WRITERS = {
    "zelvic -o": ["zelvic", "-e", str(SYMTOOLS / "cm_app.stripped.elf"), "-m", str(SYMTOOLS / "cm_app.map"),
                  "-o", "{out}"],
    "vorrel --elfinfo": ["vorrel", "-e", ELF, "--elfinfo", "{out}"],
    "kelbrin --out": ["kelbrin", str(SYMTOOLS / "cm_app.elf"), "--out", "{out}"],
}


def run(argv, tmp_path, stdout=subprocess.PIPE):
    (tmp_path / "tmp").mkdir(exist_ok=True)
    return subprocess.run([str(BIN / argv[0]), *argv[1:]], stdout=stdout, stderr=subprocess.PIPE, timeout=120,
                          cwd=tmp_path, env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "cache"),
                                                 TMPDIR=str(tmp_path / "tmp")))


def error_records(stderr):
    return [l for l in stderr.decode(errors="replace").splitlines() if "| E |" in l]


def device(path, number):
    # A device node of our own: the test never writes the machine's /dev/null.
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    os.mknod(path, stat.S_IFCHR | 0o666, number)


def trace_root(tmp_path):
    """A project tree of one row: a Cortex-M ELF with one TRACE32 trace."""
    arch = tmp_path / "root" / "p1" / "rel1" / "cm"
    (arch / "Bins").mkdir(parents=True)
    shutil.copy(FIXTURES / "tresk" / "cm.elf", arch / "Bins" / "cm.elf")
    (arch / "config.ini").write_text("[trace]\nArchitecture = armcortexm\nBaremetal = true\n")
    (arch / "Data" / "t32" / "traces" / "t1").mkdir(parents=True)
    shutil.copy(FIXTURES / "tresk" / "cm.ptrace", arch / "Data" / "t32" / "traces" / "t1" / "run.ad")
    return tmp_path / "root"


def trace_bundle(tmp_path):
    """A bundle whose replay meets an indirect call."""
    (tmp_path / "bundle" / "symbols").mkdir(parents=True)
    shutil.copy(FIXTURES / "corlath" / "a64.elf", tmp_path / "bundle" / "symbols" / "a64.elf")
    shutil.copy(FIXTURES / "corlath" / "run1.csv", tmp_path / "bundle" / "run1.csv")
    return tmp_path / "bundle"


def printer(argv, tmp_path):
    """The command line, its inputs made in tmp_path."""
    made = {"{root}": trace_root, "{bundle}": trace_bundle}
    return [str(made[a](tmp_path)) if a in made else a for a in argv]


@pytest.mark.parametrize("argv", WRITERS.values(), ids=WRITERS.keys())
@pytest.mark.parametrize("kind", ["device", "link", "dangling link", "full device"])
def test_an_output_path_is_written_through_never_replaced(tmp_path, argv, kind):
    out, target = tmp_path / "out", tmp_path / "target"
    if kind == "device":
        device(out, NULL)
    elif kind == "full device":
        device(out, FULL)
    else:
        if kind == "link":
            target.write_bytes(OLD)
        out.symlink_to(target)
    done = run([a.format(out=out) for a in argv], tmp_path)
    if kind == "full device":
        # A write that fails is a failed run, said once, naming the output and the reason.
        assert done.returncode == (5 if argv[0] == "vorrel" else 1), done.stderr
        records = error_records(done.stderr)
        assert len(records) == 1 and "No space left on device" in records[0], done.stderr
    else:
        assert done.returncode == 0, done.stderr
    if kind.endswith("device"):
        assert stat.S_ISCHR(os.lstat(out).st_mode) and os.lstat(out).st_rdev == (FULL if kind == "full device" else NULL)
    else:
        # The link stays and its target holds the output.
        assert out.is_symlink() and os.readlink(out) == str(target)
        assert target.read_bytes() not in (b"", OLD)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name not in ("cache", "tmp")) == sorted(
        ["out"] + (["target"] if "link" in kind else []))


# program and arguments printing to standard output, and its status for an output it cannot write
PRINTERS = {
    "moskin ELF ADDR": (["moskin", ELF, "0x0"], 1),
    "garvul": (["garvul", ELF], 1),
    "kelbrin": (["kelbrin", str(SYMTOOLS / "cm_app.elf")], 1),
    "ulvane stack-depth": (["ulvane", "stack-depth", ELF], 5),
    "ulvane ostrell": (["ulvane", "ostrell", "--elf-path", ELF], 5),
    # A batch run prints each row's configuration before the row's work.
    "wendrel -c": (["wendrel", "{root}", "-c", "0", "-g", str(SOURCE_PATH / "tools" / "tornel-standin")], 1),
    "TraceDataValidator -e": (["TraceDataValidator", "-b", "{bundle}", "-e"], 1),
}


@pytest.mark.parametrize("argv, status", PRINTERS.values(), ids=PRINTERS.keys())
def test_standard_output_on_a_full_device_is_a_failed_output(tmp_path, argv, status):
    with open("/dev/full", "wb") as full:
        done = run(printer(argv, tmp_path), tmp_path, stdout=full)
    assert done.returncode == status, done.stderr
    # One error record; ulvane gives the failure on the lines after it.
    assert len(error_records(done.stderr)) == 1, done.stderr
    assert b"cannot write to standard output: No space left on device" in done.stderr
    # Nothing made for the run's own work is left.
    assert list((tmp_path / "tmp").iterdir()) == []


@pytest.mark.parametrize("argv, status", PRINTERS.values(), ids=PRINTERS.keys())
def test_standard_output_whose_reader_has_gone_ends_the_program_quietly(tmp_path, argv, status):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = run(printer(argv, tmp_path), tmp_path, stdout=write_end)
    finally:
        os.close(write_end)
    assert done.returncode == 0, done.stderr
    assert error_records(done.stderr) == []
    assert list((tmp_path / "tmp").iterdir()) == []


# Every program's help, and its status for an output it cannot write.
HELPS = {"vorrel": 5, "ulvane": 5, "garvul": 1, "kelbrin": 1, "zelvic": 1, "wendrel": 1, "TraceDataValidator": 1,
         "halvern": 1, "tresk": 1, "sorvil": 1, "esgrin": 1, "frostel": 1, "pettrice": 1}


@pytest.mark.parametrize("program, status", HELPS.items(), ids=HELPS.keys())
def test_help_follows_the_standard_output_rule(tmp_path, program, status):
    with open("/dev/full", "wb") as full:
        done = run([program, "--help"], tmp_path, stdout=full)
    assert done.returncode == status, done.stderr
    # One record: the bare message where the log is set up only after the options are read.
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].endswith("cannot write to standard output: No space left on device"), lines
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = run([program, "--help"], tmp_path, stdout=write_end)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (0, b"")
