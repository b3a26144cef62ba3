"""Typed stubs (.pyi) of the extension modules: mypy's stubgen, plus the Python functions that
a module defines at import (stubgen lists only the compiled ones).

usage: make_stubs.py OUTPUT_DIR MODULE...   (the modules importable from sys.path)"""
import importlib
import inspect
import pathlib
import sys

from mypy.stubgen import main as stubgen


def python_function_stub(name, func):
    params = []
    for p in inspect.signature(func).parameters.values():
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + text
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + text
        elif p.default is not p.empty:
            text += "=..."
        params.append(text)
    return f"def {name}({', '.join(params)}): ...\n"


def main(argv):
    out, modules = argv[0], argv[1:]
    args = ["-q", "-o", out]
    for m in modules:
        args += ["-m", m]
    stubgen(args)
    for m in modules:
        mod = importlib.import_module(m)
        stub = pathlib.Path(out, *m.split(".")).with_suffix(".pyi")
        text = stub.read_text()
        extra = [python_function_stub(n, f) for n, f in vars(mod).items()
                 if not n.startswith("_") and inspect.isfunction(f) and f.__module__ == m
                 and f"def {n}(" not in text]
        if extra:
            stub.write_text(text.rstrip("\n") + "\n\n" + "".join(extra))


if __name__ == "__main__":
    main(sys.argv[1:])
