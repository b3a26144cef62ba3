#!/usr/bin/env python3
"""Runs one command as a process of its own and writes its wall time and its processor time
(user + system, from the children's resource usage) in seconds with microsecond digits:
/usr/bin/time's 10 ms steps are too coarse for runs of a tenth of a second.

    timed.py OUT_FILE [--stdout FILE] CMD [ARG...]
        exits with CMD's status; OUT_FILE gets "WALL CPU"; --stdout sends CMD's output to FILE
        (no shell in between to count)
"""
import os
import resource
import subprocess
import sys
import time


def main():
    out, cmd = sys.argv[1], sys.argv[2:]
    sink = None
    if cmd[:1] == ["--stdout"]:
        sink, cmd = open(cmd[1], "wb"), cmd[2:]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    status = subprocess.call(cmd, stdout=sink)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    with open(out, "w") as f:
        f.write("%.6f %.6f\n" % (wall, cpu))
    return status


if __name__ == "__main__":
    sys.exit(main())
