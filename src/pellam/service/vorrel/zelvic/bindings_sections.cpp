// The section map of a stripped ELF and the write steps that give it a symbol table.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/zelvic/bindings.h"

namespace pellam::zelvic::bindings {

namespace {
using support::py::text_arg;
using support::py::wrong_type;

// The section map a caller hands back: the dict read_elf_sections gave, in its order.
SectionMap sections_arg(const py::handle& h, const char* func) {
  // The order of the dict is the order in which sections enter the map. Only the values are used:
  // each record is stored by itself, so changing a key in Python without changing the record's
  // name has no effect.
  if (!py::isinstance<py::dict>(h)) wrong_type(func, "sections", "dict", h);
  SectionMap out;
  for (auto [name, data] : h.cast<py::dict>()) {
    // Checked before the cast, which would otherwise fail with pybind11's general cast error
    // instead of one naming the function and parameter.
    if (!py::isinstance<SectionData>(data)) wrong_type(func, "sections", "dict of SectionData", data);
    out.put(data.cast<SectionData>());
  }
  return out;
}

// Takes a list only, so a tuple or generator is refused. Records are copied out, which leaves the
// caller's list untouched.
std::vector<SymbolEntry> symbols_arg(const py::handle& h, const char* func) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, "symbols", "list", h);
  std::vector<SymbolEntry> out;
  for (auto item : h) {
    // SymbolEntry is registered by the esgrin module, which the module initialiser imports first;
    // without that registration every item would fail this test.
    if (!py::isinstance<SymbolEntry>(item)) wrong_type(func, "symbols", "list of SymbolEntry", item);
    out.push_back(item.cast<SymbolEntry>());
  }
  return out;
}
}  // namespace

void bind_sections(py::module_& m) {
  // Python gets a separate dict from bit value to one-letter string, so changing it there does not
  // affect the C++ table.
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
        // Taking any object lets a comparison with another type answer False instead of raising a
        // TypeError.
        return py::isinstance<SectionData>(b) && a == b.cast<SectionData>();
      });

  m.def(
      "_parse_section_flags",
      [](py::object f) {
        // Python's bool derives from int and passes. A negative number, or one beyond 64 bits,
        // passes this test too but fails in the cast below.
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
        // Each value is copied into its Python object, so the dict stays valid after the map is
        // gone. Insertion order is kept, which lets sections_arg rebuild the map in the same
        // order.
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
      "update_elf_with_symbols",
      [](py::handle symbols, py::handle sections, py::handle binary, py::handle updated_elf) {
        const char* fn = "update_elf_with_symbols";
        // Named locals fix the order of conversion, and all four arguments are checked before
        // anything is written.
        std::vector<SymbolEntry> s = symbols_arg(symbols, fn);
        SectionMap map = sections_arg(sections, fn);
        std::string b = path_arg(binary, fn, "binary");
        std::string out = text_arg(updated_elf, fn, "updated_elf");
        return update_elf_with_symbols(s, map, b, out);
      },
      py::arg("symbols"), py::arg("sections"), py::arg("binary"), py::arg("updated_elf"),
      "Writes the stripped ELF with a symbol table of these SymbolEntry records; True when written.");
  m.def(
      "update_elf_with_debug_elf",
      [](py::handle binary, py::handle binary_debug, py::handle updated_elf) {
        const char* fn = "update_elf_with_debug_elf";
        // C++ leaves the evaluation order of call arguments open, so when several are wrong, which
        // one the error names is not fixed.
        return update_elf_with_debug_elf(path_arg(binary, fn, "binary"), path_arg(binary_debug, fn, "binary_debug"),
                                         text_arg(updated_elf, fn, "updated_elf"));
      },
      py::arg("binary"), py::arg("binary_debug"), py::arg("updated_elf"),
      "Writes the stripped ELF with the symbol table of its debug ELF; True when written.");
}

}  // namespace pellam::zelvic::bindings
