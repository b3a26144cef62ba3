"""python -m pellam.service.vorrel PROGRAM [ARGS...] runs one of the package's programs."""
import sys

from ._programs import PROGRAMS, run

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    print(f"usage: python -m pellam.service.vorrel PROGRAM [ARGS...]\nprograms: {', '.join(PROGRAMS)}",
          file=sys.stderr if len(sys.argv) < 2 else sys.stdout)
    sys.exit(2 if len(sys.argv) < 2 else 0)
run(sys.argv[1], sys.argv[2:])
