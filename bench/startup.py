"""What a short run costs a user, each run its own process: the build tree's programs (the
system libraries linked in) against the installed ones (Debian 12's shared libraries).

    python3 bench/startup.py [BUILD_DIR] [RUNS]      (default: build, 300)

The runs of the two programs alternate, so that the machine's load falls on both alike; the
median wall time of each, their ratio and the machine load are printed, then what the
dynamic loader says of the installed program's start (LD_DEBUG=statistics).
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 300
ELF = ROOT / "tests/fixtures/cortexm/app.elf"


def load1() -> str:
    return Path("/proc/loadavg").read_text().split()[0]


def wall(argv: list[str], cwd: str) -> float:
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def compare(title: str, prog: str, args: list[str], runs: int, cwd: str) -> None:
    static, shared = BUILD / "bin" / prog, BUILD / "package/bin" / prog
    times: dict[Path, list[float]] = {static: [], shared: []}
    before = load1()
    for _ in range(runs):
        for p in times:
            times[p].append(wall([str(p), *args], cwd))
    a, b = (statistics.median(times[p]) * 1000 for p in (static, shared))
    print(
        f"{title}: {a:.1f} ms build tree (static), {b:.1f} ms installed (shared), "
        f"ratio {b / a:.2f}, {b - a:+.1f} ms  [{runs} runs each, load {before} -> {load1()}]"
    )


def main() -> None:
    out = BUILD / "startup-bench"
    out.mkdir(exist_ok=True)
    for prog in ("vorrel", "ulvane"):
        for p in (BUILD / "bin" / prog, BUILD / "package/bin" / prog):
            if not p.is_file():
                sys.exit(f"no {p}: build the targets {prog}_program and {prog}_package")
    compare("vorrel --help", "vorrel", ["--help"], RUNS, str(out))
    compare("ulvane --help", "ulvane", ["--help"], RUNS, str(out))
    compare(
        "vorrel --elfinfo of a small ELF",
        "vorrel",
        ["-e", str(ELF), "--elfinfo", "info.csv"],
        max(RUNS // 3, 1),
        str(out),
    )
    stats = subprocess.run(
        [str(BUILD / "package/bin/vorrel"), "--help"],
        env={**os.environ, "LD_DEBUG": "statistics"},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        check=True,
    ).stderr
    print("installed vorrel, the dynamic loader's own figures:")
    for line in stats.splitlines():
        text = line.split(":", 1)[-1].strip()
        if text.startswith(("total startup", "time needed", "number of relocations", "final number")):
            print("  " + text)


main()
