#!/usr/bin/python3
"""Writes what Python's argparse answers for each case of the option parser tests:
argparse_cases.inc for the parsers built in argparse_test.cpp, and ../vorrel/run/cli_cases.inc
for the vorrel program's own parser (vorrel::make_parser). The parsers here mirror those; run
this script with /usr/bin/python3 after changing either, and commit the regenerated files."""
import argparse
import contextlib
import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def upper(text):
    return text.upper()


def vorrel():
    p = argparse.ArgumentParser(
        prog="vorrel",
        description="Analyses an ELF file built for an embedded target (ARM Cortex-M, AArch64, TriCore): "
                    "disassembly, basic blocks, control-flow and call graphs, source lines, symbol maps and "
                    "binary diffs, each written to the file its option names.")
    p.add_argument("-e", "--elf", required=True, help="ELF file path")
    p.add_argument("-d", "--elf-debug", default="",
                   help="ELF.debug file path, which holds .symtab and other debug sections data")
    p.add_argument("-ce", "--comparing-elf", default="", help="Path to comparing elf, used for bindiff")
    p.add_argument("-cd", "--comparing-elf-debug", default="",
                   help="Path to comparing elf debug file, used for bindiff")
    p.add_argument("-co", "--compare-out", default="", help="Output directory for files created by bindiff")
    p.add_argument("-cv", "--compare-verbose", action="store_true",
                   help="Dump verbose info for bindiff. If false, dumps only diff summary file.")
    p.add_argument("--slice", default="",
                   help="Slice ELF's assembly instructions into segments. Dump data to 'csv' or 'json' format.")
    p.add_argument("--blocks", default="", help="Slice ELF's assembly instructions into blocks.")
    p.add_argument("--plot", default="", help="Plot CFG in either .png or .dot file.")
    p.add_argument("--elfinfo", default="", help="Generate .elfinfo.csv file with basic elf information.")
    p.add_argument("--dump-sym-map", default="",
                   help="Dump in provided map file, all blocks of all symbols. Data dumped is: symbol name "
                        "[+offset], block start address and block size.")
    p.add_argument("--dump-symbols", default="", help="Output CSV file to dump symbols in.")
    p.add_argument("--dump-vars", default="",
                   help="Output CSV file to dump global and static symbols and functions that access them.")
    p.add_argument("--dump-asm", default="", help="Output ASM file.")
    p.add_argument("--dump-cfg", action="store_true",
                   help="Pickle and dump generated CFG in elfs' dirname. This option alone won't trigger CFG "
                        "generation, it must be additionally requested. Works only for angr generated CFG. If "
                        "provided and dumped CFG file already exists, it will be regenerated.")
    p.add_argument("--cfg-dir", default="",
                   help="Directory where to [do lookup of/dump] generated CFGs. Default: elf's directory.")
    p.add_argument("--filter-functions", action="store_true")
    p.add_argument("--architecture", help="Machine architecture")
    p.add_argument("--deps-info", default="", help="JSON file containing symbol dependency info")
    p.add_argument("--use-angr", action=argparse.BooleanOptionalAction, help="Use angr for processing")
    p.add_argument("--include_unknown", action=argparse.BooleanOptionalAction, default=False,
                   help="Include unknown instructions in blocks")
    p.add_argument("-l", "--log", default="INFO", type=upper,
                   choices=["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"], help="Logging level")
    p.add_argument("-mtts", "--map-test-to-symbol", default="", help="Path to mtts json config file.")
    p.add_argument("-stcfg", "--slice-to-cfg", default="", help="Path to slice data in csv format.")
    p.add_argument("-coc", "--compress-out-csv", action="store_true",
                   help="Enables compressed csv output for slice data, symbol maps and var list")
    return p


def front():
    p = argparse.ArgumentParser(prog="front", description="Data Provider\n  two lines kept",
                                formatter_class=argparse.RawTextHelpFormatter)
    sub = p.add_subparsers(title="subcommands", dest="command", required=True)
    diff = sub.add_parser("diff", help="diff - find differences between two elfs")
    diff.add_argument("elf1", help="1st elf to compare")
    diff.add_argument("elf2", help="2nd elf to compare")
    diff.add_argument("out", help="output directory")
    diff.add_argument("--architecture", help="machine architecture")
    diff.add_argument("--wex", action="store_true", help="WEX ELF mode")
    sl = sub.add_parser("slice", help="slice one elf", aliases=["sl"])
    sl.add_argument("elf", help="elf to slice")
    sl.add_argument("-j", "--jobs", type=int, default=4, help="Number of jobs. Default: %(default)s")
    sub.add_parser("quiet")
    p.add_argument("-p", "--progress", action="store_true", help="Show progress")
    p.add_argument("-l", "--log", default="INFO", type=upper,
                   choices=["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"], help="Logging level\nsecond line")
    return p


def misc():
    p = argparse.ArgumentParser(prog="misc", description="A parser that exercises most kinds of argument, "
                                "with a description long enough to be wrapped over several lines.",
                                epilog="Epilog text for %(prog)s.")
    p.add_argument("src", help="source file")
    p.add_argument("extra", nargs="*", help="extra files")
    p.add_argument("-n", "--count", type=int, default=3, help="how many (default %(default)s)")
    p.add_argument("-r", "--ratio", type=float, help="a ratio")
    p.add_argument("-m", "--mode", type=int, choices=[1, 2, 3], help="mode number")
    p.add_argument("-v", "--verbose", action="count", help="more output")
    p.add_argument("-I", "--include", action="append", metavar="DIR", help="include directory")
    p.add_argument("--const", action="store_const", const="yes", dest="konst")
    p.add_argument("--no-thing", action="store_false", dest="thing")
    p.add_argument("--pair", nargs=2, metavar=("LO", "HI"), help="two values")
    p.add_argument("--maybe", nargs="?", const="C", default="D", help="optional value")
    p.add_argument("--many", nargs="+", help="one or more")
    g = p.add_argument_group("output", "Where results go.")
    g.add_argument("-o", "--out", default="out.csv", help="output file")
    m = p.add_mutually_exclusive_group()
    m.add_argument("--fast", action="store_true", help="go fast")
    m.add_argument("--slow", action="store_true", help="go slow")
    p.add_argument("--a-very-long-option-name-that-pushes-help", metavar="VALUE",
                   help="help that starts on the next line because the invocation is long")
    return p


def abbrev():
    p = argparse.ArgumentParser(prog="abbrev")
    p.add_argument("--foo", action="store_true")
    p.add_argument("--foobar", default="x")
    p.add_argument("--fob", type=int)
    p.add_argument("-x", action="store_true")
    p.add_argument("-y", action="store_true")
    p.add_argument("-z", default="")
    return p


def noabbrev():
    p = argparse.ArgumentParser(prog="noabbrev", allow_abbrev=False)
    p.add_argument("--foobar", default="x")
    return p


def excl():
    p = argparse.ArgumentParser(prog="excl", formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    m = p.add_mutually_exclusive_group(required=True)
    m.add_argument("--red", action="store_true", help="red")
    m.add_argument("--blue", default="b", help="blue")
    p.add_argument("-k", type=int, default=7, help="k value")
    p.add_argument("--version", action="version", version="%(prog)s 1.2")
    return p


def pos():
    p = argparse.ArgumentParser(prog="pos")
    p.add_argument("a")
    p.add_argument("b", nargs="?", default="B")
    p.add_argument("c", nargs="+", type=int, choices=[1, 2, 3, 4])
    p.add_argument("--opt")
    return p


def longprog():
    p = argparse.ArgumentParser(prog="a-rather-long-program-name-for-usage",
                                description="Uses a well-known-hyphenated-word-that-is-quite-long here.")
    p.add_argument("--alpha", help="first of several options with a well-known-hyphenated-expression")
    p.add_argument("--beta", type=float, default=0.5, help="default %(default)s of type %(type)s")
    p.add_argument("--gamma", choices=["x", "y"], default="x", help="pick from %(choices)s")
    p.add_argument("inputs", nargs="*", metavar="INPUT")
    p.add_argument("target")
    return p


def nodest():
    p = argparse.ArgumentParser(prog="nodest")
    sub = p.add_subparsers(required=True, help="what to do")
    a = sub.add_parser("run", help="run it")
    a.add_argument("--fast", action="store_true")
    a.set_defaults(kind="run")
    sub.add_parser("stop")
    p.add_argument("-q", action="store_true")
    return p


PARSERS = {"vorrel": vorrel, "front": front, "misc": misc, "abbrev": abbrev, "noabbrev": noabbrev,
           "excl": excl, "pos": pos, "longprog": longprog, "nodest": nodest}

CASES = [
    ("vorrel", ["-e", "a.elf"], 80),
    ("vorrel", ["--elf=a.elf", "-l", "debug", "-cv", "-coc", "--use-angr"], 80),
    ("vorrel", ["-ea.elf", "-ce", "b.elf", "-mtts", "m.json", "-stcfg", "s.csv", "--no-include_unknown"], 80),
    ("vorrel", ["-e", "a", "--no-use-angr", "--include_unknown", "-l", "Warning"], 80),
    ("vorrel", ["-e", "a", "-mtts=cfg.json", "--comparing=b", "--arch", "arm"], 80),
    ("vorrel", ["-e", "a", "-mt", "x"], 80),
    ("vorrel", ["-e", "a", "-c", "x"], 80),
    ("vorrel", ["-e", "a", "--comp", "x"], 80),
    ("vorrel", [], 80),
    ("vorrel", ["-e"], 80),
    ("vorrel", ["-e", "a", "-l", "verbose"], 80),
    ("vorrel", ["-e", "a", "--bogus", "q"], 80),
    ("vorrel", ["-e", "a", "-cv=1"], 80),
    ("vorrel", ["-e", "a", "--compare-verbose=1"], 80),
    ("vorrel", ["-h"], 80),
    ("vorrel", ["--help"], 60),
    ("vorrel", ["-e", "a"], 40),
    ("vorrel", ["-e", "x", "-h"], 120),
    ("front", ["diff", "a", "b", "o", "--wex"], 80),
    ("front", ["-p", "-l", "error", "diff", "a", "b", "o", "--architecture", "arm"], 80),
    ("front", ["slice", "e.elf", "-j", "8"], 80),
    ("front", ["sl", "e.elf"], 80),
    ("front", ["quiet"], 80),
    ("front", [], 80),
    ("front", ["nope"], 80),
    ("front", ["diff", "a"], 80),
    ("front", ["diff", "a", "b", "o", "-p"], 80),
    ("front", ["slice", "e", "-j", "many"], 80),
    ("front", ["-h"], 80),
    ("front", ["diff", "-h"], 80),
    ("front", ["slice", "--help"], 80),
    ("misc", ["s"], 80),
    ("misc", ["s", "e1", "e2", "-n", "5", "-r", "2.5", "-m", "2", "-vvv", "-I", "a", "-Ib", "--include=c"], 80),
    ("misc", ["s", "--const", "--no-thing", "--pair", "1", "2", "--maybe", "--many", "x", "y"], 80),
    ("misc", ["s", "--maybe", "v", "--fast", "-o", "f.csv"], 80),
    ("misc", ["s", "--fast", "--slow"], 80),
    ("misc", ["s", "-n", "x"], 80),
    ("misc", ["s", "-r", "abc"], 80),
    ("misc", ["s", "-r", "1e3", "-n", " 1_000 "], 80),
    ("misc", ["s", "-m", "7"], 80),
    ("misc", ["s", "--pair", "1"], 80),
    ("misc", ["s", "--many"], 80),
    ("misc", ["s", "-n"], 80),
    ("misc", ["--", "-s", "-t"], 80),
    ("misc", ["s", "-v", "--", "-x", "--many"], 80),
    ("misc", ["s", "-5"], 80),
    ("misc", ["-h"], 80),
    ("misc", ["-h"], 50),
    ("misc", ["-h"], 20),
    ("abbrev", ["--fo"], 80),
    ("abbrev", ["--foo"], 80),
    ("abbrev", ["--foob", "q"], 80),
    ("abbrev", ["--foob=q"], 80),
    ("abbrev", ["--fob", "3"], 80),
    ("abbrev", ["-xy"], 80),
    ("abbrev", ["-xyzval"], 80),
    ("abbrev", ["-xq"], 80),
    ("abbrev", ["-z", "-x"], 80),
    ("abbrev", ["-z=-x"], 80),
    ("abbrev", ["--f=1"], 80),
    ("abbrev", ["-h"], 80),
    ("noabbrev", ["--foo", "q"], 80),
    ("noabbrev", ["--foobar", "q"], 80),
    ("excl", [], 80),
    ("excl", ["--red", "--blue", "z"], 80),
    ("excl", ["--blue", "z", "-k", "2"], 80),
    ("excl", ["--red", "-k", "x"], 80),
    ("excl", ["--version"], 80),
    ("excl", ["-h"], 80),
    ("vorrel", ["-e", "a", "--use"], 80),
    ("vorrel", ["-e", "a", "--no-use"], 80),
    ("vorrel", ["-e", "a", "--no"], 80),
    ("vorrel", ["-e", "a", "-cvcoc"], 80),
    ("vorrel", ["-cve", "a"], 80),
    ("vorrel", ["-e", "a", "-d"], 80),
    ("vorrel", ["-e", "-x"], 80),
    ("vorrel", ["-e", "a", "--", "b"], 80),
    ("front", ["-l", "debug"], 80),
    ("misc", ["s", "-n", "-5", "--ratio=-2.5e-3", "--maybe=", "-I="], 80),
    ("misc", ["s", "-r", "inf", "--pair", "a", "b", "c"], 80),
    ("misc", ["s", "--pair", "--x", "y"], 80),
    ("pos", ["1", "2", "3", "4"], 80),
    ("pos", ["1", "2"], 80),
    ("pos", ["1"], 80),
    ("pos", ["x", "--opt", "o", "2", "3"], 80),
    ("pos", ["x", "y", "--opt", "o", "2", "3"], 80),
    ("pos", ["x", "y", "9"], 80),
    ("pos", ["x", "y", "z"], 80),
    ("pos", ["-h"], 80),
    ("longprog", ["t"], 80),
    ("longprog", ["i1", "i2", "t", "--beta", "2"], 80),
    ("longprog", ["--gamma", "z", "t"], 80),
    ("longprog", ["-h"], 80),
    ("longprog", ["-h"], 40),
    ("longprog", [], 40),
    ("nodest", [], 80),
    ("nodest", ["go"], 80),
    ("nodest", ["run", "--fast"], 80),
    ("nodest", ["-q", "stop"], 80),
    ("nodest", ["-h"], 80),
]


def run(name, argv, columns):
    os.environ["COLUMNS"] = str(columns)
    parser = PARSERS[name]()
    out, err = io.StringIO(), io.StringIO()
    code, ns = 0, ""
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            result = parser.parse_args(argv)
            ns = "\n".join(f"{k}={v!r}" for k, v in sorted(vars(result).items()))
        except SystemExit as e:
            code = e.code if isinstance(e.code, int) else 1
    return code, out.getvalue(), err.getvalue(), ns


def cpp(text):
    assert ")PY\"" not in text
    return 'R"PY(' + text + ')PY"'


def main():
    header = "// Generated by argparse_cases.py from Python's argparse; do not edit.\n"
    files = {os.path.join(HERE, "argparse_cases.inc"): [header],
             os.path.join(HERE, "..", "vorrel", "run", "cli_cases.inc"): [header]}
    for name, argv, columns in CASES:
        code, out, err, ns = run(name, argv, columns)
        args = ", ".join(cpp(a) for a in argv)
        target = "cli_cases.inc" if name == "vorrel" else "argparse_cases.inc"
        lines = next(v for k, v in files.items() if k.endswith(target))
        lines.append(f"{{\"{name}\", {{{args}}}, {columns}, {code},\n {cpp(out)},\n {cpp(err)},\n {cpp(ns)}}},\n")
    for path, lines in files.items():
        with open(path, "w") as f:
            f.writelines(lines)
    print(f"{len(CASES)} cases", file=sys.stderr)


if __name__ == "__main__":
    main()
