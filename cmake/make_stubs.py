"""Typed stubs (.pyi) of the extension modules: mypy's stubgen, plus the Python functions that
a module defines at import (stubgen lists only the compiled ones), made into stubs that a type
checker reads without an error.

usage: make_stubs.py OUTPUT_DIR MODULE...   (the modules importable from sys.path)"""
import dataclasses
import enum
import importlib
import inspect
import pathlib
import re
import sys

from mypy.stubgen import main as stubgen

import stub_types

# typing names a stub may use; stubgen imports only some of them.
TYPING_NAMES = ("Any", "Callable", "ClassVar", "Dict", "FrozenSet", "Iterable", "Iterator", "List", "Mapping",
                "Optional", "Sequence", "Set", "Tuple", "TypeAlias", "Union", "overload")
# pybind11's names for a Python value of no particular type, which are no Python types.
LOOSE_TYPES = {"handle": "Any", "capsule": "Any", "buffer": "Any", "args": "Any", "kwargs": "Any",
               "iterable": "Iterable[Any]", "iterator": "Iterator[Any]", "sequence": "Sequence[Any]",
               "function": "Callable[..., Any]", "none": "None"}
# Modules an annotation may name (os.PathLike, logging.Logger, ...).
MODULE_NAMES = ("os", "logging", "pathlib", "enum", "re", "argparse")


def annotation_text(annotation):
    if isinstance(annotation, str):
        return annotation
    return inspect.formatannotation(annotation)


def python_function_stub(name, func):
    sig = inspect.signature(func)
    params = []
    for p in sig.parameters.values():
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + text
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + text
        if p.annotation is not p.empty:
            text += ": " + annotation_text(p.annotation)
            if p.default is not p.empty:
                text += " = ..."
        elif p.default is not p.empty:
            text += "=..."
        params.append(text)
    ret = "" if sig.return_annotation is sig.empty else " -> " + annotation_text(sig.return_annotation)
    return f"def {name}({', '.join(params)}){ret}: ...\n"


def split_top(text, sep=","):
    """text split at sep outside brackets and quotes."""
    parts, depth, quote, start = [], 0, "", 0
    for i, c in enumerate(text):
        if quote:
            if c == quote and text[i - 1] != "\\":
                quote = ""
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


# A generic named without its parameters (pybind11 writes "list" for a py::list): of any items.
BARE_GENERICS = {"list": "list[Any]", "dict": "dict[Any, Any]", "set": "set[Any]", "frozenset": "frozenset[Any]",
                 "tuple": "tuple[Any, ...]", "List": "List[Any]", "Dict": "Dict[Any, Any]", "Set": "Set[Any]",
                 "FrozenSet": "FrozenSet[Any]", "Tuple": "Tuple[Any, ...]", "Iterator": "Iterator[Any]",
                 "Iterable": "Iterable[Any]", "Sequence": "Sequence[Any]", "Mapping": "Mapping[Any, Any]",
                 "Callable": "Callable[..., Any]", "os.PathLike": "os.PathLike[str]",
                 "re.Pattern": "re.Pattern[str]"}


BARE_GENERIC = re.compile(r"(?<![\w.])(%s)(?![\w.\[])" % "|".join(re.escape(k) for k in BARE_GENERICS))


def parametrise(annotation):
    return BARE_GENERIC.sub(lambda m: BARE_GENERICS[m.group(1)], annotation)


def retype(annotation, returned=False):
    """An annotation with pybind11's loose names made Python types; a returned object is Any,
    so that callers may use what they get back."""
    out = re.sub(r"\b(%s)\b" % "|".join(LOOSE_TYPES), lambda m: LOOSE_TYPES[m.group(1)], annotation)
    out = parametrise(out)
    # C++ names of types that no module registered: nothing a checker can know.
    out = re.sub(r"[A-Za-z_][\w]*(::[\w<>, *&]+)+", "Any", out)
    if returned:
        out = re.sub(r"(?<![\w.])object(?![\w.])", "Any", out)
    return out


DEF = re.compile(r"^(\s*)def (\w+)\((.*)\)(?: -> (.*))?:(.*)$")
ATTR = re.compile(r"^(\s*)(\w+): (.+?)( = .*)?$")


def fix_line(line):
    m = DEF.match(line)
    if m:
        indent, name, params, ret, rest = m.groups()
        fixed = []
        for i, p in enumerate(split_top(params) if params.strip() else []):
            head, colon, tail = p.partition(":")
            if colon:
                ann, eq, default = tail.partition("=")
                p = head + ": " + retype(ann.strip()) + (" =" + default if eq else "")
            elif not (i == 0 and p.strip() in ("self", "cls")) and p.strip() not in ("*", "/"):
                # Untyped (pybind11's *args, a Python function's plain parameter): anything.
                param, eq, default = p.partition("=")
                p = param.strip() + ": Any" + (" = " + default.strip() if eq else "")
            fixed.append(p.strip())
        arrow = f" -> {retype(ret, returned=True)}" if ret else ""
        return f"{indent}def {name}({', '.join(fixed)}){arrow}:{rest}"
    m = ATTR.match(line)
    if m and not line.lstrip().startswith(("from ", "import ", "@", "class ")):
        indent, name, ann, default = m.groups()
        return f"{indent}{name}: {retype(ann, returned=True)}{default or ''}"
    return line


def drop_repeated_defs(lines):
    """A module-level function that stubgen wrote and the Python-function pass wrote again keeps
    the typed one (the one with annotations), or the first."""
    seen = {}
    for i, line in enumerate(lines):
        m = re.match(r"^def (\w+)\((.*)$", line)
        if m and (i == 0 or not lines[i - 1].startswith("@overload")):
            seen.setdefault(m.group(1), []).append(i)
    drop = set()
    for name, idx in seen.items():
        if len(idx) > 1:
            keep = max(idx, key=lambda i: (":" in lines[i].split("(", 1)[1], -i))
            drop |= {i for i in idx if i != keep}
    return [line for i, line in enumerate(lines) if i not in drop]


def add_imports(text):
    body = [line for line in text.splitlines() if not line.startswith("from typing import ")]
    code = "\n".join(line for line in body if not line.startswith(("import ", "from ")))
    typing = [n for n in TYPING_NAMES if re.search(r"\b%s\b" % n, code)]
    existing = {line.split()[1] for line in body if line.startswith("import ")}
    modules = [m for m in MODULE_NAMES if re.search(r"(?<![\w.])%s\." % m, code) and m not in existing]
    # Sibling modules whose types an annotation names.
    modules += sorted(set(re.findall(r"(?<![\w.])(pellam\.service\.vorrel\.\w+)\.\w", code)) - existing)
    head = [f"import {m}" for m in modules]
    if typing:
        head.append(f"from typing import {', '.join(typing)}")
    return "\n".join(head + body) + "\n"


def checkable(text):
    lines = [fix_line(line) for line in text.splitlines()]
    return add_imports("\n".join(drop_repeated_defs(lines)))


def fix_object_protocol(line):
    """__eq__ takes any object, as object's own does; a class that is not hashable says so the
    way typeshed does."""
    line = re.sub(r"def __(eq|ne)__\(self, \w+: [^)]*\)", r"def __\1__(self, other: object)", line)
    if re.match(r"^\s+__hash__: ClassVar\[None\]", line) and "type: ignore" not in line:
        line += "  # type: ignore[assignment]"
    return line


def static_method_stubs(module_name, cls):
    """name -> the stub lines of each static method of cls. stubgen reads the doc of the
    staticmethod wrapper, which is staticmethod's own, and loses the signature."""
    from mypy.stubdoc import infer_sig_from_docstring
    out = {}
    for name, value in vars(cls).items():
        if not isinstance(value, staticmethod) or not inspect.isbuiltin(value.__func__):
            continue
        sigs = infer_sig_from_docstring(value.__func__.__doc__ or "", name)
        if not sigs:
            continue
        lines = []
        for sig in sigs:
            params = []
            for a in sig.args:
                text = a.name
                if a.type:
                    text += ": " + a.type.replace(module_name + ".", "")
                if a.default:
                    text += " = ..." if a.type else "=..."
                params.append(text)
            if len(sigs) > 1:
                lines.append("    @overload")
            lines.append("    @staticmethod")
            ret = sig.ret_type.replace(module_name + ".", "")
            lines.append(f"    def {name}({', '.join(params)}) -> {ret}: ...")
        out[name] = lines
    return out


def exception_stub(name, cls):
    """An exception class the module defines in Python: its base, its annotated attributes and
    its constructor."""
    base = next(b for b in cls.__mro__[1:] if b.__module__ == "builtins")
    lines = [f"class {name}({base.__name__}):"]
    lines += [f"    {attr}: {annotation_text(ann)}" for attr, ann in vars(cls).get("__annotations__", {}).items()]
    if "__init__" in vars(cls):
        lines.append("    " + python_function_stub("__init__", cls.__init__).rstrip("\n"))
    return lines if len(lines) > 1 else lines + ["    ..."]


def python_class_stub(name, cls, module_name=""):
    """The stub of an enumeration or a dataclass the module made in Python: stubgen reads such
    a class as a compiled one and lists its machinery instead of its members."""
    if issubclass(cls, enum.IntEnum):
        lines = [f"class {name}(enum.IntEnum):"]
    elif issubclass(cls, str) and issubclass(cls, enum.Enum):
        # An enumeration is called with a member's value, not as str is.
        lines = [f"class {name}(str, enum.Enum):", f"    def __new__(cls, value: str) -> {name}: ..."]
    elif issubclass(cls, enum.Enum):
        lines = [f"class {name}(enum.Enum):"]
    elif cls.__module__ == "builtins":
        return [f"{name} = {cls.__name__}"]  # another name of a built-in type
    elif issubclass(cls, BaseException) and cls.__module__ == module_name:
        return exception_stub(name, cls)
    elif issubclass(cls, str):
        # A name type of the module (a NewType over str at heart): all of str, nothing more.
        return [f"class {name}(str): ..."]
    elif dataclasses.is_dataclass(cls):
        lines = [f"class {name}:"]
        if hasattr(cls, "__match_args__"):
            lines.append(f"    __match_args__ = {cls.__match_args__!r}")
        for f in dataclasses.fields(cls):
            lines.append(f"    {f.name}: {annotation_text(f.type)}")
        params = ["self"] + [f"{f.name}: {annotation_text(f.type)}"
                             + (" = ..." if f.default is not dataclasses.MISSING
                                or f.default_factory is not dataclasses.MISSING else "")
                             for f in dataclasses.fields(cls) if f.init]
        lines.append(f"    def __init__({', '.join(params)}) -> None: ...")
        return lines
    else:
        return None
    lines += [f"    {member.name} = {member.value!r}" for member in cls] or ["    ..."]
    return lines


def typed(line, key, types):
    """The stub line of a def or an attribute with what the type table says of key: a result
    ("-> T"), a whole signature ("(params) -> T") or an attribute's type (": T")."""
    given = types.get(key)
    if given is None:
        return line
    d = DEF.match(line)
    if d and given.startswith("->"):
        indent, name, params, _, rest = d.groups()
        return f"{indent}def {name}({params}) {given}:{rest}"
    if d and given.startswith("("):
        return f"{d.group(1)}def {d.group(2)}{given}:{d.group(5)}"
    a = ATTR.match(line)
    if a and given.startswith(":"):
        return f"{a.group(1)}{a.group(2)}{given}{a.group(4) or ''}"
    raise SystemExit(f"make_stubs.py: the type of {key} ({given}) does not fit the stub line {line.strip()!r}")


def apply_types(text, module):
    """The stub with the types that the type table gives for the module's names. A name the
    table knows but the stub lacks is an error: the table follows the bindings."""
    types = stub_types.TYPES.get(module, {})
    params = stub_types.PARAMS.get(module, {})
    used, out, class_name = set(), [], ""
    for line in text.splitlines():
        if line.strip() and not line.startswith((" ", "@")):
            m = re.match(r"^class (\w+)", line)
            class_name = m.group(1) if m else ""
        member = re.match(r"^( *)(?:def (\w+)\(|(\w+): )", line)
        setter = bool(out) and re.match(r"\s*@\w+\.setter", out[-1])
        if member and len(member.group(1)) == (4 if class_name else 0) and not setter:
            key = (class_name + "." if class_name else "") + (member.group(2) or member.group(3))
            if params and member.group(2) and key not in stub_types.NOT_PARAMS.get(module, ()):
                line = re.sub(r"\b(%s): object\b" % "|".join(params), lambda m: f"{m.group(1)}: {params[m.group(1)]}",
                              line)
            if key in types:
                line = typed(line, key, types)
                used.add(key)
        out.append(line)
    if set(types) - used:
        raise SystemExit(f"make_stubs.py: {module} has none of {sorted(set(types) - used)}")
    head = stub_types.HEADERS.get(module, [])
    return "\n".join(head + out) + "\n"


def docstring_signature(name, func):
    """The stub signature "(params) -> ret" that pybind11 wrote in func's docstring, for the
    keyword-only parameters (a bare "*") that stubgen cannot read; None without one."""
    for line in (getattr(func, "__doc__", None) or "").splitlines():
        m = re.match(r"^%s\((.*)\) -> (.+)$" % re.escape(name), line.strip())
        if not m or all(p.strip() != "*" for p in split_top(m.group(1))):
            continue
        params = []
        for i, p in enumerate(split_top(m.group(1))):
            head, colon, tail = p.strip().partition(":")
            if i == 0 and head == "self":
                params.append("self")
                continue
            ann, eq, _ = tail.partition("=")
            params.append(head + (": " + retype(ann.strip()) if colon else "") + (" = ..." if eq else ""))
        return f"({', '.join(params)}) -> {retype(m.group(2), returned=True)}"
    return None


def keyword_only_signatures(text, mod):
    """Functions and methods that stubgen gave (*args, **kwargs) with their real signatures."""
    out, cls = [], None
    for line in text.splitlines():
        m = re.match(r"^class (\w+)", line)
        if m:
            cls = getattr(mod, m.group(1), None)
        elif line.strip() and not line.startswith((" ", "@")):
            cls = None
        d = DEF.match(line)
        if d and d.group(3).endswith("*args, **kwargs"):
            owner = cls if d.group(1) else mod
            sig = docstring_signature(d.group(2), getattr(owner, d.group(2), None))
            if sig:
                line = f"{d.group(1)}def {d.group(2)}{sig}:{d.group(5)}"
        out.append(line)
    return "\n".join(out) + "\n"


def fix_classes(text, mod):
    """Static methods with their signatures, Python-made classes with their members, and one
    __eq__ per class."""
    out, cls_stubs, seen, replacing = [], {}, set(), False
    for line in text.splitlines():
        m = re.match(r"^class (\w+)", line)
        if m:
            cls = getattr(mod, m.group(1), None)
            cls_stubs = static_method_stubs(mod.__name__, cls) if isinstance(cls, type) else {}
            seen = set()
            made = python_class_stub(m.group(1), cls, mod.__name__) if isinstance(cls, type) and not hasattr(
                cls, "__pybind11_module_local_v4__") and type(cls).__name__ != "pybind11_type" else None
            replacing = made is not None
            if replacing:
                out.extend(made + [""])
                continue
        elif line and not line.startswith((" ", "@")):
            replacing = False
        if replacing:
            continue
        d = re.match(r"^    def (\w+)\(", line)
        if d and d.group(1) in cls_stubs:
            while out and out[-1].strip() in ("@overload", "@staticmethod"):
                out.pop()
            out.extend(cls_stubs.pop(d.group(1)))
            continue
        if d and d.group(1) in ("__eq__", "__ne__"):
            while out and out[-1].strip() == "@overload":
                out.pop()
            if d.group(1) in seen:
                continue
            seen.add(d.group(1))
            line = f"    def {d.group(1)}(self, other: object) -> bool: ..."
        out.append(fix_object_protocol(line))
    return "\n".join(out) + "\n"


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
        functions = {n: f for n, f in vars(mod).items()
                     if not n.startswith("_") and inspect.isfunction(f) and f.__module__ == m}
        if functions:
            # stubgen lists such a function as a variable of type Callable: the def replaces it.
            text = "\n".join(line for line in text.splitlines() if line.split(":")[0] not in functions)
            text += "\n\n" + "".join(python_function_stub(n, f) for n, f in functions.items())
        text = keyword_only_signatures(fix_classes(text, mod), mod)
        stub.write_text(checkable(apply_types(text, m.rsplit(".", 1)[-1])))


if __name__ == "__main__":
    main(sys.argv[1:])
