// Python module pellam.service.vorrel.zelvic.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/zelvic/zelvic.h"

namespace py = pybind11;
using namespace pellam::zelvic;

namespace {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

// A path: str or os.PathLike.
std::string path_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    wrong_type(func, name, "str", h);
  return pellam::support::py::path_arg(h, name);
}

Logger logger_arg(const py::object& log) {
  return log.is_none() ? nullptr : pellam::support::py::forwarding_logger(log);
}

using Entry = bool (*)(const std::string&, const std::string&, const std::string&, Logger);

void def_entry(py::module_& m, const char* name, Entry fn, const char* source, const char* doc) {
  m.def(
      name,
      [fn, name, source](py::object elf, py::object src, py::object out, py::object log) {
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
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::esgrin::NumberError>{PyExc_ValueError});

  py::dict flags;
  for (const auto& [bit, letter] : SectionFlags) flags[py::int_(bit)] = std::string(1, letter);
  m.attr("SectionFlags") = flags;

  py::class_<SectionData>(m, "SectionData", "One section of an ELF: name, type, address, offset, size and flags.")
      .def(py::init<std::string, uint32_t, uint64_t, uint64_t, uint64_t, std::string>(), py::arg("name"),
           py::arg("type"), py::arg("addr"), py::arg("offset"), py::arg("size"), py::arg("flags"))
      .def_readwrite("name", &SectionData::name)
      .def_readwrite("type", &SectionData::type)
      .def_readwrite("addr", &SectionData::addr)
      .def_readwrite("offset", &SectionData::offset)
      .def_readwrite("size", &SectionData::size)
      .def_readwrite("flags", &SectionData::flags)
      .def("__eq__", [](const SectionData& a, const py::object& b) {
        return py::isinstance<SectionData>(b) && a == b.cast<SectionData>();
      });

  def_entry(m, "generate_with_debug_elf", &generate_with_debug_elf, "debug_elf_file",
            "Writes a copy of the ELF with the symbol table of its debug ELF; True on success.");
  def_entry(m, "generate_with_map_file", &generate_with_map_file, "map_file",
            "Writes a copy of the ELF with the symbols of a linker map; True on success.");
  def_entry(m, "generate_with_sym_csv", &generate_with_sym_csv, "csv_file",
            "Writes a copy of the ELF with the symbols of a symbol-map CSV; True on success.");

  m.def(
      "create_symbol_entries_from_sym_file_csv",
      [](py::object elf, py::object sym) {
        const char* fn = "create_symbol_entries_from_sym_file_csv";
        return create_symbol_entries_from_sym_file_csv(path_arg(elf, fn, "elf_file"), path_arg(sym, fn, "sym_file"));
      },
      py::arg("elf_file"), py::arg("sym_file"),
      "The symbols of a symbol-map CSV that lie in the ELF's executable sections.");
  m.def(
      "_parse_section_flags",
      [](py::object f) {
        if (!py::isinstance<py::int_>(f)) wrong_type("_parse_section_flags", "f", "int", f);
        return parse_section_flags(f.cast<uint64_t>());
      },
      py::arg("f"));
  m.def(
      "read_elf_sections",
      [](py::object path) {
        py::dict out;
        // Named, so the map outlives the loop over its items.
        const SectionMap sections = read_elf_sections(path_arg(path, "read_elf_sections", "binary"));
        for (const auto& s : sections.items()) out[py::str(s.name)] = s;
        return out;
      },
      py::arg("binary"), "The ELF's sections by name.");
  m.def(
      "get_section_index",
      [](py::object elf, py::object name) {
        return get_section_index(path_arg(elf, "get_section_index", "elf"),
                                 text_arg(name, "get_section_index", "section_name"));
      },
      py::arg("elf"), py::arg("section_name"), "The index of the named section of the ELF.");
  m.def(
      "run",
      [](std::vector<std::string> argv) {
        py::gil_scoped_release r;
        return run(argv);
      },
      py::arg("argv") = std::vector<std::string>{},
      "Runs the zelvic program with these arguments (without the program name).");
  pellam::support::py::finish_module(m);
}
