"""python -m pellam.service.vorrel PROGRAM [ARGS...] runs one of the package's programs."""
import sys

from ._programs import PROGRAMS, run

USAGE = f"usage: python -m pellam.service.vorrel PROGRAM [ARGS...]\nprograms: {', '.join(PROGRAMS)}"

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(USAGE, file=sys.stderr if len(sys.argv) < 2 else sys.stdout)
    sys.exit(2 if len(sys.argv) < 2 else 0)
if sys.argv[1] not in PROGRAMS:
    # A mistyped name is a usage error, said as one, not a traceback.
    print(f"{USAGE}\npython -m pellam.service.vorrel: error: unknown program {sys.argv[1]!r}", file=sys.stderr)
    sys.exit(2)
run(sys.argv[1], sys.argv[2:])
