"""trevand: trip counts checked against the code running under an emulator, the text
layout on a hand-checked function, and the entry points' argument handling."""
import gzip
import json
import os
import re
import subprocess

import pandas as pd
import pytest
import unicorn
from unicorn import arm64_const, arm_const

from pellam.service.vorrel import trevand
from conftest import BUILD_PATH, SOURCE_PATH

SRC = str(SOURCE_PATH)
BUILD = str(BUILD_PATH)
FIX = os.path.join(SRC, "tests", "fixtures", "trevand")
ARCHES = [("thumb", "cortexm"), ("a64", "aarch64")]


@pytest.fixture(scope="module")
def core_blocks(tmp_path_factory):
    """{fixture: (plain path, compressed path)}: the blocks files the core writes for the fixture ELFs."""
    out = {}
    tmp = tmp_path_factory.mktemp("core_blocks")
    for arch, _ in ARCHES:
        plain = str(tmp / (arch + ".blocks.csv"))
        packed_dir = tmp / "packed"
        packed_dir.mkdir(exist_ok=True)
        packed = str(packed_dir / (arch + ".blocks.csv"))
        elf = os.path.join(FIX, arch + ".elf")
        for path, extra in ((plain, []), (packed, ["-coc"])):
            subprocess.run([os.path.join(BUILD, "bin", "vorrel"), "-e", elf, "--blocks", path, "-l", "ERROR"] + extra,
                           check=True, capture_output=True)
        out[arch] = (plain, packed + ".gz")
    return out
COLUMNS = ["s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"]

LOOP_LINE = re.compile(r"^  (?P<id>[LR]\d+)\s+(?:loop|recursion)  header bb_(?P<header>0x[0-9a-f]+)  "
                       r"latch (?P<latches>\S+)  depth \d+.*?  trips (?P<trips>\S+)(?: (?P<prov>exact|likely))?  "
                       r"(?P<tail>.*)$")


def parse_loops(text):
    """{function: [loop dicts]} from the loops blocks of a rendering."""
    out = {}
    func = None
    for line in text.split("\n"):
        m = re.match(r"^function: (\S+) ", line)
        if m:
            func = m.group(1)
            out[func] = []
            continue
        m = LOOP_LINE.match(line)
        if m and func:
            d = m.groupdict()
            d["latches"] = [x[3:] for x in d["latches"].split(",")]
            g = re.search(r"@bb_(0x[0-9a-f]+)\); continue on", d["tail"])
            d["guard"] = g.group(1) if g else None
            out[func].append(d)
    return out


class Machine:
    """Runs one function of a fixture image and records the block starts it executes."""

    STACK = 0x80000
    BUF = 0x90000
    MAGIC = 0xA0000

    def __init__(self, arch):
        self.manifest = json.load(open(os.path.join(FIX, arch + ".json")))
        self.image = open(os.path.join(FIX, arch + ".bin"), "rb").read()
        self.thumb = self.manifest["thumb"]

    def run(self, name, block_starts, budget=2_000_000):
        m = self.manifest
        if self.thumb:
            uc = unicorn.Uc(unicorn.UC_ARCH_ARM, unicorn.UC_MODE_THUMB)
        else:
            uc = unicorn.Uc(unicorn.UC_ARCH_ARM64, unicorn.UC_MODE_ARM)
        base = m["base"] & ~0xFFF
        size = (m["base"] - base + len(self.image) + 0xFFFF) & ~0xFFF
        uc.mem_map(base, size)
        uc.mem_write(m["base"], self.image)
        for region in (self.STACK, self.BUF, self.MAGIC):
            uc.mem_map(region, 0x10000)
        words = [i + 1 for i in range(64)]
        words[5] = 0   # early exit of "early"
        words[24] = 40  # early exit of "early_lt"
        words[30] = 7   # found by "search"
        uc.mem_write(self.BUF, b"".join(w.to_bytes(4, "little") for w in words))
        fn = m["functions"][name]
        args = [self.BUF if a == "buf" else a for a in fn["args"]]
        trace = []
        starts = set(block_starts)

        def hook(_uc, address, _size, _data):
            if address in starts:
                trace.append(address)

        uc.hook_add(unicorn.UC_HOOK_CODE, hook)
        if self.thumb:
            regs = [arm_const.UC_ARM_REG_R0, arm_const.UC_ARM_REG_R1]
            uc.reg_write(arm_const.UC_ARM_REG_SP, self.STACK + 0x8000)
            uc.reg_write(arm_const.UC_ARM_REG_LR, self.MAGIC | 1)
            begin = fn["addr"] | 1
        else:
            regs = [arm64_const.UC_ARM64_REG_X0, arm64_const.UC_ARM64_REG_X1]
            uc.reg_write(arm64_const.UC_ARM64_REG_SP, self.STACK + 0x8000)
            uc.reg_write(arm64_const.UC_ARM64_REG_X30, self.MAGIC)
            begin = fn["addr"]
        for reg, value in zip(regs, args):
            uc.reg_write(reg, value)
        uc.emu_start(begin, self.MAGIC, count=budget)
        pc = uc.reg_read(arm_const.UC_ARM_REG_PC if self.thumb else arm64_const.UC_ARM64_REG_PC)
        return trace, (pc & ~1) == self.MAGIC


def runs_per_entry(trace, header, latches, guard):
    """Executions of the exit-test block in each entry into the loop."""
    counts = []
    prev = None
    for addr in trace:
        if addr == header and prev not in latches:
            counts.append(0)
        if addr == guard and counts:
            counts[-1] += 1
        prev = addr
    return counts


BLOCK_LINE = re.compile(r"^\[(?P<fn>.+)_(?P<addr>0x[0-9a-f]+)\] .*\biters(?P<op><=|=)(?P<n>\d+|\?)")


def block_iters(text):
    """{function: {block address: (op, count)}} for every block with an iters annotation."""
    out = {}
    func = None
    for line in text.split("\n"):
        m = re.match(r"^function: (\S+) ", line)
        if m:
            func = m.group(1)
            out[func] = {}
            continue
        m = BLOCK_LINE.match(line)
        if m and func and m.group("n") != "?":
            out[func][int(m.group("addr"), 16)] = (m.group("op"), int(m.group("n")))
    return out


@pytest.mark.parametrize("arch,name", ARCHES)
def test_counts_match_the_emulator(arch, name, core_blocks):
    path = core_blocks[arch][0]
    df = pd.read_csv(path, dtype=str, keep_default_na=False)
    starts = {}
    for fn, addr in zip(df["s1.name"], df["r.from_addr"]):
        starts.setdefault(fn, []).append(int(addr, 16))
    text = trevand.function_blocks_to_cfg(path, "", name)
    loops = parse_loops(text)
    iters = block_iters(text)
    machine = Machine(arch)
    exact = bounded = blocks = 0
    for fn, recs in loops.items():
        if not recs or fn == "helper" or fn not in machine.manifest["functions"]:
            continue
        trace, finished = machine.run(fn, starts[fn])
        for rec in recs:
            if rec["trips"] == "?":
                continue
            assert finished, f"{fn} did not return, yet {rec['id']} claims trips {rec['trips']}"
            if rec["trips"].startswith("<="):
                bound = int(rec["trips"][2:])
                # An upper bound holds for every block of the loop in every entry.
                entries = runs_per_entry(trace, int(rec["header"], 16), {int(x, 16) for x in rec["latches"]},
                                         int(rec["header"], 16))
                assert entries and max(entries) <= bound, (fn, rec, entries)
                bounded += 1
                continue
            if rec["prov"] != "exact":
                continue
            n = int(rec["trips"])
            counts = runs_per_entry(trace, int(rec["header"], 16), {int(x, 16) for x in rec["latches"]},
                                    int(rec["guard"], 16))
            assert counts and all(c == n for c in counts), (fn, rec["id"], n, counts)
            exact += 1
        if not finished:
            continue
        # Every block's runs in this one call against its iters annotation.
        ran = {a: trace.count(a) for a in set(starts[fn])}
        for addr, (op, n) in iters.get(fn, {}).items():
            if op == "=":
                assert ran[addr] == n, (fn, hex(addr), f"iters={n}", ran[addr])
            else:
                assert ran[addr] <= n, (fn, hex(addr), f"iters<={n}", ran[addr])
            blocks += 1
    assert exact >= 25 and bounded >= 2 and blocks >= 40


@pytest.mark.parametrize("arch,name", ARCHES)
def test_compressed_blocks_file_renders_the_same(arch, name, core_blocks):
    plain, packed = core_blocks[arch]
    with open(packed, "rb") as fh:
        assert fh.read(2) == b"\x1f\x8b"
    assert trevand.function_blocks_to_cfg(packed, "", name) == trevand.function_blocks_to_cfg(plain, "", name)


@pytest.mark.parametrize("arch,name", ARCHES)
def test_generator_agrees_with_the_core(arch, name, core_blocks):
    # The hand-made generator stands in where the core cannot write a file (TriCore): on
    # the compiled fixtures both must find the same loops, counts and per-block runs.
    core = trevand.function_blocks_to_cfg(core_blocks[arch][0], "", name)
    made = trevand.function_blocks_to_cfg(os.path.join(FIX, arch + ".blocks.csv"), "", name)
    core_loops, made_loops = parse_loops(core), parse_loops(made)
    shared = sorted(set(core_loops) & set(made_loops))
    assert len(shared) >= 30
    key = lambda recs: [(r["header"], r["trips"], r["prov"]) for r in recs]
    for fn in shared:
        assert key(core_loops[fn]) == key(made_loops[fn]), fn
    core_iters, made_iters = block_iters(core), block_iters(made)
    for fn in shared:
        assert core_iters.get(fn) == made_iters.get(fn), fn


# The faults the renderer must not repeat: each of these loops once got a wrong count.
FAULTS = {
    "thumb": {
        "step_after_cmp": "10 exact",      # cmp; add; bne runs the test 10 times
        "top_tested": "6 exact",           # the top test runs once more than the body
        "last_flags": "3 exact",           # bne reads the flags of adds, not of cmp
        "narrow_byte": "200 exact",
        "lt_step2": "10 exact",
        "gt_down4": "12 exact",
        "ldrd_limit": "?",                 # ldrd writes r3
        "pop_limit": "?",                  # pop {r3} writes r3
        "step_some_laps": "?",             # the step runs on every other lap
        "test_some_laps": "?",             # the exit test runs on every other lap
        "ne_no_divide": "?",               # step 3 never meets 10: the counter wraps
        "limit_below_cmp": "?",            # the limit is rewritten below the compare
        "call_clobber": "?",               # the call rewrites r0, the limit
    },
    "a64": {
        "step_after_cmp": "10 exact",
        "w_write": "5 exact",              # mov w3, #5 writes x3
        "lsr_wide": "16 exact",            # a 64-bit lsr keeps all 64 bits
        "lsl_narrow": "12 exact",          # a 32-bit lsl drops bit 32
        "last_flags": "3 exact",
        "top_tested": "6 exact",
        "lt_step4": "8 exact",
        "ldp_limit": "?",
        "limit_below_cmp": "?",
    },
}


@pytest.mark.parametrize("arch,name", ARCHES)
def test_mended_faults(arch, name, core_blocks):
    path = core_blocks[arch][0]
    wanted = FAULTS[arch]
    loops = parse_loops(trevand.function_blocks_to_cfg(path, ",".join(wanted), name))
    for fn, expect in wanted.items():
        (rec,) = loops[fn]
        got = rec["trips"] + (" " + rec["prov"] if rec["prov"] else "")
        assert got == expect, (fn, rec)


def sum_array_frame():
    return pd.DataFrame(
        [
            ["sum_array", "sum_array", "0x1000", "0x1004", "movs r3, #0\nmovs r0, #0\n", "sum_array\t0x1004",
             "sum.c:3"],
            ["sum_array", "sum_array", "0x1004", "0x100c", "adds r0, r0, r3\nadds r3, #1\ncmp r3, #10\nbne 0x1004\n",
             "sum_array\t0x1004\nsum_array\t0x100c", "sum.c:4"],
            ["sum_array", "sum_array", "0x100c", "0x100e", "bx lr\n", float("nan"), float("nan")],
        ],
        columns=COLUMNS,
    )


def test_layout_of_a_hand_checked_function():
    df = sum_array_frame()
    text = trevand.df_to_cfg_text(df)
    dash = "\u2014"
    assert text == "\n".join([
        "function: sum_array (entry: bb_0x1000)",
        "",
        "loops: 1 (1 with a derived trip count; max nesting depth 1)",
        "  iters = executions of a block per single call of sum_array (product of enclosing trip counts);",
        f"  ? = not derivable from the code {dash} treat that block's cost as per-iteration, not per-call.",
        "  A block with no iters annotation is in no loop and runs once per call.",
        "  L1  loop  header bb_0x1004  latch bb_0x1004  depth 1  blocks 1  source=sum.c:4  trips 10 exact  "
        "(init r3=0 @bb_0x1000; step +1 (adds r3, #1 @bb_0x1004); limit 10 (cmp r3, #10 @bb_0x1004); continue on ne)",
        "",
        "[sum_array_0x1000] 0x1000-0x1004  (entry)",
        "source: sum.c:3",
        "  movs r3, #0",
        "  movs r0, #0",
        "  -> bb_0x1004",
        "",
        "[sum_array_0x1004] 0x1004-0x100c  (loop-header L1, trips=10, iters=10)",
        "source: sum.c:4",
        "  adds r0, r0, r3",
        "  adds r3, #1",
        "  cmp r3, #10",
        "  bne 0x1004",
        "  -> bb_0x1004 (ne=taken, back-edge, loop L1), bb_0x100c (eq=fallthrough)",
        "",
        "[sum_array_0x100c] 0x100c-0x100e  (exit)",
        "  bx lr",
        "",
    ])
    assert list(df["_from_int"]) == [0x1000, 0x1004, 0x100C]


def tricore_frame(rows):
    return pd.DataFrame([["f", "f"] + r for r in rows], columns=COLUMNS)


def test_tricore_rows():
    # A hardware loop entered with a2=9 runs its body 10 times; a jlt.u loop counts up by 2.
    df = tricore_frame([
        ["0x80000000", "0x80000004", "mov.a a2, #9\n", "f\t0x80000004", ""],
        ["0x80000004", "0x8000000c", "st.w [a4], d2\nloop a2, 0x80000004\n", "f\t0x80000004\nf\t0x8000000c", ""],
        ["0x8000000c", "0x80000010", "mov d3, #0\n", "f\t0x80000010", ""],
        ["0x80000010", "0x80000018", "add d3, d3, #2\njlt.u d3, #20, 0x80000010\n", "f\t0x80000010\nf\t0x80000018",
         ""],
        ["0x80000018", "0x8000001c", "jz.a a4, 0x80000020\n", "f\t0x8000001c\nf\t0x80000020", ""],
        ["0x8000001c", "0x80000020", "ret \n", "", ""],
        ["0x80000020", "0x80000024", "ret \n", "", ""],
    ])
    text = trevand.df_to_cfg_text(df, ["f"], "tricore")
    (l1, l2) = parse_loops(text)["f"]
    assert (l1["trips"], l1["prov"]) == ("10", "exact")
    assert "hardware loop: a2=9 @entry (mov.a a2, #9 @bb_0x80000000); `loop a2, 0x80000004` tests a2" in text
    assert (l2["trips"], l2["prov"]) == ("10", "exact")
    assert "bb_0x80000010 (lo=taken, back-edge, loop L2), bb_0x80000018 (hs=fallthrough)" in text
    assert "bb_0x8000001c (nz=fallthrough), bb_0x80000020 (z=taken)" in text


def test_taken_edge_never_labelled_fallthrough():
    # The fall-through block 0x100 is not listed: the only successor is the taken target.
    df = tricore_frame([
        ["0x10", "0x18", "cmp r3, #1\nbeq 0x40\n", "f\t0x40", ""],
        ["0x40", "0x44", "bx lr\n", "", ""],
    ])
    assert "  -> bb_0x40 (eq=taken)" in trevand.df_to_cfg_text(df)


def test_argument_errors_and_notices(tmp_path):
    df = sum_array_frame()
    with pytest.raises(ValueError) as e:
        trevand.df_to_cfg_text(df, None, "CortexM")
    assert str(e.value) == "Unknown arch 'CortexM'. Choose from: ['cortexm', 'aarch64', 'tricore']"
    assert "_from_int" not in df.columns
    with pytest.raises(TypeError, match="^functions must be a list of names, or None for every function$"):
        trevand.df_to_cfg_text(df, "sum_array")
    assert "_from_int" in df.columns
    with pytest.raises(ValueError, match=r"^functions=\[\] names no function; pass None to render every function$"):
        trevand.df_to_cfg_text(df, [])
    notice = ("Function 'missing' not found in binary, the function is either inlined or wrong symbol name "
              "was provided.")
    assert trevand.df_to_cfg_text(df, ["missing"]) == notice
    text = trevand.df_to_cfg_text(df, ["missing", "sum_array", "sum_array"])
    assert text.startswith(notice + "\n" + "-" * 60 + "\n\nfunction: sum_array ")
    assert text.count("function: sum_array") == 1
    bad = sum_array_frame()
    bad.loc[1, "r.from_addr"] = float("nan")
    with pytest.raises(ValueError, match="base 16"):
        trevand.df_to_cfg_text(bad)
    assert "_from_int" not in bad.columns


def test_csv_entry_point(tmp_path):
    # A function literally named "nan" is a name, and an empty cell is missing.
    rows = sum_array_frame()
    other = rows.copy()
    other["s1.name"] = "nan"
    other["s1.long_name"] = "nan"
    path = tmp_path / "blocks.csv"
    pd.concat([other, rows]).to_csv(path, index=False)
    text = trevand.function_blocks_to_cfg(str(path), " sum_array , ,nan ", "cortexm")
    parts = text.split("\n" + "-" * 60 + "\n\n")
    assert [p.split("\n")[0] for p in parts] == ["function: nan (entry: bb_0x1000)",
                                                "function: sum_array (entry: bb_0x1000)"]
    assert "[sum_array_0x100c] 0x100c-0x100e  (exit)\n  bx lr\n" in text
    assert trevand.function_blocks_to_cfg(str(path), ",", "cortexm") == text
    with pytest.raises(FileNotFoundError):
        trevand.function_blocks_to_cfg(str(tmp_path / "none.csv"), "", "cortexm")
    # A directory is no missing file: the reason is its own.
    with pytest.raises(RuntimeError, match=re.escape(f"[Errno 21] Is a directory: '{tmp_path}'")):
        trevand.function_blocks_to_cfg(str(tmp_path), "", "cortexm")


def test_tricore_blocks_file():
    # Hand-written TriCore rows: a hardware loop entered with a2 = 9 (through a copy), a
    # register-limit loop around a call that keeps the upper context, and a jnz countdown.
    text = trevand.function_blocks_to_cfg(os.path.join(FIX, "tricore.blocks.csv"), "tc_loops, tc_down", "tricore")
    loops = parse_loops(text)
    assert [(r["id"], r["trips"], r["prov"]) for r in loops["tc_loops"]] == [("L1", "10", "exact"),
                                                                             ("L2", "10", "exact")]
    assert [(r["trips"], r["prov"]) for r in loops["tc_down"]] == [("5", "exact")]
    assert "(hardware loop: a2=9 @entry (mov.a a2, d15 @bb_0x80000000 <- mov d15, #9 @bb_0x80000000)" in text
    assert "[tc_loops_0x80000018] 0x80000018-0x8000001c  (loop-header L2, trips=10, iters=10)\nsource: loops.c:6\n" \
           "  call 0x80001000\n  -> bb_0x8000001c\n" in text
    assert "-> bb_0x80000104 (nz=taken, back-edge, loop L1), bb_0x8000010a (z=fallthrough)" in text
