#!/usr/bin/python3
"""Checks ulvane's stack depth and memory report on the real programs against the compilers'
and the linker's own figures.

For each ELF of the set that bench/realprogs.sh makes (every build of the matrix, the C
library aside) it runs `vorrel --dump-asm --plot` once, then `ulvane stack-depth` on that
listing and call graph twice (the default entries; every function the compiler gave a frame
as an entry) and `ulvane ostrell` with the build's linker map, and prints per ELF:
  frames    functions with a compiler frame / of them ulvane's frame below the compiler's
            (GCC's and clang's -fstack-usage, NAME.su beside the ELF; rustc's .stack_sizes)
  below     default entries / of them with a depth below the compiler's longest chain: the
            compiler's frames along objdump's direct calls (bl, blx; through a linker's veneer
            to its callee, the veneer 0 bytes), recursion cut and a callee without a compiler
            frame taken as 0, so the chain is a lower bound of the truth; then the same over
            every function as an entry
  silent    default entries whose figure rests on a callee the call graph misses (reachable
            from the entry by objdump's direct calls, through veneers, and not through the
            call graph) and that carry no warning and no has_unknown_callees
  cut       default entries whose depth is an upper bound across a cut cycle: the median of path/bound
            (worst_case_path_depth / worst_case_depth); exact: of them the entries whose exact
            longest chain (a depth-first search over ulvane's frames and the call graph of
            --plot, no function twice on a chain, within a budget of steps) finishes, and of
            those the ones whose path is below it, with the median path/exact (above 1 where
            the path goes round a recursion once or rests on callees the graph does not show)
  memory    ostrell's rom_total and ram_static_total beside the map's regions: the bytes that
            the ELF's sections take in each region of the map's Memory Configuration (by run
            address, and by load address for an image stored elsewhere, as ld
            --print-memory-usage counts), summed over the regions without "w" (ROM) and with
            it (RAM); "-" where the map gives no regions (ld.lld, the default script)

    stackreal.py --ulvane BIN --vorrel BIN [--only REGEX] [--details FILE] REALPROGS_DIR
"""
import argparse
import bisect
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

sys.setrecursionlimit(1 << 16)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stack_sizes import compiler_frames  # noqa: E402

VENEER_NAME = re.compile(r"^__(.+)_(?:veneer|from_thumb|change_to_arm)$|^__\w*Thunk_(.+)$")
CALL_RE = re.compile(r"^\s*([0-9a-f]+):\s+(bl|bl\.w|blx)\s+([0-9a-f]+)\b")
EXACT_BUDGET = 100000


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


class Image:
    """What readelf and objdump say about one ELF: symbols by address, sections, segments,
    direct calls between function starts."""

    def __init__(self, path, arch):
        self.path = path
        prefix = "arm-none-eabi-" if arch == "cortexm" else "aarch64-linux-gnu-"
        self.starts = []  # sorted FUNC starts
        self.sizes = {}
        self.by_name = {}  # global name -> address
        self.by_file = {}  # (file, local name) -> address
        self.names = defaultdict(set)
        veneer_names = {}
        file = ""
        for line in run(["readelf", "-sW", path]).splitlines():
            p = line.split()
            if len(p) < 8 or not p[0].endswith(":") or not p[0][:-1].isdigit():
                continue
            value, size, typ, bind, ndx, name = int(p[1], 16), int(p[2], 0), p[3], p[4], p[6], p[7]
            if typ == "FILE":
                file = os.path.basename(name)
                continue
            if ndx == "UND" or typ not in ("FUNC", "NOTYPE") or name.startswith("$"):
                continue
            a = value & ~1
            m = VENEER_NAME.match(name)
            if m:
                veneer_names[a] = next(g for g in m.groups() if g)
            if typ != "FUNC":
                continue
            self.names[a].add(name)
            self.sizes.setdefault(a, size)
            if bind == "LOCAL":
                self.by_file.setdefault((file, name), a)
            else:
                self.by_name.setdefault(name, a)
        self.starts = sorted(self.sizes)
        self.clones = {}  # (file, clone name without its number) -> address, where one
        count = defaultdict(int)
        for (f, n), a in self.by_file.items():
            m = re.match(r"(.+\.(?:isra|constprop|part|cold|lto_priv)(?:\.\d+)*?)\.\d+$", n)
            if m:
                count[(f, m.group(1))] += 1
                self.clones[(f, m.group(1))] = a
        for k, c in count.items():
            if c > 1:
                del self.clones[k]
        self.veneers = {}
        for a, n in veneer_names.items():
            t = self.by_name.get(n)
            if t is None:
                t = next((v for (f, k), v in self.by_file.items() if k == n), None)
            if t is not None:
                self.veneers[a] = t
        self.calls = defaultdict(set)
        listing = run([prefix + "objdump", "-d", "--no-show-raw-insn", path])
        for line in listing.splitlines():
            m = CALL_RE.match(line)
            if m:
                site, target = int(m.group(1), 16), int(m.group(3), 16)
                owner = self.owner(site)
                if owner is not None:
                    self.calls[owner].add(target)
        self.sections = []  # (name, type, addr, size, offset)
        for line in run(["readelf", "-SW", path]).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
            if m and "A" in m.group(6):
                self.sections.append((m.group(1), m.group(2), int(m.group(3), 16), int(m.group(5), 16),
                                      int(m.group(4), 16)))
        self.segments = []  # (offset, vaddr, paddr, filesz, memsz) of PT_LOAD
        for line in run(["readelf", "-lW", path]).splitlines():
            p = line.split()
            if p and p[0] == "LOAD":
                self.segments.append(tuple(int(x, 16) for x in p[1:6]))

    def owner(self, addr):
        i = bisect.bisect_right(self.starts, addr) - 1
        if i >= 0 and addr < self.starts[i] + max(self.sizes[self.starts[i]], 1):
            return self.starts[i]
        return None

    def callees(self, a):
        """Direct callees of a function; a veneer's callee is the function it jumps to."""
        if a in self.veneers:
            return {self.veneers[a]}
        return self.calls.get(a, set())

    def load_address(self, typ, addr, size, offset):
        for off, vaddr, paddr, filesz, memsz in self.segments:
            if not vaddr <= addr < vaddr + max(memsz, 1):
                continue
            if typ != "NOBITS" and size and not off <= offset < off + filesz:
                continue
            return paddr + addr - vaddr
        return addr


def su_frames(path, image):
    """Address -> the frame that -fstack-usage gives (the largest where two lines name one
    function), and the number of lines that name no function of the ELF."""
    frames, unmatched = {}, 0
    with open(path, errors="replace") as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) < 2 or not p[1].isdigit():
                continue
            loc, size = p[0], int(p[1])
            func = loc.rsplit(":", 1)[-1]
            src = os.path.basename(loc.split(":", 1)[0])
            # With -mcmse the function's body is __acle_se_<name>: its own name goes to the
            # secure gateway veneer the linker makes, which pushes nothing.
            a = image.by_name.get("__acle_se_" + func)
            if a is None:
                a = image.by_file.get((src, func), image.by_name.get(func))
            if a is None:
                # GCC's .su names a clone without the number its symbol ends in (f.isra, f.isra.0).
                a = image.clones.get((src, func))
            if a is None:
                unmatched += 1
                continue
            frames[a] = max(frames.get(a, 0), size)
    return frames, unmatched


def chain(a, frames, image, memo, on_path):
    """The compiler's longest chain from a: a lower bound (recursion cut, unknown frames 0)."""
    if a in memo:
        return memo[a]
    if a in on_path:
        return 0
    on_path.add(a)
    best = 0
    for c in image.callees(a):
        best = max(best, chain(c, frames, image, memo, on_path))
    on_path.discard(a)
    memo[a] = frames.get(a, 0) + best
    return memo[a]


def reach(start, succ):
    seen, todo = {start}, [start]
    while todo:
        for c in succ(todo.pop()):
            if c not in seen:
                seen.add(c)
                todo.append(c)
    return seen


class Exact:
    """The longest simple chain from an entry over the call graph: exhaustive inside each
    strongly connected component, each component's chains memoised by the node it is entered
    at (nothing on the path before it can be reached again from there)."""

    def __init__(self, frame, edges):
        # Callees in name order: a set of names iterates in an order that changes from run to
        # run, and where the budget runs out depends on it.
        self.frame, self.edges = frame, {n: sorted(cs) for n, cs in edges.items()}
        self.memo = {}
        self.scc = {}
        index, low, stack, on, n = {}, {}, [], set(), 0
        for root in list(edges):
            if root in index:
                continue
            work = [(root, iter(self.edges.get(root, ())))]
            index[root] = low[root] = n
            n += 1
            stack.append(root)
            on.add(root)
            while work:
                v, it = work[-1]
                for c in it:
                    if c not in index:
                        index[c] = low[c] = n
                        n += 1
                        stack.append(c)
                        on.add(c)
                        work.append((c, iter(self.edges.get(c, ()))))
                        break
                    if c in on:
                        low[v] = min(low[v], index[c])
                else:
                    work.pop()
                    if work:
                        low[work[-1][0]] = min(low[work[-1][0]], low[v])
                    if low[v] == index[v]:
                        while True:
                            w = stack.pop()
                            on.discard(w)
                            self.scc[w] = v
                            if w == v:
                                break

    def longest(self, entry, budget):
        self.steps, self.budget = 0, budget
        try:
            return self._enter(entry)
        except TimeoutError:
            return None

    def _enter(self, x):
        if x not in self.memo:
            self.memo[x] = self._walk(x, self.scc.get(x, x), {x})
        return self.memo[x]

    def _walk(self, n, comp, seen):
        self.steps += 1
        if self.steps > self.budget:
            raise TimeoutError
        best = 0
        for c in self.edges.get(n, ()):
            if self.scc.get(c, c) != comp:
                best = max(best, self._enter(c))
            elif c not in seen:
                seen.add(c)
                best = max(best, self._walk(c, comp, seen))
                seen.discard(c)
        return self.frame.get(n, 0) + best


def map_regions(path):
    """[(name, origin, length, attrs)] of a GNU ld map's Memory Configuration, without
    *default*."""
    out = []
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return out
    m = re.search(r"Memory Configuration\n\nName\s+Origin\s+Length\s+Attributes\n(.*?)\n\n", text, re.S)
    if not m:
        return out
    for line in m.group(1).splitlines():
        p = line.split()
        if len(p) >= 3 and p[0] != "*default*":
            out.append((p[0], int(p[1], 16), int(p[2], 16), p[3] if len(p) > 3 else ""))
    return out


def region_bytes(image, regions):
    used = defaultdict(int)
    for name, typ, addr, size, offset in image.sections:
        lma = image.load_address(typ, addr, size, offset)
        for rname, origin, length, _ in regions:
            if origin <= addr < origin + length:
                used[rname] += size
            elif typ != "NOBITS" and lma != addr and origin <= lma < origin + length:
                used[rname] += size
    return used


def is_rom(rname, attrs):
    if attrs:
        return "w" not in attrs.lower().split("!")[0]
    return bool(re.search(r"flash|rom", rname, re.I))


def median(xs):
    return f"{statistics.median(xs):.2f}" if xs else "-"


def check(args, name, base, arch, detail):
    elf = base + ".elf"
    image = Image(elf, arch)
    frames, unmatched = {}, 0
    if os.path.exists(base + ".su"):
        frames, unmatched = su_frames(base + ".su", image)
    elif name.startswith("rustfw"):
        frames = compiler_frames(elf)
    with tempfile.TemporaryDirectory() as tmp:
        listing, dot = os.path.join(tmp, "a.asm"), os.path.join(tmp, "c.dot")
        subprocess.run([args.vorrel, "-e", elf, "--dump-asm", listing, "--plot", dot, "-l", "ERROR"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        names = {}
        with open(listing, errors="replace") as f:
            for line in f:
                m = re.match(r"^([0-9a-f]+) <(.+)>:$", line.rstrip("\n"))
                if m:
                    names.setdefault(int(m.group(1), 16), m.group(2))
        edges = defaultdict(set)
        with open(dot, errors="replace") as f:
            for m in re.finditer(r'^"(.+?)" -> "(.+?)";$', f.read(), re.M):
                edges[m.group(1)].add(m.group(2))
        sd = [args.ulvane, "stack-depth", elf, "--architecture", arch, "--asm-path", listing, "--callgraph-dot", dot]
        default = json.loads(run(sd, stderr=subprocess.DEVNULL))["stack_analysis"]
        everyone = {}
        entries = sorted({names[a] for a in frames if a in names})
        if entries:
            everyone = json.loads(run(sd + ["--entry-functions", ",".join(entries)],
                                      stderr=subprocess.DEVNULL))["stack_analysis"]
        memory = None
        if os.path.exists(base + ".map"):
            memory = json.loads(run([args.ulvane, "ostrell", "--elf-path", elf, "--map-file", base + ".map"],
                                    stderr=subprocess.DEVNULL))
    addr_of = {n: a for a, n in names.items()}
    # Frames.
    low_frames = []
    for a, size in frames.items():
        n = names.get(a)
        got = everyone.get(n, {}).get("frame_size")
        if got is not None and got < size:
            low_frames.append(f"{n}: {got} < {size}")
    # Entries below the compiler's chain.
    memo = {}

    def below(report):
        out = []
        for n, item in report.items():
            a = addr_of.get(n)
            if a is None or "worst_case_depth" not in item:
                continue
            c = chain(a, frames, image, memo, set())
            if item["worst_case_depth"] < c:
                out.append(f"{n}: {item['worst_case_depth']} < {c}" + (" (no warning)" if not item.get("warnings") else ""))
        return out
    below_default, below_all = below(default), below(everyone) if everyone else []
    # Callees the call graph misses, without a warning.
    silent = []
    for n, item in default.items():
        a = addr_of.get(n)
        if a is None or item.get("has_unknown_callees") or any("unknown" in w for w in item.get("warnings", [])):
            continue
        truth = reach(a, image.callees)
        seen = {addr_of.get(x) for x in reach(n, lambda x: edges.get(x, ()))}
        missing = {t for t in truth if t in names and t not in seen}
        if missing:
            silent.append(f"{n}: {len(missing)} callees not in the call graph, e.g. "
                          + ", ".join(sorted(names[t] for t in missing)[:3]))
    # Cut cycles.
    frame_of = {n: item.get("frame_size", 0) for n, item in everyone.items()}
    for n, item in default.items():
        frame_of.setdefault(n, item.get("frame_size", 0))
    ratios, exact_ratios, exact_done, short = [], [], 0, []
    exact = Exact(frame_of, edges)
    for n, item in default.items():
        pd = item.get("worst_case_path_depth")
        if pd is None or not item.get("worst_case_depth"):
            continue
        ratios.append(pd / item["worst_case_depth"])
        ex = exact.longest(n, EXACT_BUDGET)
        if ex is None:
            continue
        exact_done += 1
        if ex:
            exact_ratios.append(pd / ex)
        if pd < ex:
            short.append(f"{n}: path {pd} < exact {ex} (bound {item['worst_case_depth']})")
    # Memory.
    mem = "-"
    mem_ok = None
    if memory is not None:
        s = memory.get("summary", {})
        regions = map_regions(base + ".map")
        if regions:
            used = region_bytes(image, regions)
            rom = sum(used[r] for r, _, _, attrs in regions if is_rom(r, attrs))
            ram = sum(used[r] for r, _, _, attrs in regions if not is_rom(r, attrs))
            mem_ok = rom == s.get("rom_total") and ram == s.get("ram_static_total")
            mem = f"ROM {s.get('rom_total')}/{rom} RAM {s.get('ram_static_total')}/{ram}"
            detail.append(f"{name}: regions " + ", ".join(f"{r} {used[r]}" for r, _, _, _ in regions))
        else:
            mem = f"ROM {s.get('rom_total')}/- RAM {s.get('ram_static_total')}/-"
    for line in low_frames[:30] + below_default[:30] + below_all[:30] + silent[:30] + short[:30]:
        detail.append(f"{name}: {line}")
    n_frames = len([a for a in frames if names.get(a) in everyone])
    print(f"{name:28} {n_frames:5}/{len(low_frames):<4} {len(default):4}/{len(below_default):<4} "
          f"{len(everyone):5}/{len(below_all):<4} {len(silent):6} {len(ratios):4} {median(ratios):>6} "
          f"{exact_done:4}/{len(short):<3} {median(exact_ratios):>6}  {mem}"
          + (f"  (su lines unmatched {unmatched})" if unmatched else ""), flush=True)
    return {"frames": len(low_frames), "below": len(below_default) + len(below_all), "silent": len(silent),
            "short": len(short), "memory": mem_ok, "has_frames": bool(frames)}


def index_entries(root):
    out = []
    with open(os.path.join(root, "INDEX.txt")) as f:
        for line in f:
            if line.startswith("#") or line.startswith("NAME"):
                continue
            p = line.split()
            if len(p) >= 2 and not p[0].endswith(".so"):
                out.append((p[0], "cortexm" if p[1] == "armcortexm" else p[1]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ulvane", required=True)
    ap.add_argument("--vorrel", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--details", default="")
    ap.add_argument("root")
    args = ap.parse_args()
    detail, results = [], {}
    print("frames: functions with a compiler frame / ulvane's below it; default and all: entries / below the")
    print("compiler's chain; silent: default entries resting on callees the call graph misses, no warning;")
    print("cut: entries bounded across a cut cycle, median path/bound; exact: searches finished / path below")
    print("the exact chain, median path/exact; memory: ostrell's total / the map's regions (ROM, RAM)")
    print(f"{'ELF':28} {'frames':>10} {'default':>9} {'all':>10} {'silent':>6} {'cut':>4} {'p/b':>6} "
          f"{'exact':>8} {'p/e':>6}  memory")
    for name, arch in index_entries(args.root):
        if args.only and not re.search(args.only, name):
            continue
        print(f"stackreal: {name}", file=sys.stderr, flush=True)
        try:
            results[name] = check(args, name, os.path.join(args.root, "elf", name), arch, detail)
        except (subprocess.CalledProcessError, OSError, ValueError) as e:
            print(f"{name:28} failed: {e}", flush=True)
        if args.details:
            with open(args.details, "w") as f:
                f.write("\n".join(detail) + "\n")
    print()
    print(f"Goals on {len(results)} ELFs: each goal with the ELFs that miss it")
    goals = [("no frame below the compiler's", lambda r: r["frames"]),
             ("no entry below the compiler's longest chain", lambda r: r["below"]),
             ("no entry resting on an unknown callee without a warning", lambda r: r["silent"]),
             ("no path below an exact chain that finished", lambda r: r["short"]),
             ("memory totals equal to the map's regions", lambda r: r["memory"] is False)]
    for goal, bad in goals:
        miss = [f"{n} {bad(r)}" if bad(r) is not True else n for n, r in results.items() if bad(r)]
        print(f"  {goal}: " + ("all met" if not miss else f"{len(miss)} miss: " + ", ".join(miss)))


if __name__ == "__main__":
    main()
