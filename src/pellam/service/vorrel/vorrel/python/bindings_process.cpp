// Python side of the run driver, the program entry, VorrelUtils and the test-impact
// mapping. process() checks every argument before any work, forwards the run's log
// records to the caller's logging.Logger and releases the GIL while the run works.
#include <capstone/capstone.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <array>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/run/process.h"
#include "pellam/service/vorrel/vorrel/run/test_impact.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

namespace pellam::vorrel::bindings {
namespace {

// ------------------------------------------------------------------ log forwarding

// ------------------------------------------------------------------ argument checks

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

[[noreturn]] void type_error(const std::string& param, const std::string& expected, py::handle got) {
  throw py::type_error("argument '" + param + "' must be " + expected + ", not " + type_name(got));
}

// Text, or a path object (os.PathLike) whose file-system form is text.
std::string text_arg(py::handle obj, const std::string& param) {
  if (!py::isinstance<py::str>(obj) && py::hasattr(obj, "__fspath__")) {
    py::object fs = py::module_::import("os").attr("fspath")(obj);
    if (py::isinstance<py::str>(fs)) return fs.cast<std::string>();
  }
  if (!py::isinstance<py::str>(obj)) type_error(param, "str", obj);
  return obj.cast<std::string>();
}

bool flag_arg(py::handle obj) { return PyObject_IsTrue(obj.ptr()) == 1; }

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
  if (args.size() > PROCESS_PARAMS.size())
    throw py::type_error("process() takes from 1 to 30 positional arguments but " + std::to_string(args.size()) +
                         " were given");
  std::array<py::object, 30> given;
  for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (auto item : kwargs) {
    std::string key = item.first.cast<std::string>();
    size_t index = PROCESS_PARAMS.size();
    for (size_t i = 0; i < PROCESS_PARAMS.size(); ++i)
      if (key == PROCESS_PARAMS[i]) index = i;
    if (index == PROCESS_PARAMS.size())
      throw py::type_error("process() got an unexpected keyword argument '" + key + "'");
    if (given[index]) throw py::type_error("process() got multiple values for argument '" + key + "'");
    given[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  if (!given[0]) throw py::type_error("process() missing 1 required positional argument: 'elf_file_path'");

  ProcessParams p;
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
  if (given[16] && !given[16].is_none()) {
    if (!py::isinstance<py::bool_>(given[16])) type_error("use_angr", "bool or None", given[16]);
    p.use_angr = given[16].cast<bool>();
  }
  flag(17, p.allow_stripped);
  flag(18, p.include_unknown);
  flag(19, p.filter_functions);
  // The expected architecture: text (an Architecture member is one) or None.
  if (given[20] && !given[20].is_none()) {
    if (!py::isinstance<py::str>(given[20])) type_error("architecture", "str or None", given[20]);
    p.architecture = given[20].cast<std::string>();
  }
  text(21, p.map_test_to_symbol);
  text(22, p.slice_to_cfg);
  flag(23, p.compress_out_csv);
  if (given[24] && !given[24].is_none()) {
    if (!py::isinstance<py::list>(given[24])) type_error("scope_functions", "list or None", given[24]);
    std::vector<std::string> names;
    for (auto item : py::reinterpret_borrow<py::list>(given[24])) {
      if (!py::isinstance<py::str>(item)) type_error("scope_functions", "a list of str", item);
      names.push_back(item.cast<std::string>());
    }
    p.scope_functions = std::move(names);
  }
  flag(25, p.show_progress);
  flag(26, p.resolve_indirect_jumps);
  if (given[27]) {
    py::handle v = given[27];
    if (py::isinstance<py::str>(v) || !PyNumber_Check(v.ptr())) type_error("indirect_jumps_timeout", "int", v);
    py::object truncated = py::module_::import("builtins").attr("int")(v);
    p.indirect_jumps_timeout = truncated.cast<int64_t>();
  }
  if (given[28] && !given[28].is_none()) {
    py::object logger_class = py::module_::import("logging").attr("Logger");
    if (!py::isinstance(given[28], logger_class)) type_error("log", "logging.Logger or None", given[28]);
    p.log = support::py::forwarding_logger(given[28]);
  }
  flag(29, p.caller_demangles);
  return p;
}

}  // namespace

void bind_process(py::module_& m) {
  m.def(
      "_process",
      [](py::args args, py::kwargs kwargs) {
        ProcessParams params = process_params(args, kwargs);
        support::py::without_gil([&] { process(params); });
      },
      "The run driver behind process(): the thirty arguments by position or name.");

  // process() itself is a Python function so that help() and inspect.signature show its
  // keywords and defaults; it turns os.PathLike paths into text and, with no logger given,
  // logs through logging.getLogger("vorrel") so that Python's logging configuration holds.
  py::dict scope;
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
  m.attr("process") = scope["process"];

  m.def(
      "run", [](const std::vector<std::string>& argv) { return support::py::without_gil([&] { return run(argv); }); },
      py::arg("argv"), "The vorrel program on the arguments (without the program name); returns the exit status.");

  // A forwarding logger left installed must not outlive the interpreter it calls into.
  py::module_::import("atexit").attr("register")(py::cpp_function([]() { set_logger(nullptr); }));

  py::class_<VorrelUtils> utils(m, "VorrelUtils",
                                "Helpers of the vorrel program: paths, compression, loggers and numbers.");
  utils.def_static(
      "validate_file_path",
      [](py::object file_path) { return VorrelUtils::validate_file_path(text_arg(file_path, "file_path")); },
      py::arg("file_path") = "", "Whether the path names an existing regular file.");
  utils.def_static(
      "compress_csv_file",
      [](py::object input_file_path, py::object remove_original) {
        std::string path = text_arg(input_file_path, "input_file_path");
        bool remove = flag_arg(remove_original);
        py::gil_scoped_release release;
        VorrelUtils::compress_csv_file(path, remove);
      },
      py::arg("input_file_path") = "", py::arg("remove_original") = false,
      "Writes a gzip copy of a CSV file beside it, removing the original when asked.");
  utils.def_static(
      "setup_other_loggers",
      [](py::object internal_loggers_level) {
        if (!py::isinstance<py::int_>(internal_loggers_level) || py::isinstance<py::bool_>(internal_loggers_level))
          type_error("internal_loggers_level", "int", internal_loggers_level);
        int level = internal_loggers_level.cast<int>();
        VorrelUtils::setup_other_loggers(level == 0 ? std::nullopt
                                                    : std::optional(support::level_from_python_number(level)));
      },
      py::arg("internal_loggers_level"),
      "Quiets the libraries' loggers and sets the DWARF reader's level (0: follow its ancestors).");
  utils.def_static(
      "get_elf_prefix", [](py::object elf_file) { return VorrelUtils::get_elf_prefix(text_arg(elf_file, "elf_file")); },
      py::arg("elf_file"), "The prefix of generated names for this ELF, made from its file name.");
  utils.def_static(
      "convert_twos_complement",
      [](py::object number) -> py::object {
        if (!py::isinstance<py::int_>(number)) type_error("number", "int", number);
        // Python integers have no width: the rule is applied to the exact value.
        py::int_ n(number);
        if (n.attr("__ge__")(0).cast<bool>()) return n;
        int bits = n.attr("bit_length")().cast<int>() + 1;
        py::object modulus = py::int_(1).attr("__lshift__")(bits);
        return modulus.attr("__add__")(n).attr("__mod__")(modulus);
      },
      py::arg("number"), "A negative number as the unsigned reading of its two's-complement form; others unchanged.");
  utils.def_static(
      "get_imm",
      [](py::object op, py::object as_is) -> py::object {
        if (op.is_none() || !py::hasattr(op, "type") || !py::hasattr(op, "imm")) return py::int_(0);
        py::object op_type = op.attr("type");
        if (!op_type.equal(py::int_(static_cast<int>(CS_OP_IMM)))) return py::int_(0);
        py::object imm = op.attr("imm");
        if (flag_arg(as_is) || imm.attr("__ge__")(0).cast<bool>()) return imm;
        return py::module_::import(MODULE_NAME).attr("VorrelUtils").attr("convert_twos_complement")(imm);
      },
      py::arg("op"), py::arg("as_is") = false,
      "The immediate of a capstone operand (0 for any other operand), unsigned unless as_is.");
  utils.def_static(
      "load_deps_info",
      [](py::object filename) -> py::object {
        std::string path = text_arg(filename, "filename");
        std::optional<DepsInfoMap> deps;
        {
          py::gil_scoped_release release;
          deps = VorrelUtils::load_deps_info(path);
        }
        if (!deps) return py::none();
        return deps_info_dict(*deps);
      },
      py::arg("filename"), "The dependency information a JSON file holds, else None.");

  py::class_<TestImpactMapper> mapper(m, "TestImpactMapper",
                                      "Maps test results to the ELF symbols the tests exercise.");
  mapper.def(py::init([](py::object mtts_config_path, py::object architecture, py::object show_progress,
                         py::object dump_cfg, py::object cfg_dir) {
               std::string config = text_arg(mtts_config_path, "mtts_config_path");
               std::string arch = architecture.is_none() ? "" : py::str(architecture).cast<std::string>();
               bool progress = flag_arg(show_progress);
               bool dump = flag_arg(dump_cfg);
               std::string dir = text_arg(cfg_dir, "cfg_dir");
               py::gil_scoped_release release;
               return TestImpactMapper(config, arch, progress, dump, dir);
             }),
             py::arg("mtts_config_path") = "", py::arg("architecture") = "", py::arg("show_progress") = false,
             py::arg("dump_cfg") = false, py::arg("cfg_dir") = "");
  mapper.def_readonly("mtts_config_path", &TestImpactMapper::mtts_config_path)
      .def_readonly("architecture", &TestImpactMapper::architecture)
      .def_readonly("show_progress", &TestImpactMapper::show_progress)
      .def("__eq__", [](const TestImpactMapper& a, const TestImpactMapper& b) { return a == b; })
      .def("__repr__", [](const TestImpactMapper& a) {
        return "TestImpactMapper(mtts_config_path=" + py::repr(py::str(a.mtts_config_path)).cast<std::string>() +
               ", architecture=" + py::repr(py::str(a.architecture)).cast<std::string>() +
               ", show_progress=" + (a.show_progress ? "True" : "False") + ")";
      });
  mapper.def_static(
      "validate_directory",
      [](py::object dir_path) { return TestImpactMapper::validate_directory(text_arg(dir_path, "dir_path")); },
      py::arg("dir_path") = "", "The directory (\"\" is the working directory), checked to exist.");
  mapper.def_static(
      "find_xml_files",
      [](py::object dir_path) {
        auto files = TestImpactMapper::find_xml_files(text_arg(dir_path, "dir_path"));
        return std::vector<std::filesystem::path>(files.begin(), files.end());
      },
      py::arg("dir_path") = "", "The XML files under a directory.");
  mapper.def_static(
      "find_elf_files",
      [](py::object dir_path) {
        auto files = TestImpactMapper::find_elf_files(text_arg(dir_path, "dir_path"));
        return std::vector<std::filesystem::path>(files.begin(), files.end());
      },
      py::arg("dir_path") = "", "The ELF files under a directory.");
  mapper.def_static(
      "parse_junit_xml",
      [](py::object file_path) {
        auto names = TestImpactMapper::parse_junit_xml(text_arg(file_path, "file_path"));
        return std::set<std::string>(names.begin(), names.end());
      },
      py::arg("file_path") = "", "The file names the test cases of a JUnit XML report name.");
}

}  // namespace pellam::vorrel::bindings
