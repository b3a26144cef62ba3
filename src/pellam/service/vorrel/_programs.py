"""The command-line programs that ship with the package, found beside it wherever it is installed."""
import os
import sys

from ._layout import PROGRAM_DIR

PROGRAMS = ("vorrel", "sorvil", "pettrice", "moskin", "frostel", "kelbrin", "esgrin", "zelvic",
            "garvul", "tresk", "wendrel", "TraceDataValidator", "ulvane", "halvern")


def program_path(name):
    """The path of the program `name` of this installation."""
    if name not in PROGRAMS:
        raise ValueError(f"unknown program {name!r}; the programs are: {', '.join(PROGRAMS)}")
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), PROGRAM_DIR, name))


def run(name, args):
    """Replaces this process with the program `name` run with `args`."""
    path = program_path(name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{name}: the program is not installed at {path}")
    os.execv(path, [path, *args])


def main():
    """Entry point of the installed command scripts: runs the program named like the script."""
    run(os.path.basename(sys.argv[0]), sys.argv[1:])
