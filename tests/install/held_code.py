"""The Debian sources whose code ELF files hold, read from the files themselves: a function the file
defines (a template instance, an inline function compiled out of line) whose first line-table row
lies in a header of another project is that project's code, and the header's package (dpkg -S)
names its source. Inline code merged into the file's own functions (a one-line accessor of a
library's header) is no function of the library's. The files need their line tables (a build with
debug information, not yet stripped).
  usage: held_code.py TREE... -- ELF...
Prints "SOURCE FILE HEADER" for each source and file (one header as the example), headers under a
TREE (the project's own) aside; ends with 1, naming the files, when a file has no line tables or a
header belongs to no package."""
import collections
import re
import subprocess
import sys

ROW = re.compile(r"^\S+\s+\d+\s+(0x[0-9a-f]+)(?:\s|$)")


def functions(elf):
    """The start addresses of the functions the file defines."""
    out = subprocess.run(["nm", "--defined-only", elf], capture_output=True, text=True, check=True).stdout
    return {int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) >= 3 and f[1] in "TtWw"}


def headers_of_functions(elf, starts):
    """Each header (an absolute path) in which a function of `starts` begins."""
    rows = subprocess.run(["readelf", "--debug-dump=decodedline", elf], capture_output=True, text=True,
                          check=True).stdout
    found, current, any_rows = {}, None, False
    for line in rows.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            current = line[:-1]  # readelf names the file whenever the rows move to another
            continue
        m = ROW.match(line)
        if m and current:
            any_rows = True
            address = int(m.group(1), 16)
            if address in starts and current.startswith("/"):
                found.setdefault(current, address)
    return found if any_rows else None


def main(argv):
    split = argv.index("--")
    trees, elves = [t.rstrip("/") + "/" for t in argv[:split]], argv[split + 1:]
    by_header = collections.defaultdict(set)
    bad = []
    for elf in elves:
        found = headers_of_functions(elf, functions(elf))
        if found is None:
            bad.append(f"{elf}: no line tables (build with debug information)")
            continue
        for header in found:
            if not any(header.startswith(t) for t in trees):
                by_header[header].add(elf)
    if not by_header:
        print("\n".join(bad), file=sys.stderr)
        return 1 if bad else 0
    owners = subprocess.run(["dpkg", "-S", *sorted(by_header)], capture_output=True, text=True).stdout
    package_of = {}
    for line in owners.splitlines():
        packages, _, path = line.partition(": ")
        if path in by_header and not packages.startswith("diversion by"):
            package_of[path] = packages.split(",")[0].strip().split(":")[0]
    bad += [f"{h}: code of this header in {' '.join(sorted(by_header[h]))}, and no Debian package owns it"
            for h in sorted(by_header) if h not in package_of]
    source_of = {}
    for package in sorted(set(package_of.values())):
        source_of[package] = subprocess.run(["dpkg-query", "-W", "-f=${source:Package}", package], capture_output=True,
                                            text=True, check=True).stdout
    held = {}
    for header, package in package_of.items():
        for elf in by_header[header]:
            held.setdefault((source_of[package], elf), header)
    for (source, elf), header in sorted(held.items()):
        print(source, elf, header)
    if bad:
        print("\n".join(bad), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
