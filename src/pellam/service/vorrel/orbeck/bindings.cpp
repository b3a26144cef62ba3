// Python module pellam.service.vorrel.orbeck: the mnemonic tables as module constants.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/orbeck/orbeck.h"

namespace py = pybind11;
using namespace pellam::orbeck;

// Copies the native mnemonic tables into Python dicts, lists and strings once, at import, so
// changes made from Python do not reach the C++ tables.
PYBIND11_MODULE(orbeck, m) {
  m.doc() = "Mnemonic tables of control-flow instructions by category and architecture.";
  py::dict table;
  for (const auto& [category, lists] : INSTRUCTIONS()) {
    py::dict by_arch;
    for (const auto& [arch, list] : lists) {
      py::list mnemonics;
      for (const auto& mnemonic : list) mnemonics.append(py::str(mnemonic));
      // An architecture without mnemonics still gets an empty list, so lookups by a known category
      // and architecture do not fail.
      by_arch[py::str(arch)] = mnemonics;
    }
    table[py::str(category)] = by_arch;
  }
  m.attr("INSTRUCTIONS") = table;
  for (Category c : ALL_CATEGORIES) {
    // The string copy provides the null-terminated name that attr needs, which a string_view does
    // not promise.
    std::string name(category_name(c));
    m.attr(name.c_str()) = py::str(name);
  }
  m.attr("ARM") = py::str(std::string(ARM));
  m.attr("AARCH64") = py::str(std::string(AARCH64));
  m.attr("CORTEXM") = py::str(std::string(CORTEXM));
  m.attr("X86") = py::str(std::string(X86));
  m.attr("TRICORE") = py::str(std::string(TRICORE));
  pellam::support::py::finish_module(m);
}
