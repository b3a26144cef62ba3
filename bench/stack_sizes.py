#!/usr/bin/python3
"""Checks the stack depth on the Rust firmware against the compiler's own frames.

rustc -Z emit-stack-sizes leaves every function's frame in the section .stack_sizes (the
function's address, then its size as ULEB128). For each ELF given (default: every
rustfw-* of bench/realprogs.sh) this runs `ulvane stack-depth` with every function as an
entry, named as the listing of `vorrel --dump-asm` heads it, and counts:
  frames      functions whose measured frame differs from the compiler's
  twice       functions the listing names otherwise than the call graph (two nodes each)
  unknown     callees reported "unknown (assumed N bytes)" / those of them with a real frame
  below       entries whose depth is below the longest chain of the compiler's frames along
              objdump's direct calls (chains through recursion are left out), and of them
              those at 0

    stack_sizes.py --ulvane BIN --vorrel BIN [ELF...]      (default REALPROGS_DIR/elf/rustfw-*.elf)
"""
import argparse
import glob
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
from collections import defaultdict


def sections(data):
    is64 = data[4] == 2
    if is64:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    out = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if is64:
            name, typ, _flags, addr, off, size = struct.unpack_from("<IIQQQQ", data, at)
        else:
            name, typ, _flags, addr, off, size = struct.unpack_from("<IIIIII", data, at)
        out.append([name, typ, addr, off, size])
    strtab = out[shstrndx]
    for s in out:
        end = data.index(b"\0", strtab[3] + s[0])
        s[0] = data[strtab[3] + s[0]:end].decode()
    return is64, {s[0]: s for s in out}


def compiler_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    is64, secs = sections(data)
    sec = secs.get(".stack_sizes")
    if not sec:
        return {}
    frames = {}
    pos, end = sec[3], sec[3] + sec[4]
    width = 8 if is64 else 4
    while pos < end:
        addr = int.from_bytes(data[pos:pos + width], "little") & ~1
        pos += width
        size = shift = 0
        while True:
            b = data[pos]
            pos += 1
            size |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        frames[addr] = size
    return frames


def direct_calls(path, objdump):
    """Caller start -> callee starts, from objdump's listing and the symbol table."""
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    calls = defaultdict(set)
    cur = None
    for line in text.splitlines():
        m = re.match(r"^([0-9a-f]+) <.*>:$", line)
        if m:
            cur = int(m.group(1), 16)
            continue
        m = re.match(r"^\s*[0-9a-f]+:\s+(bl|bl\.w|blx)\s+([0-9a-f]+)\b", line)
        if m and cur is not None:
            calls[cur].add(int(m.group(2), 16))
    return calls


def longest(addr, frames, calls, memo, on_path):
    """The compiler's longest chain from addr, or None through recursion or a frameless callee."""
    if addr in memo:
        return memo[addr]
    if addr in on_path or addr not in frames:
        return None
    on_path.add(addr)
    best = 0
    for c in calls.get(addr, ()):
        sub = longest(c, frames, calls, memo, on_path)
        if sub is None:
            on_path.discard(addr)
            memo[addr] = None
            return None
        best = max(best, sub)
    on_path.discard(addr)
    memo[addr] = frames[addr] + best
    return memo[addr]


def check(args, elf):
    with open(elf, "rb") as f:
        machine = struct.unpack_from("<H", f.read(20), 18)[0]
    arch = "cortexm" if machine == 40 else "aarch64"  # EM_ARM, else EM_AARCH64
    objdump = "arm-none-eabi-objdump" if arch == "cortexm" else "aarch64-linux-gnu-objdump"
    frames = compiler_frames(elf)
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "a.asm")
        dot = os.path.join(tmp, "c.dot")
        subprocess.run([args.vorrel, "-e", elf, "--dump-asm", listing, "--plot", dot, "-l", "ERROR"], check=True)
        with open(dot) as f:
            graph_nodes = set(re.findall(r'^"(.+?)";$', f.read(), re.M))
        names = {}  # address -> the name the listing heads it with (of several aliases, one)
        with open(listing) as f:
            for line in f:
                m = re.match(r"^([0-9a-f]+) <(.+)>:$", line.rstrip("\n"))
                if m:
                    names.setdefault(int(m.group(1), 16), m.group(2))
        entries = sorted({names[a] for a in frames if a in names})
        entry_file = ",".join(entries)
        report = json.loads(subprocess.run([args.ulvane, "stack-depth", elf, "--architecture", arch,
                                            "--entry-functions", entry_file], check=True,
                                           stdout=subprocess.PIPE, text=True).stdout)
    sa = report["stack_analysis"]
    calls = direct_calls(elf, objdump)
    memo = {}
    by_name = {n: a for a, n in names.items()}
    frame_diff = []
    for a, size in frames.items():
        n = names.get(a)
        if n in sa and "frame_size" in sa[n] and sa[n]["frame_size"] != size:
            frame_diff.append(f"{n}: {sa[n]['frame_size']} vs {size}")
    # A function the listing and the call graph name differently is two nodes of the search.
    twice = sorted(n for a, n in names.items() if a in frames and n not in graph_nodes)
    unknown = real = 0
    for item in sa.values():
        for w in item.get("warnings", []):
            m = re.match(r"unknown callee: (.*) \(assumed \d+ bytes\)", w)
            if m:
                unknown += 1
                real += m.group(1) in by_name and by_name[m.group(1)] in frames
    below, at_zero = [], 0
    for n in entries:
        chain = longest(by_name[n], frames, calls, memo, set())
        if chain is None or "worst_case_depth" not in sa.get(n, {}):
            continue
        if sa[n]["worst_case_depth"] < chain:
            below.append(f"{n}: {sa[n]['worst_case_depth']} < {chain}")
            at_zero += sa[n]["worst_case_depth"] == 0
    print(f"{os.path.basename(elf):24} functions {len(frames):4}  frames differ {len(frame_diff):3}  "
          f"twice {len(twice):3}  unknown {unknown:4} ({real} with a frame)  "
          f"below {len(below):3} of {len(entries)} ({at_zero} at 0)")
    if args.verbose:
        for line in frame_diff + [f"twice: {t}" for t in twice] + below:
            print("   ", line)
    return not (frame_diff or twice or below)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ulvane", required=True)
    ap.add_argument("--vorrel", required=True)
    ap.add_argument("-v", "--verbose", action="store_true")
    ap.add_argument("elf", nargs="*")
    args = ap.parse_args()
    elfs = args.elf or sorted(glob.glob(os.path.join(os.environ.get("REALPROGS_DIR", "/work/realprogs"), "elf",
                                                     "rustfw-*.elf")))
    if not elfs:
        sys.exit("stack_sizes: no ELF (run bench/realprogs.sh first)")
    ok = all([check(args, e) for e in elfs])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
