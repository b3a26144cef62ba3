// Python module pellam.service.vorrel.zelvic: one bind_<concern>() per bindings_<concern>.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/zelvic/bindings.h"

namespace py = pybind11;
using namespace pellam::zelvic;

namespace pellam::zelvic::bindings {

// The explicit type test comes first so that other types, bytes among them, give a TypeError
// naming the function and parameter. Any object with __fspath__ passes as os.PathLike.
std::string path_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    support::py::wrong_type(func, name, "str", h);
  return support::py::path_arg(h, name);
}

}  // namespace pellam::zelvic::bindings

namespace {

using pellam::zelvic::bindings::path_arg;

// None becomes a null Logger; anything else is wrapped so that messages go to the Python object.
Logger logger_arg(const py::object& log) {
  return log.is_none() ? nullptr : pellam::support::py::forwarding_logger(log);
}

using Entry = bool (*)(const std::string&, const std::string&, const std::string&, Logger);

// Registers one of the three generators, which share a signature and differ in their second input.
// source is both that argument's Python keyword and its name in type errors. The lambda stores the
// bare name and source pointers, so they must outlive the module; callers pass string literals.
void def_entry(py::module_& m, const char* name, Entry fn, const char* source, const char* doc) {
  m.def(
      name,
      [fn, name, source](py::object elf, py::object src, py::object out, py::object log) {
        // Arguments are converted one statement at a time, so a wrong type is reported in
        // parameter order and before fn touches a file.
        std::string e = path_arg(elf, name, "elf_file");
        std::string s = path_arg(src, name, source);
        std::string o = path_arg(out, name, "out_file");
        return fn(e, s, o, logger_arg(log));
      },
      py::arg("elf_file"), py::arg(source), py::arg("out_file"), py::arg("log") = py::none(), doc);
}

}  // namespace

PYBIND11_MODULE(zelvic, m) {
  // The symbol records are esgrin's; importing it registers their Python type.
  py::module_::import("pellam.service.vorrel.esgrin");
  // Without this translation, a NumberError thrown in C++ would not reach Python as the ValueError
  // callers can catch.
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::esgrin::NumberError>{PyExc_ValueError});

  bindings::bind_sections(m);

  def_entry(m, "generate_with_debug_elf", &generate_with_debug_elf, "debug_elf_file",
            "Writes a copy of the ELF with the symbol table of its debug ELF; True on success.");
  def_entry(m, "generate_with_map_file", &generate_with_map_file, "map_file",
            "Writes a copy of the ELF with the symbols of a linker map; True on success.");
  def_entry(m, "generate_with_sym_csv", &generate_with_sym_csv, "csv_file",
            "Writes a copy of the ELF with the symbols of a symbol-map CSV; True on success.");

  // Not registered through def_entry, since it takes two paths, writes no output file and returns
  // the symbols themselves.
  m.def(
      "create_symbol_entries_from_sym_file_csv",
      [](py::object elf, py::object sym) {
        const char* fn = "create_symbol_entries_from_sym_file_csv";
        return create_symbol_entries_from_sym_file_csv(path_arg(elf, fn, "elf_file"), path_arg(sym, fn, "sym_file"));
      },
      py::arg("elf_file"), py::arg("sym_file"),
      "The symbols of a symbol-map CSV that lie in the ELF's executable sections.");
  // A fresh parser is made on each call, so no state carries over between calls.
  pellam::support::py::def_parse_args(m, [](const auto& a) { return make_parser()->parse_args(a); });
  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& argv) { return run(argv); },
      "Runs the zelvic program with these arguments (without the program name).");
  pellam::support::py::finish_module(m);
}
