"""Threads that cannot start for want of memory: the address space limited to 512 MB and the stack
limit (which glibc gives each new thread) at 1 GB, so that no thread's stack can be mapped, as a run
under `ulimit -v` meets it once the memory is taken. The run is out of memory, and says so as every
other out-of-memory is said, naming the file, with 1 (once it ended on SIGABRT, with a bare "Resource
temporarily unavailable" and 1, or "generating segments file failed: ..." and 2)."""
import os
import resource
import subprocess

import pytest

from conftest import BUILD_PATH, SOURCE_PATH

BIN = BUILD_PATH / "bin"
ELF = str(SOURCE_PATH / "tests" / "fixtures" / "cortexm" / "app.elf")
LIMIT = 512 << 20


def no_room_for_threads():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


# program and arguments ({out}: a fresh directory, left empty)
CASES = {
    "vorrel": ["vorrel", "-e", ELF, "--blocks", "{out}/b.csv", "--slice", "{out}/s.csv"],
    "ulvane stack-depth": ["ulvane", "stack-depth", ELF],
    "ulvane slice": ["ulvane", "slice", ELF, "{out}"],
    "ulvane diff": ["ulvane", "diff", ELF, ELF, "{out}"],
}


@pytest.mark.parametrize("argv", CASES.values(), ids=CASES.keys())
def test_a_thread_without_memory_for_its_stack_is_out_of_memory(tmp_path, argv):
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and hard < 1 << 30:
        pytest.skip("the stack limit cannot be raised to 1 GB here")
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.run([str(BIN / argv[0]), *[a.format(out=out) for a in argv[1:]]], capture_output=True,
                          text=True, timeout=300, preexec_fn=no_room_for_threads,
                          env=dict(os.environ, PELLAM_VORREL_CACHE_DIR=str(tmp_path / "cache")))
    assert proc.returncode == 1, proc.stderr[-2000:]
    errors = [l for l in proc.stderr.splitlines() if "| E |" in l]
    assert errors and errors[-1].endswith(f"| {ELF}: out of memory"), proc.stderr[-2000:]
    assert "Resource temporarily unavailable" not in proc.stderr
    assert list(out.iterdir()) == []
