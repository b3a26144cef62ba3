// Python side of the run driver and the program entry. process() checks every argument
// before any work, forwards the run's log records to the caller's logging.Logger and
// releases the GIL while the run works.
#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::vorrel::bindings {

// Accepts str as it is, and os.PathLike through its path. A str is taken as text even if its class
// also defines __fspath__. None and numbers end in wrong_type, which names the parameter and the
// type it wanted.
std::string text_arg(py::handle obj, const char* param) {
  if (!py::isinstance<py::str>(obj) && py::hasattr(obj, "__fspath__")) {
    // os.fspath applies Python's own rules and raises if __fspath__ returns neither str nor bytes.
    // A bytes path is not accepted here: it falls through to the type error below.
    py::object fs = py::module_::import("os").attr("fspath")(obj);
    if (py::isinstance<py::str>(fs)) return fs.cast<std::string>();
  }
  if (!py::isinstance<py::str>(obj)) support::py::wrong_type(param, "str", obj);
  return obj.cast<std::string>();
}

// A value whose truth cannot be taken raises as bool(value) would, before any work starts.
bool flag_arg(py::handle obj) {
  // Any object with a truth value is accepted, not just bool: 0, "" and [] are false, while 2 and
  // the text "False" are true.
  const int truth = PyObject_IsTrue(obj.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

namespace {

// The position in this table is the meaning of an argument. process_params reads its slots by
// literal index, such as 16 for use_angr, and the Python process() passes its arguments in the
// same order. Inserting or moving a name means changing all three together, as well as the array
// sizes.
constexpr std::array<const char*, 30> PROCESS_PARAMS = {"elf_file_path",
                                                        "elf_debug_file_path",
                                                        "comparing_elf_file_path",
                                                        "comparing_elf_debug_file_path",
                                                        "compare_out",
                                                        "compare_verbose",
                                                        "output_file_path",
                                                        "blocks_file_path",
                                                        "out_sym_map_file",
                                                        "out_vars_file",
                                                        "out_plot_file",
                                                        "out_elfinfo_file",
                                                        "out_asm_file",
                                                        "dump_cfg",
                                                        "cfg_dir",
                                                        "deps_info_file",
                                                        "use_angr",
                                                        "allow_stripped",
                                                        "include_unknown",
                                                        "filter_functions",
                                                        "architecture",
                                                        "map_test_to_symbol",
                                                        "slice_to_cfg",
                                                        "compress_out_csv",
                                                        "scope_functions",
                                                        "show_progress",
                                                        "resolve_indirect_jumps",
                                                        "indirect_jumps_timeout",
                                                        "log",
                                                        "caller_demangles"};

// The thirty arguments by name (positional first), each checked by the rule of its
// parameter before anything runs.
ProcessParams process_params(const py::args& args, const py::kwargs& kwargs) {
  // This check also guards the copy below: more than 30 arguments would write past the end of the
  // array.
  if (args.size() > PROCESS_PARAMS.size())
    throw py::type_error("process() takes from 1 to 30 positional arguments but " + std::to_string(args.size()) +
                         " were given");
  // An empty py::object marks an argument that was not given. That differs from one given as None,
  // and the tests below rely on the difference.
  std::array<py::object, 30> given;
  for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (auto item : kwargs) {
    std::string key = item.first.cast<std::string>();
    // The table size serves as "not found", since no valid index can equal it.
    size_t index = PROCESS_PARAMS.size();
    for (size_t i = 0; i < PROCESS_PARAMS.size(); ++i)
      if (key == PROCESS_PARAMS[i]) index = i;
    if (index == PROCESS_PARAMS.size())
      throw py::type_error("process() got an unexpected keyword argument '" + key + "'");
    // A slot already filled by position is caught here: process("a", elf_file_path="b") finds slot
    // 0 taken and raises, as a Python function would.
    if (given[index]) throw py::type_error("process() got multiple values for argument '" + key + "'");
    given[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  // Only slot 0 is required. An omitted argument in a later slot leaves its ProcessParams field at
  // the default set there.
  if (!given[0]) throw py::type_error("process() missing 1 required positional argument: 'elf_file_path'");

  ProcessParams p;
  // Both helpers write only when the argument was given. An explicit None is not an omission for
  // text: it reaches text_arg and is refused.
  auto text = [&](size_t i, std::string& out) {
    if (given[i]) out = text_arg(given[i], PROCESS_PARAMS[i]);
  };
  auto flag = [&](size_t i, bool& out) {
    if (given[i]) out = flag_arg(given[i]);
  };
  text(0, p.elf_file_path);
  text(1, p.elf_debug_file_path);
  text(2, p.comparing_elf_file_path);
  text(3, p.comparing_elf_debug_file_path);
  text(4, p.compare_out);
  flag(5, p.compare_verbose);
  text(6, p.output_file_path);
  text(7, p.blocks_file_path);
  text(8, p.out_sym_map_file);
  text(9, p.out_vars_file);
  text(10, p.out_plot_file);
  text(11, p.out_elfinfo_file);
  text(12, p.out_asm_file);
  flag(13, p.dump_cfg);
  text(14, p.cfg_dir);
  text(15, p.deps_info_file);
  // None and absence both leave the field untouched, so that "not chosen" stays distinct from
  // False. The check is strict, unlike flag_arg: 1 is refused where True is accepted.
  if (given[16] && !given[16].is_none()) {
    if (!py::isinstance<py::bool_>(given[16])) support::py::wrong_type("use_angr", "bool or None", given[16]);
    p.use_angr = given[16].cast<bool>();
  }
  flag(17, p.allow_stripped);
  flag(18, p.include_unknown);
  flag(19, p.filter_functions);
  // The expected architecture: text (an Architecture member is one) or None.
  if (given[20] && !given[20].is_none()) {
    if (!py::isinstance<py::str>(given[20])) support::py::wrong_type("architecture", "str or None", given[20]);
    p.architecture = given[20].cast<std::string>();
  }
  text(21, p.map_test_to_symbol);
  text(22, p.slice_to_cfg);
  flag(23, p.compress_out_csv);
  if (given[24] && !given[24].is_none()) {
    // Only a real list passes. A single str is iterable too, and without this check "main" would
    // be read as four names: m, a, i and n.
    if (!py::isinstance<py::list>(given[24])) support::py::wrong_type("scope_functions", "list or None", given[24]);
    std::vector<std::string> names;
    for (auto item : py::reinterpret_borrow<py::list>(given[24])) {
      if (!py::isinstance<py::str>(item)) support::py::wrong_type("scope_functions", "a list of str", item);
      names.push_back(item.cast<std::string>());
    }
    // Assigned only after each item has passed. An empty list is still assigned, whereas None
    // leaves the default in place.
    p.scope_functions = std::move(names);
  }
  flag(25, p.show_progress);
  flag(26, p.resolve_indirect_jumps);
  if (given[27]) {
    py::handle v = given[27];
    // Text is ruled out explicitly because int("5") would succeed below. PyNumber_Check lets
    // floats through, which the Python signature announces.
    if (py::isinstance<py::str>(v) || !PyNumber_Check(v.ptr()))
      support::py::wrong_type("indirect_jumps_timeout", "int", v);
    // int() drops the fraction towards zero: 2.9 becomes 2, and -0.5 becomes 0 rather than -1. A
    // result that does not fit int64_t, such as 2**63, makes the cast throw.
    py::object truncated = py::module_::import("builtins").attr("int")(v);
    p.indirect_jumps_timeout = truncated.cast<int64_t>();
  }
  if (given[28] && !given[28].is_none()) {
    // The class is looked up in the logging module at call time, so subclasses of logging.Logger
    // pass, while an object that merely has similar methods does not.
    py::object logger_class = py::module_::import("logging").attr("Logger");
    if (!py::isinstance(given[28], logger_class)) support::py::wrong_type("log", "logging.Logger or None", given[28]);
    p.log = support::py::forwarding_logger(given[28]);
  }
  flag(29, p.caller_demangles);
  return p;
}

}  // namespace

// Binds in two layers: _process does the strict checking in C++, and a Python process() in front
// of it supplies the signature. Since process() passes all thirty arguments, its defaults are the
// ones that apply to callers who use it; those of ProcessParams matter for direct calls to
// _process.
void bind_process(py::module_& m) {
  m.def(
      "_process",
      [](py::args args, py::kwargs kwargs) {
        // Parsing touches Python objects and may raise, so it finishes while the GIL is held. The
        // params object lives outside the GIL-free call and is destroyed after the GIL is back,
        // which matters as it may carry a logger built from a Python object.
        ProcessParams params = process_params(args, kwargs);
        support::py::without_gil([&] { process(params); });
      },
      "The run driver behind process(): the thirty arguments by position or name.");

  // process() itself is a Python function so that help() and inspect.signature show its
  // keywords and defaults; it turns os.PathLike paths into text and, with no logger given,
  // logs through logging.getLogger("vorrel") so that Python's logging configuration holds.
  py::dict scope;
  // The source runs in a dictionary of its own, so its imports and the annotations flag do not
  // appear in the module. __name__ is passed in so that the function reports this module as its
  // own.
  scope["_process"] = m.attr("_process");
  scope["__name__"] = m.attr("__name__");
  // Its annotations are what the typed stub shows (kept as text: nothing evaluates them).
  py::exec(R"PY(
from __future__ import annotations

import logging as _logging
import os as _os


def process(elf_file_path: str | os.PathLike[str], elf_debug_file_path: str | os.PathLike[str] = "",
            comparing_elf_file_path: str | os.PathLike[str] = "",
            comparing_elf_debug_file_path: str | os.PathLike[str] = "", compare_out: str | os.PathLike[str] = "",
            compare_verbose: bool = False, output_file_path: str | os.PathLike[str] = "",
            blocks_file_path: str | os.PathLike[str] = "", out_sym_map_file: str | os.PathLike[str] = "",
            out_vars_file: str | os.PathLike[str] = "", out_plot_file: str | os.PathLike[str] = "",
            out_elfinfo_file: str | os.PathLike[str] = "", out_asm_file: str | os.PathLike[str] = "",
            dump_cfg: bool = False, cfg_dir: str | os.PathLike[str] = "",
            deps_info_file: str | os.PathLike[str] = "", use_angr: bool | None = None,
            allow_stripped: bool = False, include_unknown: bool = False, filter_functions: bool = False,
            architecture: str = "", map_test_to_symbol: str | os.PathLike[str] = "",
            slice_to_cfg: str | os.PathLike[str] = "", compress_out_csv: bool = False,
            scope_functions: list[str] | None = None, show_progress: bool = False,
            resolve_indirect_jumps: bool = True, indirect_jumps_timeout: float = -1,
            log: logging.Logger | None = None, caller_demangles: bool = False) -> None:
    """Runs one analysis: test-impact mapping, binary diff or the single-ELF run with its outputs."""
    def path(value):
        return _os.fspath(value) if isinstance(value, _os.PathLike) else value
    if log is None:
        log = _logging.getLogger("vorrel")
    _process(path(elf_file_path), path(elf_debug_file_path), path(comparing_elf_file_path),
             path(comparing_elf_debug_file_path), path(compare_out), compare_verbose,
             path(output_file_path), path(blocks_file_path), path(out_sym_map_file),
             path(out_vars_file), path(out_plot_file), path(out_elfinfo_file), path(out_asm_file),
             dump_cfg, path(cfg_dir), path(deps_info_file), use_angr, allow_stripped,
             include_unknown, filter_functions, architecture, path(map_test_to_symbol),
             path(slice_to_cfg), compress_out_csv, scope_functions, show_progress,
             resolve_indirect_jumps, indirect_jumps_timeout, log, caller_demangles)
)PY",
           scope);
  // Only the finished function is published. It keeps the scope alive as its globals, and finds
  // _process, _os and _logging there on each call.
  m.attr("process") = scope["process"];

  // argv has become C++ strings before the lambda starts, so the whole program can run without the
  // GIL. The status is turned into a Python int after the GIL is taken back.
  m.def(
      "run", [](const std::vector<std::string>& argv) { return support::py::without_gil([&] { return run(argv); }); },
      py::arg("argv"), "The vorrel program on the arguments (without the program name); returns the exit status.");

  // A forwarding logger left installed must not outlive the interpreter it calls into.
  py::module_::import("atexit").attr("register")(py::cpp_function([]() { set_logger(nullptr); }));
}

}  // namespace pellam::vorrel::bindings
